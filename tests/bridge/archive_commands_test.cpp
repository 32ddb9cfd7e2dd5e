#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include "audio/recordings.h"
#include "bridge_fixture.h"
#include "standin/server.h"
#include "storage/archive_state.h"

namespace wendrova::bridge {
namespace {

// The team-archive card's commands against a stand-in whose account is the owner of team-1.
class ArchiveCommandsTest : public BridgeTest {
 protected:
  // The order matters: the base SetUp builds the API client and the environment from api_url_, so
  // the server has to run and its address has to be set before that. Otherwise Core would keep the
  // default address, where nothing listens. The sign-in comes last because it needs core_.
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    api_url_ = server_.base_url();
    BridgeTest::SetUp();
    // The installation signs in as the team's owner.
    auto login = api::api_request(
        core_->api, core_->install,
        {api::HttpMethod::Post, "/v1/account/login", base::Json{{"email", "chefin@praxis.de"}}});
    ASSERT_TRUE(login);
    std::string code;
    {
      // The server shares this state with the test, so it is read under its mutex. The block gives
      // the lock back before the verify request goes out, as the server may need it to answer.
      std::lock_guard guard(server_.state().mutex);
      code = server_.state().mails.back().code;
    }
    ASSERT_TRUE(
        api::api_request(core_->api, core_->install,
                         {api::HttpMethod::Post, "/v1/account/verify",
                          base::Json{{"requestId", (*login)["requestId"]}, {"code", code}}}));
    control("POST", "/_standin/team",
            R"({"email":"chefin@praxis.de","teamId":"team-1","name":"Praxis"})");
  }

  base::Json control(const char* method, const std::string& path, std::string body = "") {
    api::HttpRequest r;
    r.method = std::string(method) == "GET" ? api::HttpMethod::Get : api::HttpMethod::Post;
    r.url = server_.base_url() + path;
    if (!body.empty()) {
      r.body = std::move(body);
      r.content_type = "application/json";
    }
    auto reply = core_->api.http->send(r);
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? base::parse_json_strict(reply->body).value_or(nullptr) : nullptr;
  }

  // Returns a fresh store by value, so a caller may alter its copy without touching the
  // installation's.
  storage::ArchiveStore store() const {
    return {core_->install.records, std::string(storage::kArchiveRecord)};
  }

  // The state command is expected to succeed even when the server does not: such a failure is
  // reported in the "error" field of the value, not as a failed call.
  base::Json view() {
    auto answer = call("team_archive_state");
    EXPECT_TRUE(answer && answer->ok);
    return answer ? base::parse_json_strict(answer->body).value_or(nullptr) : nullptr;
  }

