/*
 * Runs switching on, joining and issuing pairing codes against a local test server, with a
 * separate data folder for each simulated computer. Switching on stores the team key locally and
 * uploads it wrapped under a recovery key; another computer joins by unwrapping it with that
 * recovery key or with a single-use pairing code. The fixture owns the server and one API client,
 * while credentials and archive record belong to a computer, so a test can play several members at
 * once. A computer has to be signed in and placed in a team before the archive calls can succeed.
 */
#include "archive/pairing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "api/api_test_support.h"
#include "archive/keys.h"
#include "platform/headless/headless.h"
#include "standin/server.h"
#include "support/support.h"

namespace wendrova::archive {
namespace {

using base::Json;
using platform::headless::HeadlessFiles;

// One computer: its own data folder, installation record and archive record.
struct Computer {
  // Declared first because both members below are built from its path; it is also destroyed last,
  // after them.
  testing::TempDir dir;
  api::InstallStore credentials = api::plain_install_store(dir.path());
  storage::ArchiveStore store{{dir.path(), false}, std::string(storage::kArchiveRecord)};
};

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    // A failed ASSERT in SetUp keeps the test body from running, so no test meets a client without
    // a server.
    ASSERT_TRUE(server_.start());
    client_ = api::make_api_client(server_.base_url()).value();
  }

  // Sends through the client of the fixture but with the credentials of the given computer, which
  // decide whom the server takes the caller for.
  std::expected<Json, api::ApiError> call(Computer& c, api::HttpMethod method, std::string path,
                                          std::optional<Json> body = std::nullopt) {
    return api::api_request(client_, c.credentials, {method, std::move(path), std::move(body)});
  }

  // Signs the computer in by the mailed code and puts the account into the team.
  void join_team(Computer& c, const std::string& email, const std::string& team = "team-1") {
    // A failed ASSERT in this helper ends the helper, not the test that called it.
    auto login = call(c, api::HttpMethod::Post, "/v1/account/login", Json{{"email", email}});
    ASSERT_TRUE(login);
    std::string code;
    {
      // The mail list belongs to the running server, hence the lock; the inner block gives it back
      // before the next request goes out. The newest mail is taken, so sign-ins have to run one
      // after another.
      std::lock_guard guard(server_.state().mutex);
      code = server_.state().mails.back().code;
    }
    ASSERT_TRUE(call(c, api::HttpMethod::Post, "/v1/account/verify",
                     Json{{"requestId", (*login)["requestId"]}, {"code", code}}));
    control("/_standin/team", Json{{"email", email}, {"teamId", team}, {"name", "Praxis"}});
  }

  // Talks to the control paths of the test server without credentials: with a body it posts JSON,
  // without one it gets. A failed request or a reply that is not JSON yields a null value.
  // Failures are recorded with EXPECT, as ASSERT cannot be used in a function that returns a
  // value.
  Json control(const std::string& path, std::optional<Json> body = std::nullopt) {
    api::HttpRequest r;
    r.method = body ? api::HttpMethod::Post : api::HttpMethod::Get;
    r.url = server_.base_url() + path;
    if (body) {
      r.body = base::to_compact_json(*body);
      r.content_type = "application/json";
    }
    auto reply = client_.http->send(r);
    EXPECT_TRUE(reply && reply->status == 200) << path;
    return reply ? base::parse_json_strict(reply->body).value_or(Json()) : Json();
  }

  // Puts a fixed reply in front of the server's own handling of a path, for the given number of
  // requests. With the default of one, the next request is answered normally again.
  void answer(const std::string& path, int status, std::string body, std::uint64_t times = 1) {
    standin::Script s;
    s.path = path;
    s.status = status;
    s.body = std::move(body);
    s.times = times;
    server_.script(std::move(s));
  }

  platform::headless::HeadlessBackend* hl_ = nullptr;
  standin::Server server_;
  api::ApiClient client_;
};

