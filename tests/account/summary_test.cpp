#include "account/summary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "account_fixture.h"
#include "text/snippets.h"

namespace wendrova::account {
namespace {

using base::Json;
using storage::Snippet;

TEST(TeamSnippetsFromValue, TakesOnlyAnArrayOfCueTextObjects) {
  struct Case {
    Json value;
    std::optional<std::vector<Snippet>> list;
  };
  // One bad element discards the whole list, and an empty array is a valid empty list rather than
  // nullopt. Unknown keys are ignored, key order does not matter, and blanks stay: " b" and "  B "
  // come back untrimmed.
  const std::vector<Case> cases = {
      {Json::array(), std::vector<Snippet>{}},
      {{{{"cue", "mfg"}, {"text", "Mit freundlichen Grüßen"}, {"extra", 1}},
        {{"text", "  B "}, {"cue", " b"}}},
       std::vector<Snippet>{{"mfg", "Mit freundlichen Grüßen"}, {" b", "  B "}}},
      {{{{"cue", "a"}}}, std::nullopt},
      {{{{"cue", "a"}, {"text", 1}}}, std::nullopt},
      {{{{"cue", "a"}, {"text", nullptr}}}, std::nullopt},
      {{{{"cue", "a"}, {"text", "b"}}, "c"}, std::nullopt},
      {{Json::array({"a", "b"})}, std::nullopt},
      {{nullptr}, std::nullopt},
      {nullptr, std::nullopt},
      {Json::object(), std::nullopt},
      {"a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = team_snippets_from_value(c.value);
    if (!c.list) {
      EXPECT_FALSE(got) << c.value.dump();
    } else {
      ASSERT_TRUE(got) << c.value.dump();
      EXPECT_EQ(*got, *c.list) << c.value.dump();
    }
  }
}

class SummaryTest : public AccountFixture {
 protected:
  std::filesystem::path snippets_file() { return dir_ / std::string(text::kTeamSnippetsFile); }

  // The reply stays in place for later requests, unlike a scripted one. A failed ASSERT leaves
  // just this helper, not the calling test.
  void set_me(const Json& reply) { ASSERT_TRUE(control_post("/_standin/me", reply)); }

  // Leaves the held summary alone and sends no event; both are the work of refresh_me.
  std::expected<core::AccountSummary, api::ApiError> fetch() {
    return fetch_me(core_->api, store_);
  }

  // Copies the summary while the lock is held. It is nullopt until a refresh has succeeded.
  std::optional<core::AccountSummary> held_summary() {
    auto state = core_->state.lock();
    return state->account_summary;
  }
};

TEST_F(SummaryTest, TheSwissNodeAndItsOfferFollowTheReply) {
  struct Case {
    Json reply;
    std::optional<std::string> node;
    bool offered;
  };
  // A usable node implies the offer, even against an explicit false. Blanks around it are cut but
  // a closing slash stays; a blank or non-string value counts as no node. The rows share one
  // record, so the third also shows that the second row's node is removed again.
  const std::vector<Case> cases = {
      {{{"swissOffered", true}}, std::nullopt, true},
      {{{"swiss", " https://ch.example/ "}, {"swissOffered", false}}, "https://ch.example/", true},
      {{{"swiss", "   "}}, std::nullopt, false},
      {{{"swiss", 5}, {"swissOffered", false}}, std::nullopt, false},
      {{{"swiss", "https://ch.example"}}, "https://ch.example", true},
      {Json::object(), std::nullopt, false},
  };
  registered("a@example.org");
  for (const auto& c : cases) {
    set_me(c.reply);
    ASSERT_TRUE(fetch()) << c.reply.dump();
    EXPECT_EQ(record().swiss, c.node) << c.reply.dump();
    EXPECT_EQ(record().swiss_offered, c.offered) << c.reply.dump();
  }
}

TEST_F(SummaryTest, TeamSnippetsAreWrittenKeptWhenEqualAndRemovedWithoutUsableOnes) {
  const Json snippets = {{{"cue", "mfg"}, {"text", "Mit freundlichen Grüßen"}},
                         {{"cue", "adr"}, {"text", "Hauptstraße 1"}}};
  set_me({{"teamSnippets", snippets}});
  ASSERT_TRUE(fetch());
  EXPECT_EQ(text::read_team_snippets(dir_.path()),
            (std::vector<Snippet>{{"mfg", "Mit freundlichen Grüßen"}, {"adr", "Hauptstraße 1"}}));

  // An unchanged list leaves the file alone: its old time stays.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(snippets_file(), old_time);
  ASSERT_TRUE(fetch());
  EXPECT_EQ(std::filesystem::last_write_time(snippets_file()), old_time);

  // The same snippets in another order are a change.
  set_me({{"teamSnippets", {snippets[1], snippets[0]}}});
  ASSERT_TRUE(fetch());
  EXPECT_NE(std::filesystem::last_write_time(snippets_file()), old_time);
  // The file keeps the order of the reply, which is why a mere swap has to be written.
  EXPECT_EQ(text::read_team_snippets(dir_.path()).at(0).cue, "adr");

  // No list, null, an object in place of the array, and an element without text all remove the
  // file.
  for (const Json& reply :
       {Json::object(), Json{{"teamSnippets", nullptr}}, Json{{"teamSnippets", {{"cue", "x"}}}},
        Json{{"teamSnippets", {{{"cue", "x"}}}}}}) {
    // Puts the file back first, so its absence below is the effect of this reply and not of the
    // one before.
    set_me({{"teamSnippets", snippets}});
    ASSERT_TRUE(fetch());
    ASSERT_TRUE(std::filesystem::exists(snippets_file()));
    set_me(reply);
    ASSERT_TRUE(fetch()) << reply.dump();
    EXPECT_FALSE(std::filesystem::exists(snippets_file())) << reply.dump();
  }
}

TEST_F(SummaryTest, AReplyThatIsNoObjectClearsNodeAndSnippetsAndFailsQuietly) {
  registered("a@example.org");
  set_me({{"swiss", "https://ch.example"},
          {"teamSnippets", {{{"cue", "a"}, {"text", "b"}}}},
          {"askReview", true},
          {"reviewUrl", "https://r.example/x"}});
  refresh_me(handle_);
  ASSERT_EQ(held_summary(), (core::AccountSummary{storage::ReviewOffer{"https://r.example/x"}}));
  ASSERT_EQ(record().swiss, "https://ch.example");
  ASSERT_TRUE(std::filesystem::exists(snippets_file()));
  ASSERT_EQ(changed_events(), 1u);

  // Valid JSON, but a string and not an object. It yields the same error as a lost connection, yet
  // still clears what the record and the file held.
  set_me("nur ein Text");
  auto got = fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            (api::ApiError{api::ApiErrorClass::Retry, "Keine Verbindung zum Wendrova-Server."}));
  refresh_me(handle_);
  EXPECT_EQ(record().swiss, std::nullopt);
  EXPECT_FALSE(record().swiss_offered);
  EXPECT_FALSE(std::filesystem::exists(snippets_file()));
  // The failed refresh keeps the earlier summary and sends no event: the count stays at the one
  // from the first refresh.
  EXPECT_EQ(held_summary(), (core::AccountSummary{storage::ReviewOffer{"https://r.example/x"}}));
  EXPECT_EQ(changed_events(), 1u);
}

TEST_F(SummaryTest, AnUnreachableServerChangesNothing) {
  registered("a@example.org");
  set_me({{"swiss", "https://ch.example"}, {"teamSnippets", {{{"cue", "a"}, {"text", "b"}}}}});
  ASSERT_TRUE(fetch());
  const api::Install before = record();
  // Without a reply nothing is known about the account, so node and snippets stay, in contrast to
  // a reply of the wrong shape.
  server_.stop();
  refresh_me(handle_);
  EXPECT_EQ(record(), before);
  EXPECT_TRUE(std::filesystem::exists(snippets_file()));
  // Still empty because the only success so far was a plain fetch().
  EXPECT_EQ(held_summary(), std::nullopt);
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(SummaryTest, ARejectedTokenRegistersAnewAndStoresTheNodeForTheNewInstallation) {
  const api::Install first = registered("a@example.org");
  set_me({{"swiss", "https://ch.example"}});
  // Answers the first request alone. The fetch then registers anew and asks again, so the node
  // must land in the new record and not in the one read at the start.
  script("/v1/me", 401, Json::object());
  ASSERT_TRUE(fetch());
  const api::Install now = record();
  EXPECT_NE(now.install_id, first.install_id);
  EXPECT_EQ(now.swiss, "https://ch.example");
  EXPECT_TRUE(now.swiss_offered);
  EXPECT_EQ(requests_to("/v1/me"), 2u);
}

TEST_F(SummaryTest, EverySuccessfulRefreshReplacesTheSummaryAndTellsTheMainWindow) {
  set_me({{"askReview", true}, {"reviewUrl", "https://r.example/x"}});
  refresh_me(handle_);
  refresh_me(handle_);
  // The second refresh brought the same summary and is still announced.
  EXPECT_EQ(changed_events(), 2u);
  EXPECT_EQ(hl_->windows_.events_for("main", "changed")[0].payload_json, "null");
  EXPECT_EQ(held_summary(), (core::AccountSummary{storage::ReviewOffer{"https://r.example/x"}}));
  // A zero wait just looks whether the outbox has already been woken.
  EXPECT_TRUE(core_->outbox_wake->wait_for(std::chrono::milliseconds(0)));

  set_me({{"askReview", false}});
  spawn_me_refresh(handle_);
  // spawn_me_refresh does not wait for the reply, hence the polling. The summary is read right
  // after the event, so it has to be stored before the event goes out.
  EXPECT_TRUE(wait_until([&] { return changed_events() == 3; }));
  // No offer gives an empty summary, not the nullopt of a refresh that never succeeded.
  EXPECT_EQ(held_summary(), core::AccountSummary{});
}

}  // namespace
}  // namespace wendrova::account