  standin::Server server_;
};

TEST_F(ArchiveCommandsTest, TheCardSwitchesOnPairsAndSetsBothNoticesOnTheServer) {
  auto before = view();
  EXPECT_EQ(before["server"]["team"]["id"], "team-1");
  EXPECT_EQ(before["error"], nullptr);
  EXPECT_EQ(before["joined"], false);
  // Without a record the card shows the defaults: meetings are shared, dictations are not.
  EXPECT_EQ(before["shareMeetings"], true);
  EXPECT_EQ(before["dictations"], false);
  EXPECT_EQ(before["slack"], false);

  auto recovery = call("team_archive_enable");
  ASSERT_TRUE(recovery && recovery->ok) << recovery->body;
  // The body is the JSON text of a string, so the two quotes count as well: 39 characters of key
  // plus 2.
  EXPECT_EQ(recovery->body.size(), 39u + 2);
  EXPECT_EQ(view()["joined"], true);
  auto pairing = call("team_archive_pair");
  ASSERT_TRUE(pairing && pairing->ok) << pairing->body;
  // A pairing code has the shape of the one used for joining below: four groups of 4 and three
  // dashes, 16 + 3 = 19, plus the two quotes.
  EXPECT_EQ(pairing->body.size(), 19u + 2);

  EXPECT_EQ(call("team_archive_mail", R"({"on":true})"), ok("null"));
  // The blanks around the address are cut off before it is sent. Unlike the address in
  // team_archive_settings, this one need not begin with Slack's webhook address.
  EXPECT_EQ(call("team_archive_team_slack", R"({"url":"  https://chat.example/hook  "})"),
            ok("null"));
  EXPECT_EQ(server_.requests_to("/v1/archive/slack").back().body,
            R"({"url":"https://chat.example/hook"})");
  // An address of nothing but white space counts as none and goes out as a JSON null, which clears
  // the notice on the server.
  EXPECT_EQ(call("team_archive_team_slack", R"({"url":" \n "})"), ok("null"));
  EXPECT_EQ(server_.requests_to("/v1/archive/slack").back().body, R"({"url":null})");
  auto team = control("GET", "/_standin/archive?team=team-1");
  EXPECT_EQ(team["mail"], true);
  EXPECT_EQ(team["slack"], nullptr);
  EXPECT_EQ(view()["server"]["mail"], true);

  // A join with a code the server does not know leaves the record of this computer as it was.
  const auto kept = storage::load_archive_state(store());
  EXPECT_EQ(call("team_archive_join", R"({"code":"AAAA-AAAA-AAAA-AAAA"})"),
            fail("Der Code ist unbekannt oder schon benutzt."));
  EXPECT_EQ(storage::load_archive_state(store()), kept);
}

// The server keeps the archive once it took the setup; the key then is the team's only way
// back, so it comes as an answer the page shows in its box, with the failure beside it.
TEST_F(ArchiveCommandsTest, ASwitchOnWhoseRecordCannotBeSavedStillAnswersTheKey) {
  // Renames in the data folder now fail, which breaks the saving of the record but not the
  // requests to the server.
  hl_->files_.fail(platform::headless::HeadlessFiles::Op::kRename, dir_.path().string(), EACCES);
  auto answer = call("team_archive_enable");
  ASSERT_TRUE(answer && answer->ok) << answer->body;
  auto value = base::parse_json_strict(answer->body);
  ASSERT_TRUE(value && value->is_object()) << answer->body;
  // Here the answer is an object instead of a bare string; the parsed key has no quotes around it,
  // hence 39 and not 41.
  EXPECT_EQ((*value)["key"].get<std::string>().size(), 39u);
  EXPECT_NE((*value)["error"].get<std::string>().find("(os error"), std::string::npos);
  EXPECT_FALSE(storage::load_archive_state(store()));
}

TEST_F(ArchiveCommandsTest, SettingsMarkEarlierDictationsAndRefuseAnAddressThatIsNoWebhook) {
  ASSERT_TRUE(call("team_archive_enable")->ok);
  const auto recordings = audio::recordings_dir(dir_.path());
  // One pending recording of each kind, so that the list of sent ids shows whether the kind was
  // looked at.
  for (auto [id, kind] : {std::pair{"d-1", audio::RecordingKind::kDictation},
                          std::pair{"m-1", audio::RecordingKind::kMeeting}}) {
    audio::Meta meta;
    meta.id = id;
    meta.kind = kind;
    meta.state = audio::RecordingState::kPending;
    std::filesystem::create_directories(recordings / id);
    ASSERT_TRUE(audio::write_meta(recordings / id, meta));
  }
  const std::string hook = "https://hooks.slack.com/services/T0/B0/abc";
  EXPECT_EQ(call("team_archive_settings",
                 R"({"shareMeetings":false,"dictations":true,"slackUrl":" )" + hook + R"( "})"),
            ok("null"));
  auto state = storage::load_archive_state(store()).value();
  EXPECT_FALSE(state.share_meetings);
  EXPECT_TRUE(state.dictations);
  EXPECT_EQ(state.slack_url, hook);
  // Switching dictations on enters the one that already exists as sent; the meeting m-1 stays out
  // of the list.
  EXPECT_EQ(state.sent, (std::vector<std::string>{"d-1"}));
  EXPECT_EQ(view()["slack"], true);

  // The refused address comes with changed switches on purpose: the comparison of the whole record
  // below shows that nothing of such a call is saved.
  EXPECT_EQ(call("team_archive_settings",
                 R"({"shareMeetings":true,"dictations":false,"slackUrl":"https://example.org/x"})"),
            fail("Bitte die Webhook-Adresse aus Slack einfügen (beginnt mit "
                 "https://hooks.slack.com/services/)."));
  EXPECT_EQ(storage::load_archive_state(store()), state);
  // A blank address is no error but removes the stored one. Dictations were on already, and d-1
  // still stands in the list just once.
  EXPECT_EQ(
      call("team_archive_settings", R"({"shareMeetings":true,"dictations":true,"slackUrl":"  "})"),
      ok("null"));
  EXPECT_EQ(storage::load_archive_state(store())->slack_url, "");
  EXPECT_EQ(storage::load_archive_state(store())->sent, (std::vector<std::string>{"d-1"}));
}

TEST_F(ArchiveCommandsTest, ForgettingRemovesTheKeyInEitherFormAndTheCardSeesNoArchiveHere) {
  ASSERT_TRUE(call("team_archive_enable")->ok);
  // A record left in the other form by an earlier protection setting goes as well.
  storage::ArchiveStore other = store();
  // Only this copy is flipped, so the same state now lies in storage both protected and
  // unprotected.
  other.store.protect = !other.store.protect;
  ASSERT_TRUE(storage::save_archive_state(other, *storage::load_archive_state(store())));
  EXPECT_EQ(call("team_archive_forget"), ok("null"));
  EXPECT_FALSE(storage::load_archive_state(store()));
  EXPECT_FALSE(storage::load_archive_state(other));
  // Forgetting with nothing left to forget succeeds too.
  EXPECT_EQ(call("team_archive_forget"), ok("null"));
  auto after = view();
  EXPECT_EQ(after["joined"], false);
  EXPECT_EQ(after["shareMeetings"], true);
  EXPECT_EQ(call("team_archive_pair"), fail("Dieser Computer hat das Archiv noch nicht."));
}

TEST_F(ArchiveCommandsTest, AServerWithoutTheArchiveHidesTheCardAndAnUnreachableOneSaysWhy) {
  standin::Script missing;
  missing.path = "/v1/archive";
  // A 404 for the archive path is read as a server that has no archive: the card gets neither
  // server data nor an error.
  missing.status = 404;
  missing.body = R"({"message":"Nicht gefunden.","error":"not_found"})";
  server_.script(missing);
  auto hidden = view();
  EXPECT_EQ(hidden["server"], nullptr);
  EXPECT_EQ(hidden["error"], nullptr);
  // For a command the same 404 becomes a failure with a text, since the user asked for something
  // to happen.
  missing.path = "/v1/archive/notify";
  server_.script(missing);
  EXPECT_EQ(call("team_archive_mail", R"({"on":false})"), fail("Das kann der Server noch nicht."));
  server_.stop();
  auto unreachable = view();
  EXPECT_EQ(unreachable["server"], nullptr);
  EXPECT_TRUE(unreachable["error"].is_string());
  EXPECT_FALSE(unreachable["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace wendrova::bridge
