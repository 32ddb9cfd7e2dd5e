#include "account/account.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "account_fixture.h"
#include "audio/recordings.h"

namespace wendrova::account {
namespace {

using base::Json;

// The view expected when the server has no account support. It also serves as the base of
// view_with, so a key added to the view has to be added here too.
const Json kEmptyView = {{"available", false}, {"email", nullptr},   {"relogin", nullptr},
                         {"google", false},    {"microsoft", false}, {"team", nullptr}};

// Expected view for a server that does support accounts: it copies kEmptyView, sets `available`,
// then overwrites the named keys. view_with({}) therefore means reachable but not signed in, which
// differs from kEmptyView in `available` alone.
Json view_with(std::initializer_list<std::pair<const char*, Json>> changes) {
  Json view = kEmptyView;
  view["available"] = true;
  for (const auto& [key, value] : changes) view[key] = value;
  return view;
}

// Used as a server reply, as input to the parser and inside expected views. The expectations
// repeat its template, target and domain as literals, so a change here has to be made there as
// well.
const Json kCompanyTeam = {{"name", "Kanzlei"},
                           {"meetingTemplate", "beratung"},
                           {"protocol", {{"to", "company"}, {"domain", "kanzlei.example"}}}};

// --- reading the reply ----------------------------------------------------------------------

TEST(AccountFromValue, ReadsKnownKeysAndRejectsWrongTypesWhole) {
  struct Case {
    Json reply;
    std::optional<AccountView> view;  // none: unreadable
  };
  // `available` and `microsoft` keep their defaults here. The matching reply carries `available`
  // as a text, and still has to parse: that key must be ignored, not type-checked like the others.
  AccountView full;
  full.email = "a@example.org";
  full.relogin = "b@example.org";
  full.google = true;
  full.team = Json{{"name", "T"}};
  // Null counts as absent for `email` and `team`, and an empty object is a valid reply with
  // nothing set. One known key of the wrong type rejects the whole reply, with no conversion: the
  // number 1 is not accepted for a bool. Anything but an object is unreadable, the empty array
  // included.
  const std::vector<Case> cases = {
      {Json::object(), AccountView{}},
      {{{"email", "a@example.org"},
        {"relogin", "b@example.org"},
        {"google", true},
        {"microsoft", false},
        {"team", {{"name", "T"}}},
        {"unknown", {1, 2}},
        {"available", "skipped"}},
       full},
      {{{"email", nullptr}, {"team", nullptr}}, AccountView{}},
      {{{"microsoft", "yes"}}, std::nullopt},
      {{{"google", 1}}, std::nullopt},
      {{{"email", 5}}, std::nullopt},
      {{{"relogin", true}}, std::nullopt},
      {"a text", std::nullopt},
      {17, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = account_from_value(c.reply);
    if (!c.view) {
      EXPECT_FALSE(got) << c.reply.dump();
    } else {
      ASSERT_TRUE(got) << c.reply.dump();
      EXPECT_EQ(*got, *c.view) << c.reply.dump();
    }
  }
}

// Compares the text, not the parsed JSON, so the key order and the written-out nulls are part of
// what is checked.
TEST(AccountView, WritesEveryKeyInOrderWithNullForAbsent) {
  AccountView view;
  view.available = true;
  view.email = "a@example.org";
  view.microsoft = true;
  EXPECT_EQ(base::to_compact_json(write_account_view(view)),
            R"({"available":true,"email":"a@example.org","relogin":null,"google":false,)"
            R"("microsoft":true,"team":null})");
}

// --- the team policy ------------------------------------------------------------------------

TEST(TeamPolicy, ParsesOnlyAnActiveRuleOfAMember) {
  struct Case {
    Json team;
    std::optional<TeamPolicy> policy;
  };
  // The rule may come as an object with `to` and `domain`, or as a list with the target first and
  // an optional domain second; three entries are refused. The target must match exactly, so "All"
  // fails where "all" passes. A null domain is the same as none, but a domain of the wrong type
  // discards the whole rule. A team with `invited` true yields no policy even if its rule is
  // valid.
  const std::vector<Case> cases = {
      {kCompanyTeam, TeamPolicy{"company", "kanzlei.example"}},
      {{{"protocol", {{"to", "all"}}}}, TeamPolicy{"all", std::nullopt}},
      {{{"protocol", {{"to", "company"}, {"domain", nullptr}}}},
       TeamPolicy{"company", std::nullopt}},
      {{{"protocol", {"company", "kanzlei.example"}}}, TeamPolicy{"company", "kanzlei.example"}},
      {{{"protocol", {"all"}}}, TeamPolicy{"all", std::nullopt}},
      {{{"invited", true}, {"protocol", {{"to", "all"}}}}, std::nullopt},
      {{{"invited", false}, {"protocol", {{"to", "all"}}}}, TeamPolicy{"all", std::nullopt}},
      {{{"protocol", {{"to", "everyone"}}}}, std::nullopt},
      {{{"protocol", {{"to", "All"}}}}, std::nullopt},
      {{{"protocol", Json::object()}}, std::nullopt},
      {{{"protocol", {{"to", 1}}}}, std::nullopt},
      {{{"protocol", {{"to", "all"}, {"domain", 3}}}}, std::nullopt},
      {{{"protocol", nullptr}}, std::nullopt},
      {{{"protocol", "all"}}, std::nullopt},
      {{{"protocol", {"all", "a", "b"}}}, std::nullopt},
      {{{"name", "no rule"}}, std::nullopt},
      {nullptr, std::nullopt},
      {"team", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_team_policy(c.team), c.policy) << c.team.dump();
}

// Three calls in a row on the same cache, so each step also shows that nothing of the previous one
// is left behind.
TEST(TeamPolicy, ApplyStoresPolicyTimeAndTheTeamTemplate) {
  apply_team_policy(kCompanyTeam, 1234);
  auto cache = team_policy_cache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->fetched_at, 1234u);
  EXPECT_EQ(cache->policy, (TeamPolicy{"company", "kanzlei.example"}));
  EXPECT_EQ(team_meeting_template(), "beratung");

  // A template of the wrong type clears the stored "beratung" and does not stop the policy next to
  // it from being taken over.
  apply_team_policy(Json{{"meetingTemplate", 7}, {"protocol", {{"to", "all"}}}}, 99);
  EXPECT_EQ(team_policy_cache()->policy, (TeamPolicy{"all", std::nullopt}));
  EXPECT_EQ(team_meeting_template(), std::nullopt);

  // Having no team is an answer worth caching too: the policy is emptied, but the fetch time still
  // moves to 5.
  apply_team_policy(std::nullopt, 5);
  EXPECT_EQ(team_policy_cache()->fetched_at, 5u);
  EXPECT_EQ(team_policy_cache()->policy, std::nullopt);
}

// --- against the stand-in -------------------------------------------------------------------

class AccountTest : public AccountFixture {
 protected:
  // A recording folder whose meta.json waits for its next attempt.
  std::filesystem::path recording(const std::string& id, audio::RecordingState state,
                                  std::uint64_t next_try) {
    // Lies below the same data folder that holds the installation record, which is where the
    // account functions look for waiting recordings.
    auto folder = audio::recordings_dir(dir_.path()) / id;
    std::filesystem::create_directories(folder);
    audio::Meta meta;
    meta.id = id;
    meta.kind = audio::RecordingKind::kDictation;
    meta.state = state;
    meta.created_at = 1'700'000'000'000;
    // Attempts and error get values of their own so that a test can tell clearing the wait from
    // resetting the whole entry.
    meta.attempts = 3;
    meta.error = "Keine Verbindung zum Wendrova-Server.";
    meta.next_try = next_try;
    EXPECT_TRUE(audio::write_meta(folder, meta));
    return folder;
  }

  // A policy that is already too old to be served from the cache.
  void stale_policy(std::optional<Json> team, std::uint64_t now) {
    // The age is exactly kTeamPolicyFreshMs, the first value that no longer counts as fresh. The
    // subtraction is unsigned, so `now` must not be smaller than that constant.
    apply_team_policy(std::move(team), now - kTeamPolicyFreshMs);
  }
};

// A 404 from the account path is not an error to the caller: it means that the server lacks the
// feature. The call succeeds with kEmptyView and must leave the record and the cached policy
// alone. The odd fetch time 777 would be replaced if the policy were applied again.
TEST_F(AccountTest, NotSupportedGivesTheUnavailableViewAndChangesNothing) {
  registered("a@example.org", "old@example.org");
  const api::Install before = record();
  apply_team_policy(kCompanyTeam, 777);
  script("/v1/account", 404, Json::object());

  auto state = account_state(handle_);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, kEmptyView);
  EXPECT_EQ(record(), before);
  EXPECT_EQ(team_policy_cache()->fetched_at, 777u);
  EXPECT_EQ(team_policy_cache()->policy, (TeamPolicy{"company", "kanzlei.example"}));
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(AccountTest, RepliesShapeTheViewAndTheRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> email, relogin;  // the record before
    Json reply;
    Json view;
    std::optional<std::string> stored_email, stored_relogin;
  };
  // Any of these 200 replies makes the view `available`, whatever the reply says about it or
  // however malformed it is. `relogin` in the view comes from the local record, not from the
  // reply. An unreadable reply is treated like one without an address, so the stored address goes;
  // compare the 404 above, which keeps it.
  const std::vector<Case> cases = {
      {"available false in the reply still counts as available",
       std::nullopt,
       std::nullopt,
       {{"available", false}, {"email", "a@example.org"}, {"google", true}},
       view_with({{"email", "a@example.org"}, {"google", true}}),
       "a@example.org",
       std::nullopt},
      {"a relogin of the reply is not used",
       std::nullopt,
       std::nullopt,
       {{"relogin", "x@example.org"}},
       view_with({}),
       std::nullopt,
       std::nullopt},
      {"signed out on the server: the address goes, relogin stays and shows",
       "a@example.org",
       "old@example.org",
       {{"email", nullptr}, {"microsoft", true}},
       view_with({{"relogin", "old@example.org"}, {"microsoft", true}}),
       std::nullopt,
       "old@example.org"},
      {"an unreadable reply is the empty view and removes the address",
       "a@example.org",
       std::nullopt,
       {{"email", "a@example.org"}, {"microsoft", "yes"}},
       view_with({}),
       std::nullopt,
       std::nullopt},
      {"a reply that is a text", "a@example.org", std::nullopt, "a text", view_with({}),
       std::nullopt, std::nullopt},
      {"the team passes unchanged",
       std::nullopt,
       std::nullopt,
       {{"email", "a@example.org"}, {"team", kCompanyTeam}},
       view_with({{"email", "a@example.org"}, {"team", kCompanyTeam}}),
       "a@example.org",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes both fields anew for each row, so what an earlier row stored doesn't carry over.
    registered(c.email, c.relogin);
    script("/v1/account", 200, c.reply);
    auto state = account_state(handle_);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, c.view);
    EXPECT_EQ(record().email, c.stored_email);
    EXPECT_EQ(record().relogin, c.stored_relogin);
  }
  // Reading the state returns its result to the caller and sends no event, even in the rows where
  // the stored record changed.
  EXPECT_EQ(changed_events(), 0u);
}

// The record has a relogin and no address; the reply then brings an address. That completes the
// sign-in, so the relogin is dropped and recordings that were waiting for a later attempt become
// due at once.
TEST_F(AccountTest, ASignInThatEndsAReloginClearsTheRetryWaits) {
  registered(std::nullopt, "a@example.org");
  auto pending = recording("rec-pending", audio::RecordingState::kPending, 1'800'000'000'000);
  // The counterpart to the pending one: it has the same `next_try`, which must survive because a
  // finished recording has nothing left to send.
  auto done = recording("rec-done", audio::RecordingState::kDone, 1'800'000'000'000);
  // Shows that the wake signal isn't set yet. Without this check, the successful wait at the end
  // could stem from something before account_state.
  ASSERT_FALSE(core_->outbox_wake->wait_for(std::chrono::milliseconds(0)));
  script("/v1/account", 200, {{"email", "a@example.org"}});

  auto state = account_state(handle_);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, view_with({{"email", "a@example.org"}}));
  EXPECT_EQ(record().email, "a@example.org");
  EXPECT_EQ(record().relogin, std::nullopt);