TEST(ArchiveTeam, ReadsTheTeamIdAndTheLow32BitsOfTheKeyId) {
  struct Case {
    const char* answer;
    std::optional<std::uint32_t> key_id;  // none: not in a team
  };
  // A missing, negative, fractional or textual key id falls back to 1. 4294967301 is 2^32 + 5, so
  // its low 32 bits give 5. A team id that is not a string counts as no team at all.
  const Case cases[] = {
      {R"({"team":{"id":"T"},"keyId":7})", 7},
      {R"({"team":{"id":"T"}})", 1},
      {R"({"team":{"id":"T"},"keyId":-3})", 1},
      {R"({"team":{"id":"T"},"keyId":2.0})", 1},
      {R"({"team":{"id":"T"},"keyId":"2"})", 1},
      {R"({"team":{"id":"T"},"keyId":4294967301})", 5},
      {R"({"team":{"id":5},"keyId":1})", std::nullopt},
      {R"({"team":null})", std::nullopt},
      {R"({"keyId":1})", std::nullopt},
      {R"(["T"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto team = archive_team(base::parse_json_strict(c.answer).value());
    // Error rows end here, since the checks below read a team that these rows do not have.
    if (!c.key_id) {
      EXPECT_EQ(team.error(), kOnlyInTeam) << c.answer;
      continue;
    }
    ASSERT_TRUE(team) << c.answer;
    EXPECT_EQ(team->team_id, "T");
    EXPECT_EQ(team->key_id, *c.key_id) << c.answer;
  }
}

TEST_F(PairingTest, SwitchingOnKeepsTheKeyAndAnyRecoveryKeySpellingJoins) {
  Computer first;
  join_team(first, "chef@praxis.de");
  // The answer names key id 3 to show that switching on does not take it over: the upload and the
  // local record both carry 1.
  answer("/v1/archive", 200, R"({"team":{"id":"team-1"},"keyId":3})");
  auto enabled = enable_archive(client_, first.credentials, first.store, 1111);
  ASSERT_TRUE(enabled) << enabled.error();
  // No save_error means that the local record was written; a failed save is reported in this field
  // and not as a failed call.
  EXPECT_FALSE(enabled->save_error);
  const std::string grouped = enabled->recovery_key;
  ASSERT_EQ(grouped.size(), 39u);
  EXPECT_EQ(normalize_code(grouped).size(), 32u);

  auto setup = server_.requests_to("/v1/archive/setup");
  ASSERT_EQ(setup.size(), 1u);
  const Json body = setup[0].json().value();
  EXPECT_EQ(body["keyId"], 1);  // whatever the answer said
  EXPECT_EQ(body["recovery"].get<std::string>().size(), 82u);
  EXPECT_EQ(control("/_standin/archive?team=team-1")["recovery"], body["recovery"]);
  // The recovery key must not occur in clear in what is sent, so the server holds the team key in
  // wrapped form without the means to open it. The search uses the form without dashes.
  EXPECT_EQ(body.dump().find(normalize_code(grouped)), std::string::npos);

  const storage::ArchiveState stored = storage::load_archive_state(first.store).value();
  EXPECT_EQ(stored.team_id, "team-1");
  EXPECT_EQ(stored.key_id, 1u);
  EXPECT_EQ(stored.since, 1111u);
  EXPECT_TRUE(stored.share_meetings);

  // Lower case, blanks instead of dashes, and the look-alike digits 0, 1 and 8.
  std::string lower = grouped;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string spaced = grouped;
  for (char& ch : spaced) ch = ch == '-' ? ' ' : ch;
  std::string digits = normalize_code(grouped);
  for (char& ch : digits) ch = ch == 'O' ? '0' : ch == 'I' ? '1' : ch == 'B' ? '8' : ch;
  for (const std::string& typed : {lower, spaced, digits}) {
    // A new computer for each spelling, so a record saved in the previous round cannot pass for a
    // join that failed.
    Computer other;
    join_team(other, "kollege@praxis.de");
    auto joined = join_archive(client_, other.credentials, other.store, typed, 2222);
    ASSERT_TRUE(joined) << typed << ": " << joined.error();
    const storage::ArchiveState got = storage::load_archive_state(other.store).value();
    EXPECT_EQ(got.key, stored.key);
    EXPECT_EQ(got.since, 2222u);
  }
}

TEST_F(PairingTest, APairingCodeJoinsOneComputerOnce) {
  Computer first, second, third;
  join_team(first, "chef@praxis.de");
  ASSERT_TRUE(enable_archive(client_, first.credentials, first.store, 1));
  const storage::ArchiveState before = storage::load_archive_state(first.store).value();

  auto code = issue_pairing_code(client_, first.credentials, first.store);
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(code->size(), 19u);
  // Issuing reads the record and leaves it as it was; the new code is handed back and not kept
  // there.
  EXPECT_EQ(storage::load_archive_state(first.store), before);
  const Json offered = server_.requests_to("/v1/archive/pair").at(0).json().value();
  // The offer goes out under an id that a computer knowing code and team can compute again. The
  // blob has the 82 characters of a wrapped key.
  EXPECT_EQ(offered["id"], pairing_id(normalize_code(*code), "team-1").value());
  EXPECT_EQ(offered["blob"].get<std::string>().size(), 82u);

  join_team(second, "b@praxis.de");
  ASSERT_TRUE(join_archive(client_, second.credentials, second.store, *code, 5));
  EXPECT_EQ(storage::load_archive_state(second.store)->key, before.key);

  join_team(third, "c@praxis.de");
  // The second computer has used the code up, so the claim is refused and no record is written.
  EXPECT_EQ(join_archive(client_, third.credentials, third.store, *code, 5).error(),
            "Der Code ist unbekannt oder schon benutzt.");
  EXPECT_FALSE(storage::load_archive_state(third.store));
}

TEST_F(PairingTest, JoiningUnwrapsWithTheAnswersKeyIdAndReplacesTheRecord) {
  Computer first, second;
  join_team(first, "chef@praxis.de");
  ASSERT_TRUE(enable_archive(client_, first.credentials, first.store, 1));
  // Key id 7 is put into the record by hand, so the code issued next wraps the key with 7.
  storage::ArchiveState changed = storage::load_archive_state(first.store).value();
  changed.key_id = 7;
  ASSERT_TRUE(storage::save_archive_state(first.store, changed));
  const std::string code = issue_pairing_code(client_, first.credentials, first.store).value();

  join_team(second, "b@praxis.de");
  // A record of an earlier team, with settings and upload lists that joining must not carry over.
  ASSERT_TRUE(storage::save_archive_state(second.store, {.team_id = "old",
                                                         .dictations = true,
                                                         .slack_url = "https://hooks.slack.com/x",
                                                         .sent = {"r"},
                                                         .resend = {"r"}}));
  // Set just before joining, so its one use goes to the join's own read of the archive. With
  // another key id in it, unwrapping would not fit what was wrapped with 7.
  answer("/v1/archive", 200, R"({"team":{"id":"team-1"},"keyId":7})");
  ASSERT_TRUE(join_archive(client_, second.credentials, second.store, code, 99));
  // Fields left out here have their defaults, so the comparison also shows that the dictation
  // setting, the chat address and both lists are gone.
  const storage::ArchiveState expected{
      .team_id = "team-1", .key_id = 7, .key = changed.key, .since = 99, .share_meetings = true};
  EXPECT_EQ(storage::load_archive_state(second.store), expected);
}

TEST_F(PairingTest, JoinFailuresInTheirOrder) {
  Computer c;
  join_team(c, "b@praxis.de");
  // A marker record: after each case it must be unchanged, which shows that a failed join leaves
  // an existing record alone.
  storage::ArchiveState untouched{.team_id = "keep"};
  ASSERT_TRUE(storage::save_archive_state(c.store, untouched));
  const std::string recovery(32, 'A');
  const std::string pairing(16, 'A');
  struct Case {
    const char* name;
    std::string code;
    std::vector<std::pair<std::string, std::string>> answers;  // path, body (status 200)
    std::string error;
  };
  // The code "x" has a wrong length too, yet it reports the missing team, so the team check comes
  // before the length check. The first row has 20 characters without its dashes, neither 16 nor
  // 32. Junk in a blob gives the text for a code that does not fit and not the error of the
  // decoder.
  const Case cases[] = {
      {"wrong length", "ABCDE-FGHIJ-KLMNO-PQRST", {}, std::string(kCodeLength)},
      {"empty", "", {}, std::string(kCodeLength)},
      {"no team first", "x", {{"/v1/archive", R"({"team":null})"}}, std::string(kOnlyInTeam)},
      {"claim without blob",
       pairing,
       {{"/v1/archive/pair/claim", "{}"}},
       std::string(kCodeNoMatch)},
      {"claim with junk",
       pairing,
       {{"/v1/archive/pair/claim", R"({"blob":"abc="})"}},
       std::string(kCodeNoMatch)},
      {"recovery without blob",
       recovery,
       {{"/v1/archive/recovery", R"({"recovery":5})"}},
       std::string(kRecoveryNoMatch)},
      {"recovery not enabled", recovery, {}, "Das Archiv ist noch nicht eingeschaltet."},
  };
  for (const auto& k : cases) {
    // A scripted answer serves one request and is used up by its own case, so none is left over
    // for the next.
    for (const auto& [path, body] : k.answers) answer(path, 200, body);
    EXPECT_EQ(join_archive(client_, c.credentials, c.store, k.code, 1).error(), k.error) << k.name;
    EXPECT_EQ(storage::load_archive_state(c.store), untouched) << k.name;
  }

  // With the server gone the archive read fails first, whatever the code.
  server_.stop();
  EXPECT_EQ(join_archive(client_, c.credentials, c.store, "ABCDE", 1).error(),
            api::kNoConnectionText);
}

TEST_F(PairingTest, AWrongRecoveryKeyDoesNotFit) {
  Computer first, second;
  join_team(first, "chef@praxis.de");
  ASSERT_TRUE(enable_archive(client_, first.credentials, first.store, 1));
  join_team(second, "b@praxis.de");
  // 32 letters Q have the shape of a recovery key, so the length check passes and the mismatch
  // shows on unwrapping.
  EXPECT_EQ(
      join_archive(client_, second.credentials, second.store, std::string(32, 'Q'), 1).error(),
      kRecoveryNoMatch);
}

TEST_F(PairingTest, ARefusedSetupStoresNothing) {
  Computer c;
  join_team(c, "chef@praxis.de");
  // A refusal with a message is passed on in the server's words; the 404 without one becomes a
  // fixed text.
  answer("/v1/archive/setup", 403, R"({"message":"Nur für Admins."})");
  EXPECT_EQ(enable_archive(client_, c.credentials, c.store, 1).error(), "Nur für Admins.");
  answer("/v1/archive/setup", 404, "{}");
  EXPECT_EQ(enable_archive(client_, c.credentials, c.store, 1).error(), api::kNotSupportedText);
  EXPECT_FALSE(storage::load_archive_state(c.store));

  // Both scripted refusals are used up, so this call reaches the normal handling of the server and
  // succeeds.
  ASSERT_TRUE(enable_archive(client_, c.credentials, c.store, 1));
  EXPECT_EQ(enable_archive(client_, c.credentials, c.store, 1).error(),
            "Das Archiv ist schon eingeschaltet.");

  // This computer has not signed in and is in no team.
  Computer outsider;
  EXPECT_EQ(enable_archive(client_, outsider.credentials, outsider.store, 1).error(), kOnlyInTeam);
  // The outsider stops at the archive read.
  EXPECT_EQ(server_.requests_to("/v1/archive/setup").size(), 4u);
}

// The server keeps the recovery blob once it took the setup; the recovery key then is the only
// way back to the team key, so it is handed out even when saving here failed.
TEST_F(PairingTest, ASaveFailureAfterSetupStillHandsOutTheRecoveryKey) {
  Computer first, second;
  join_team(first, "chef@praxis.de");
  // The failure is tied to the folder of the first computer: its record cannot be put in place,
  // while the second computer can still save.
  hl_->files_.fail(HeadlessFiles::Op::kRename, first.dir.path().string(), EACCES);
  auto enabled = enable_archive(client_, first.credentials, first.store, 1);
  ASSERT_TRUE(enabled);
  ASSERT_TRUE(enabled->save_error);
  EXPECT_NE(enabled->save_error->find("(os error"), std::string::npos);
  EXPECT_FALSE(storage::load_archive_state(first.store));

  join_team(second, "b@praxis.de");
  ASSERT_TRUE(join_archive(client_, second.credentials, second.store, enabled->recovery_key, 1));
  EXPECT_TRUE(storage::archive_key(storage::load_archive_state(second.store).value()));
}

TEST_F(PairingTest, IssuingACodeNeedsAUsableRecordAndSendsNothingWithout) {
  Computer c;
  join_team(c, "chef@praxis.de");
  // Signing in made requests of its own; they are dropped so that the empty list at the end speaks
  // for the two calls below.
  server_.clear_requests();
  EXPECT_EQ(issue_pairing_code(client_, c.credentials, c.store).error(), kNoArchiveHere);
  // A record with a team but a key text that yields no usable key. Issuing tells this apart from
  // having no record, and finds both out locally.
  ASSERT_TRUE(storage::save_archive_state(c.store, {.team_id = "team-1", .key = "kurz"}));
  EXPECT_EQ(issue_pairing_code(client_, c.credentials, c.store).error(), kNoKeyHere);
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace wendrova::archive