  auto pending_meta = audio::read_meta(pending);
  ASSERT_TRUE(pending_meta);
  // Zero makes the recording due immediately. The attempt count and the last error stay, since no
  // new attempt has been made yet.
  EXPECT_EQ(pending_meta->next_try, 0u);
  EXPECT_EQ(pending_meta->attempts, 3u);
  EXPECT_EQ(pending_meta->error, "Keine Verbindung zum Wendrova-Server.");
  EXPECT_EQ(audio::read_meta(done)->next_try, 1'800'000'000'000u);
  EXPECT_TRUE(core_->outbox_wake->wait_for(std::chrono::milliseconds(0)));
}

// Has the same effect on waiting recordings as a completed sign-in, but works on local data alone.
// The address in the record stays; just the relogin goes.
TEST_F(AccountTest, SkippingTheReloginForgetsItAndSendsWaitingRecordingsAtOnce) {
  registered("a@example.org", "old@example.org");
  auto pending = recording("rec-pending", audio::RecordingState::kPending, 1'800'000'000'000);
  EXPECT_EQ(account_skip_relogin(handle_), Json(nullptr));
  EXPECT_EQ(record().relogin, std::nullopt);
  EXPECT_EQ(record().email, "a@example.org");
  EXPECT_EQ(audio::read_meta(pending)->next_try, 0u);
  EXPECT_TRUE(core_->outbox_wake->wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(server_.requests().size(), 1u);  // only the registration of the fixture
}

TEST_F(AccountTest, ATeamInTheReplyFillsThePolicyCache) {
  registered("a@example.org");
  script("/v1/account", 200, {{"email", "a@example.org"}, {"team", kCompanyTeam}});
  ASSERT_TRUE(account_state(handle_));
  EXPECT_EQ(team_policy_cache()->policy, (TeamPolicy{"company", "kanzlei.example"}));
  EXPECT_EQ(team_meeting_template(), "beratung");

  // A readable connection with an unreadable reply empties both policy and template, unlike a 404
  // or a failed read, which keep the earlier policy.
  script("/v1/account", 200, "a text");
  ASSERT_TRUE(account_state(handle_));
  EXPECT_EQ(team_policy_cache()->policy, std::nullopt);
  EXPECT_EQ(team_meeting_template(), std::nullopt);
}

TEST_F(AccountTest, CodeByMailSignsInRecordsTheAddressAndRefreshesTheSummary) {
  auto request_id = account_login(handle_, "person@example.org");
  ASSERT_TRUE(request_id) << request_id.error();
  ASSERT_TRUE(request_id->is_string());
  Json mail = control_get("/_standin/mail");
  ASSERT_TRUE(mail.is_object());
  EXPECT_EQ(mail["email"], "person@example.org");
  EXPECT_EQ(mail["requestId"], *request_id);

  auto view =
      account_verify(handle_, request_id->get<std::string>(), mail["code"].get<std::string>());
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["email"], "person@example.org");
  EXPECT_EQ((*view)["available"], true);
  EXPECT_EQ(record().email, "person@example.org");

  auto verify = server_.requests_to("/v1/account/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].body,
            base::to_compact_json(Json{{"code", mail["code"]}, {"requestId", *request_id}}));
  // The summary is refreshed in the background after account_verify has returned, so the event has
  // to be waited for. Counting the requests to /v1/me before it arrives could still give 0.
  EXPECT_TRUE(wait_until([&] { return changed_events() >= 1; }));
  EXPECT_EQ(requests_to("/v1/me"), 1u);
}

TEST_F(AccountTest, ALoginReplyWithoutARequestIdAsksToTryAgain) {
  // Missing, of the wrong type, and not an object at all: a 200 status alone isn't enough, as the
  // id is needed for the second step.
  for (const Json& reply : {Json::object(), Json{{"requestId", 5}}, Json("id")}) {
    script("/v1/account/login", 200, reply);
    auto got = account_login(handle_, "person@example.org");
    ASSERT_FALSE(got) << reply.dump();
    EXPECT_EQ(got.error(), "Bitte nochmal versuchen.");
  }
  script("/v1/account/login", 404, Json::object());
  EXPECT_EQ(account_login(handle_, "x@example.org").error(), "Das kann der Server noch nicht.");
}

TEST_F(AccountTest, ARefusedCodeShowsTheServersMessageAndReadsNothingMore) {
  auto request_id = account_login(handle_, "person@example.org");
  ASSERT_TRUE(request_id);
  auto view = account_verify(handle_, request_id->get<std::string>(), "000000x");
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "Der Code stimmt nicht.");
  EXPECT_EQ(requests_to("/v1/account"), 0u);
  // Ends background work before counting. Otherwise a refresh started by mistake might send its
  // request after the check and go unnoticed. TearDown shuts the runtime down again, so a second
  // call has to be harmless.
  handle_.runtime().shutdown();
  EXPECT_EQ(requests_to("/v1/me"), 0u);
  EXPECT_EQ(record().email, std::nullopt);
}

TEST_F(AccountTest, SignOutAndDeleteRemoveTheAddressButKeepARelogin) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "delete" : "logout");
    auto request_id = account_login(handle_, "person@example.org");
    ASSERT_TRUE(request_id);
    // Taken before the call, because the background refresh may send its event before
    // account_verify even returns.
    const std::size_t before_verify = changed_events();
    ASSERT_TRUE(account_verify(handle_, request_id->get<std::string>(),
                               control_get("/_standin/mail")["code"].get<std::string>()));
    // The sign-in's own refresh first, so the one after signing out is told apart.
    ASSERT_TRUE(wait_until([&] { return changed_events() > before_verify; }));
    api::Install signed_in = record();
    // Set after the sign-in, since signing in can itself clear a relogin. The value must then
    // outlast the sign-out or the deletion.
    signed_in.relogin = "old@example.org";
    ASSERT_TRUE(api::save_install(store_, signed_in));
    const std::size_t events = changed_events();

    auto out = remove ? account_delete(handle_) : account_logout(handle_);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, Json(nullptr));
    EXPECT_EQ(record().email, std::nullopt);
    EXPECT_EQ(record().relogin, "old@example.org");
    EXPECT_TRUE(wait_until([&] { return changed_events() > events; }));
    EXPECT_EQ(account_state(handle_)->at("email"), nullptr);
  }
  EXPECT_EQ(requests_to("/v1/account/logout"), 1u);
  std::size_t deletes = 0;
  // Reading the account and deleting it share one path, so the path count alone would include the
  // reads. Each comparison adds 1 for a DELETE and 0 otherwise.
  for (const auto& r : server_.requests_to("/v1/account")) deletes += r.method == "DELETE";
  EXPECT_EQ(deletes, 1u);
}

TEST_F(AccountTest, ASignOutThatCannotReachTheServerKeepsTheAddress) {
  registered("a@example.org");
  // Must come after registered(), which itself needs the server to obtain credentials. With the
  // server gone the sign-out fails, and the local address stays so that the record doesn't claim a
  // sign-out that the server never got.
  server_.stop();
  auto out = account_logout(handle_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Keine Verbindung zum Wendrova-Server.");
  EXPECT_EQ(record().email, "a@example.org");
}

TEST_F(AccountTest, TheTeamPolicyIsCachedForTenMinutes) {
  registered("a@example.org");
  const std::uint64_t t = 1'700'000'000'000;
  stale_policy(std::nullopt, t);
  // Two replies, one for each expected read. Both carry the same team, so the request count is
  // what tells a cached answer from a fetched one.
  script("/v1/account", 200, {{"email", "a@example.org"}, {"team", kCompanyTeam}}, 2);

  const TeamPolicy company{"company", "kanzlei.example"};
  EXPECT_EQ(fetch_team_policy(handle_, t), company);
  // One millisecond below the limit is still served from the cache; at exactly the limit the next
  // call reads again.
  EXPECT_EQ(fetch_team_policy(handle_, t + kTeamPolicyFreshMs - 1), company);
  EXPECT_EQ(requests_to("/v1/account"), 1u);
  EXPECT_EQ(fetch_team_policy(handle_, t + kTeamPolicyFreshMs), company);
  EXPECT_EQ(requests_to("/v1/account"), 2u);
  EXPECT_EQ(team_policy_cache()->fetched_at, t + kTeamPolicyFreshMs);
}

TEST_F(AccountTest, SignedOutThereIsNoPolicyAndNoRequest) {
  // A relogin address does not count as signed in. The stale company policy must be dropped
  // without asking the server, and the empty result is cached with time t.
  registered(std::nullopt, "old@example.org");
  const std::uint64_t t = 1'700'000'000'000;
  stale_policy(kCompanyTeam, t);
  EXPECT_EQ(fetch_team_policy(handle_, t), std::nullopt);
  EXPECT_EQ(requests_to("/v1/account"), 0u);
  EXPECT_EQ(team_policy_cache()->fetched_at, t);
  EXPECT_EQ(team_policy_cache()->policy, std::nullopt);
}

TEST_F(AccountTest, AFailedReadKeepsThePreviousPolicyForTwoMinutes) {
  registered("a@example.org");
  const std::uint64_t t = 1'700'000'000'000;
  stale_policy(kCompanyTeam, t);
  script("/v1/account", 503, Json::object(), 2);

  const TeamPolicy company{"company", "kanzlei.example"};
  EXPECT_EQ(fetch_team_policy(handle_, t), company);
  // A failed read stores the old policy with a backdated time, so it goes stale sooner than a
  // successful one. The two constants must differ by 120'000 ms: with ten minutes of freshness, an
  // entry that starts out 480'000 ms old has two minutes left. Hence t + 119'999 sends nothing and
  // t + 120'000 tries again.
  EXPECT_EQ(team_policy_cache()->fetched_at, t - kTeamPolicyFailedAgeMs);
  EXPECT_EQ(fetch_team_policy(handle_, t + 119'999), company);
  EXPECT_EQ(requests_to("/v1/account"), 1u);
  EXPECT_EQ(fetch_team_policy(handle_, t + 120'000), company);
  EXPECT_EQ(requests_to("/v1/account"), 2u);
}

TEST_F(AccountTest, RefreshTellsTheMainWindowOnlyWhenThePolicyChanged) {
  registered("a@example.org");
  const std::uint64_t t = 1'700'000'000'000;
  const TeamPolicy company{"company", "kanzlei.example"};
  script("/v1/account", 200, {{"email", "a@example.org"}, {"team", kCompanyTeam}}, 3);

  stale_policy(std::nullopt, t);
  // The comparison is with the policy passed in, not with the cached one: the cache holds none
  // here, yet the fetched rule equals `company` and no event is sent.
  refresh_team_policy(handle_, t, company);
  EXPECT_EQ(changed_events(), 0u);

  // The refresh before has filled the cache with time t, so it must be aged again or the next call
  // would be answered without a request.
  stale_policy(std::nullopt, t);
  // The target is the same and just the domain differs, which already counts as a change. The
  // event is checked without waiting, so it must have been sent by the time the call returns.
  refresh_team_policy(handle_, t, TeamPolicy{"company", std::nullopt});
  EXPECT_EQ(changed_events(), 1u);

  stale_policy(std::nullopt, t);
  refresh_team_policy(handle_, t, std::nullopt);
  EXPECT_EQ(changed_events(), 2u);
  EXPECT_EQ(requests_to("/v1/account"), 3u);
}

}  // namespace
}  // namespace wendrova::account
