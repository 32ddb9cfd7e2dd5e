#include "api/client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "platform/headless/headless.h"
#include "standin/server.h"
#include "support/support.h"

namespace wendrova::api {
namespace {

using namespace std::chrono_literals;
using platform::headless::HeadlessFiles;
using testing::write_file;

constexpr auto kWait = 5s;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the server and the client, so that both start with the headless platform in
    // place. The backend is reached through a plain pointer and not owned here.
    hl_ = &platform::headless::install();
    ASSERT_TRUE(server_.start());
    store_ = plain_install_store(dir_.path());
    auto client = make_api_client(server_.base_url());
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
  }

  // Without a usable record in the store this registers first, so a single call can leave two
  // requests in the log.
  std::expected<base::Json, ApiError> get(std::string path) {
    return api_request(client_, store_, ApiRequest{HttpMethod::Get, std::move(path), {}});
  }

  // A strict or plain call through the attempt loop, as the dictation request makes it.
  std::expected<AuthorizedResponse, ApiError> send(bool strict, std::string path = "/v1/me") {
    return send_authorized(client_, store_, strict, kNoConnectionText,
                           [&]() -> std::expected<HttpRequest, std::string> {
                             HttpRequest r;
                             r.url = client_.base + path;
                             return r;
                           });
  }

  void script(std::string path, int status, std::string body, std::uint64_t times = 1) {
    standin::Script s;
    s.path = std::move(path);
    s.status = status;
    s.body = std::move(body);
    s.times = times;
    server_.script(std::move(s));
  }

  // Registers by way of an ordinary request, which leaves one /v1/install and one /v1/me in the
  // log. EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a
  // value.
  Install registered() {
    EXPECT_TRUE(get("/v1/me"));
    auto install = load_install(store_);
    EXPECT_TRUE(install);
    return install.value_or(Install{});
  }

  std::size_t installs() { return server_.requests_to("/v1/install").size(); }

  platform::headless::HeadlessBackend* hl_ = nullptr;
  testing::TempDir dir_;
  standin::Server server_;
  InstallStore store_;
  ApiClient client_;
};

TEST_F(ClientTest, TwoConcurrentFirstRequestsRegisterOnceThenCarryTheCredential) {
  // A slow registration, so the second request surely waits behind the first.
  standin::Script slow;
  slow.path = "/v1/install";
  slow.delay_ms = 300;
  server_.script(slow);

  auto a = std::async(std::launch::async, [&] { return get("/v1/me"); });
  auto b = std::async(std::launch::async, [&] { return get("/v1/me"); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());

  auto install_requests = server_.requests_to("/v1/install");
  // The second request waited and then used the record the first had saved. Two registrations
  // would leave one credential belonging to no stored record.
  ASSERT_EQ(install_requests.size(), 1u);
  EXPECT_EQ(install_requests[0].method, "POST");
  // There is no credential yet, and the registration sends neither a body nor a type for one.
  EXPECT_EQ(install_requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(install_requests[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(install_requests[0].body, "");

  auto saved = load_install(store_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->server, server_.base_url());
  EXPECT_EQ(saved->email, std::nullopt);
  auto me = server_.requests_to("/v1/me");
  ASSERT_EQ(me.size(), 2u);
  for (const auto& r : me) {
    // Id and token are joined by a dot, the form authorization_value produces.
    EXPECT_EQ(r.header("Authorization"), "Bearer " + saved->install_id + "." + saved->token);
    EXPECT_EQ(r.header("User-Agent"), "Parlendo-Desktop/" WENDROVA_VERSION);
  }
}

TEST_F(ClientTest, RenewalAfter401KeepsTheLostAccountAsRelogin) {
  struct Case {
    std::optional<std::string> email, relogin;
    std::optional<std::string> expected_relogin;
  };
  const Case cases[] = {
      {"a@b.de", std::nullopt, "a@b.de"},
      {"a@b.de", "old@b.de", "a@b.de"},
      {std::nullopt, "old@b.de", "old@b.de"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The server field has to equal the client's base. A record made for another base would be
    // replaced before the first attempt, and the 401 would not be tested.
    Install old{"old-id", "old-token", client_.base, c.email, c.relogin, "https://n", true};
    ASSERT_TRUE(save_install(store_, old));
    server_.clear_requests();
    script("/v1/me", 401, "{}");

    ASSERT_TRUE(get("/v1/me"));
    EXPECT_EQ(installs(), 1u);
    auto now = load_install(store_);
    ASSERT_TRUE(now);
    EXPECT_NE(now->install_id, "old-id");
    EXPECT_EQ(now->email, std::nullopt);
    EXPECT_EQ(now->relogin, c.expected_relogin);
    // The node belonged to the old installation and does not move to the new one.
    EXPECT_EQ(now->swiss, std::nullopt);
    auto me = server_.requests_to("/v1/me");
    ASSERT_EQ(me.size(), 2u);
    // Two attempts: the first with the stored credential, the second with the one the renewal has
    // just saved.
    EXPECT_EQ(me[0].header("Authorization"), "Bearer old-id.old-token");
    EXPECT_EQ(me[1].header("Authorization"), authorization_value(*now));
  }
}

TEST_F(ClientTest, StrictCallsStopForAPendingSignInAgain) {
  // relogin set: strict calls end before sending, other calls go on.
  Install pending = registered();
  pending.relogin = "a@b.de";
  ASSERT_TRUE(save_install(store_, pending));
  server_.clear_requests();
  auto strict = send(true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, ApiErrorClass::SignInAgain);
  EXPECT_EQ(api_error_text(strict.error()), kSignInAgainText);
  // The stop comes before anything goes out, not even a registration.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(send(false));

  // An e-mail on the record: a 401 renews, then the strict call stops without a second try.
  Install signed_in = pending;
  signed_in.relogin.reset();
  signed_in.email = "a@b.de";
  ASSERT_TRUE(save_install(store_, signed_in));
  server_.clear_requests();
  script("/v1/me", 401, "{}");
  strict = send(true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, ApiErrorClass::SignInAgain);
  // The renewal turned the e-mail into a relogin, so a second attempt would run under an
  // installation without the account.
  EXPECT_EQ(server_.requests_to("/v1/me").size(), 1u);
  EXPECT_EQ(installs(), 1u);

  // Nobody signed in: the strict call is tried again with the new credential.
  ASSERT_TRUE(clear_relogin(store_));
  server_.clear_requests();
  script("/v1/me", 401, "{}");
  auto again = send(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->response.status, 200);
  // The response names the installation it was sent with, here the renewed one and not the one
  // rejected first.
  EXPECT_EQ(again->install, load_install(store_));
  EXPECT_EQ(server_.requests_to("/v1/me").size(), 2u);
}

TEST_F(ClientTest, A401OnBothAttemptsIsRefusedWithTheSecondReplysText) {
  registered();
  script("/v1/me", 401, R"({"message":"erste"})");
  // Replaces the first text: the reply to the last attempt is what the user gets to see.
  script("/v1/me", 401, R"({"message":"Nicht erlaubt."})");
  auto result = get("/v1/me");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{ApiErrorClass::Refused, "Nicht erlaubt."}));

  script("/v1/me", 401, "{}", 2);
  result = get("/v1/me");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{ApiErrorClass::Refused, std::string(kServiceDownText)}));
}

TEST_F(ClientTest, RequestsRejectedTogetherRenewOnce) {
  registered();
  server_.clear_requests();
  standin::Script reject;
  reject.path = "/v1/me";
  reject.status = 401;
  // Holds both replies back until both requests have gone out with the old credential. Otherwise
  // the second could start after the renewal and would not be rejected at all.
  reject.hold = true;
  reject.times = 2;
  server_.script(reject);

  auto a = std::async(std::launch::async, [&] { return get("/v1/me"); });
  auto b = std::async(std::launch::async, [&] { return get("/v1/me"); });
  ASSERT_TRUE(server_.wait_held("/v1/me", 2, kWait));
  server_.release("/v1/me");
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(installs(), 1u);
  // Two rejected and two repeated. The request that comes second to the renewal finds a changed
  // record and uses it instead of registering again.
  EXPECT_EQ(server_.requests_to("/v1/me").size(), 4u);
}

TEST_F(ClientTest, RecordsThatCannotBeUsedLeadToANewRegistration) {
  // Besides the two kinds named below, an empty token and a repeated key make a record unusable.
  const char* records[] = {
      // made for another base address: neither email nor relogin carries over
      R"({"installId":"i","token":"t","server":"http://elsewhere","email":"a@b.de","relogin":"r"})",
      R"({"installId":"i","token":"","server":"@BASE@"})",
      R"({"installId":"i","token":"t","server":"@BASE@","installId":"j"})",
      // a credential that could never stand in a header
      R"({"installId":"i","token":"t\r\nX-Evil: 1","server":"@BASE@"})",
      R"({"installId":"i\u0000","token":"t","server":"@BASE@"})",
  };
  for (std::string text : records) {
    // The base holds a port known only at run time, so the placeholder of six characters is
    // replaced here. The first record has none and keeps its foreign server.
    if (auto at = text.find("@BASE@"); at != std::string::npos) text.replace(at, 6, client_.base);
    write_file(dir_ / "install.json", text);
    server_.clear_requests();
    ASSERT_TRUE(get("/v1/me")) << text;
    // Exactly one registration for each record, and the ids below show that nothing of the old one
    // was used.
    EXPECT_EQ(installs(), 1u) << text;
    auto now = load_install(store_);
    ASSERT_TRUE(now);
    EXPECT_NE(now->install_id, "i");
    EXPECT_EQ(now->email, std::nullopt);
    EXPECT_EQ(now->relogin, std::nullopt);
  }
}

TEST_F(ClientTest, RegistrationFailuresSendNothingAndKeepNoRecord) {
  struct Case {
    int status;
    std::string body;
    ApiError expected;
  };
  // A 200 with an unusable body counts as no connection: a missing or non-string token, one of
  // 5000 characters, broken JSON, or a line break, space or control character that could not stand
  // in the header. With an error status the class follows the status, and the text is the server's
  // message if there is one.
  const Case cases[] = {
      {200, R"({"installId":"i"})", {ApiErrorClass::Retry, std::string(kNoConnectionText)}},
      {200,
       R"({"installId":"i","token":")" + std::string(5000, 't') + R"("})",
       {ApiErrorClass::Retry, std::string(kNoConnectionText)}},
      {200,
       R"({"installId":"i","token":5})",
       {ApiErrorClass::Retry, std::string(kNoConnectionText)}},
      {200, "not json", {ApiErrorClass::Retry, std::string(kNoConnectionText)}},
      {200,
       R"({"installId":"i","token":"t\r\nX-Evil: 1"})",
       {ApiErrorClass::Retry, std::string(kNoConnectionText)}},
      {200,
       R"({"installId":"i d","token":"t"})",
       {ApiErrorClass::Retry, std::string(kNoConnectionText)}},
      {200,
       R"({"installId":"i","token":"t\u007f"})",
       {ApiErrorClass::Retry, std::string(kNoConnectionText)}},
      {503, R"({"message":"Wartung."})", {ApiErrorClass::Retry, "Wartung."}},
      {403, "<html></html>", {ApiErrorClass::Refused, std::string(kServiceDownText)}},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    script("/v1/install", c.status, c.body);
    auto result = get("/v1/me");
    // Cut to 80 characters, as one of the bodies holds a token of 5000.
    ASSERT_FALSE(result) << c.body.substr(0, 80);
    EXPECT_EQ(result.error(), c.expected) << c.body.substr(0, 80);
    EXPECT_TRUE(server_.requests_to("/v1/me").empty());
    // Nothing half-made may stay behind: each round starts without a record and has to register
    // again.
    EXPECT_EQ(read_install_file(store_.records, store_.name), std::nullopt);
  }
}

TEST_F(ClientTest, ARegistrationThatCannotBeSavedIsNeverUsed) {
  // Lets the final rename of the record fail as on a full disk. The registration itself has
  // succeeded on the server by then.
  hl_->files_.fail(HeadlessFiles::Op::kRename, "install", ENOSPC);
  auto result = get("/v1/me");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{ApiErrorClass::Retry, std::string(kSaveFailedText)}));
  EXPECT_TRUE(server_.requests_to("/v1/me").empty());

  ASSERT_TRUE(get("/v1/me"));
  // The unsaved credential was thrown away, so the next call, whose rename works again, registers
  // a second time.
  EXPECT_EQ(installs(), 2u);
}

// Sealed records behind a keyring that is still locked: the installation is there, only
// unread, and a new one would take the signed-in one's place.
TEST_F(ClientTest, NothingIsRegisteredWhileTheSealedRecordsCannotBeOpened) {
  // Set before the first registration, so that the record is written sealed.
  store_.records.protect = true;
  Install signed_in = registered();
  ASSERT_EQ(installs(), 1u);
  hl_->protector_.set_mode(platform::headless::HeadlessProtector::Mode::kBroken);
  // Neither kind of call may mistake an unreadable record for a missing one.
  for (bool strict : {false, true}) {
    auto result = send(strict);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ApiErrorClass::Retry);
    EXPECT_NE(result.error().text.find("Schlüsselbund"), std::string::npos) << result.error().text;
  }
  EXPECT_EQ(installs(), 1u);
  hl_->protector_.set_mode(platform::headless::HeadlessProtector::Mode::kWorking);
  ASSERT_TRUE(send(false));
  EXPECT_EQ(installs(), 1u);
  // Once the keyring opens, the same installation is back, without a new registration.
  EXPECT_EQ(load_install(store_), signed_in);
}

TEST_F(ClientTest, AnEmptyTokenIsUsedOnceAndThenReplaced) {
  script("/v1/install", 200, R"({"installId":"bare","token":""})");
  script("/v1/me", 200, "{}");
  ASSERT_TRUE(get("/v1/me"));
  auto first = server_.requests_to("/v1/me");
  ASSERT_EQ(first.size(), 1u);
  // Fresh from the registration the empty token is sent as it is, which leaves the dot at the end.
  EXPECT_EQ(first[0].header("Authorization"), "Bearer bare.");

  server_.clear_requests();
  ASSERT_TRUE(get("/v1/me"));
  // Read back from the store, the record with the empty token counts as unusable and is replaced.
  EXPECT_EQ(installs(), 1u);
}

TEST_F(ClientTest, RepliesLongerThanTheirCapAreRetriedWithTheConnectionText) {
  ASSERT_TRUE(get("/v1/me"));
  standin::Script endless;
  endless.path = "/v1/me";
  endless.status = 200;
  // 1 GiB, far more than may be read. The time limit below shows that the client breaks off at its
  // cap and does not take in the whole stream first.
  endless.stream_bytes = std::uint64_t{1} << 30;
  server_.script(endless);
  const auto start = std::chrono::steady_clock::now();
  auto result = get("/v1/me");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{ApiErrorClass::Retry, std::string(kNoConnectionText)}));

  // The cap counts the body only; a reply right at it still arrives.
  std::string at_cap = R"({"x":")" + std::string(kMaxReplyBytes - 8, 'a') + R"("})";
  ASSERT_EQ(at_cap.size(), kMaxReplyBytes);
  script("/v1/me", 200, at_cap);
  EXPECT_TRUE(get("/v1/me"));
}

TEST_F(ClientTest, AServerMessageIsCutToItsCapByCharacters) {
  ASSERT_TRUE(get("/v1/me"));
  std::string message;
  for (std::size_t i = 0; i < 100'000; ++i) message += "ä";
  script("/v1/me", 400, R"({"message":")" + message + R"("})");
  auto result = get("/v1/me");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ApiErrorClass::Refused);
  // Each ä takes two bytes in UTF-8, so the cap in characters is twice as many bytes. A cut
  // counted in bytes would keep half as much.
  EXPECT_EQ(result.error().text, message.substr(0, 2 * kMaxErrorMessageChars));
}

TEST_F(ClientTest, CancellingEndsATransferThatGetsNoAnswerAndEveryLaterOne) {
  // Registers beforehand, so that the transfer cancelled below is the request itself and not a
  // registration.
  ASSERT_TRUE(get("/v1/me"));
  standin::Script stall;
  stall.path = "/v1/me";
  stall.hold = true;
  server_.script(stall);
  auto pending = std::async(std::launch::async, [&] { return get("/v1/me"); });
  // Cancelling counts only when the request is already under way, so the test waits until the
  // server holds it.
  ASSERT_TRUE(server_.wait_held("/v1/me", 1, kWait));
  const auto start = std::chrono::steady_clock::now();
  client_.http->cancel_all();
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{ApiErrorClass::Retry, std::string(kNoConnectionText)}));

  server_.release("/v1/me");
  server_.clear_requests();
  // The cancellation is lasting: a later call fails without reaching the server, which the empty
  // log confirms.
  EXPECT_FALSE(get("/v1/me"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientTest, JsonRequestsCarryMethodPathAndBody) {
  registered();
  server_.clear_requests();
  auto reply = api_request(
      client_, store_,
      ApiRequest{HttpMethod::Post, "/v1/account/login", base::Json{{"email", "ä@b.de"}}});
  ASSERT_TRUE(reply) << api_error_text(reply.error());
  EXPECT_TRUE((*reply)["requestId"].is_string());
  auto sent = server_.requests_to("/v1/account/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The umlaut goes out as UTF-8 and not as an escape sequence.
  EXPECT_EQ(sent[0].body, R"({"email":"ä@b.de"})");

  // A body never changes the method.
  ASSERT_TRUE(api_request(client_, store_, ApiRequest{HttpMethod::Get, "/v1/me", base::Json(1)}));
  auto me = server_.requests_to("/v1/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].method, "GET");
  EXPECT_EQ(me[0].header("Content-Length"), "1");

  ASSERT_TRUE(api_request_without_reply(client_, store_,
                                        ApiRequest{HttpMethod::Delete, "/v1/account", {}}));
  auto deleted = server_.requests_to("/v1/account");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].method, "DELETE");
  EXPECT_EQ(deleted[0].body, "");
}

// Where a transport failure's own text reaches a user (standard error, meta.json), it is German.
TEST_F(ClientTest, TheHttpClientsOwnFailureTextsAreGerman) {
  // Started and stopped to get an address on which nothing listens any more.
  standin::Server gone;
  ASSERT_TRUE(gone.start());
  const std::string dead = gone.base_url();
  gone.stop();
  HttpRequest refused;
  refused.url = dead + "/v1/me";
  // Straight through the transport, because send_authorized and api_request would put their own
  // connection text in place of this one.
  auto failed = client_.http->send(refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Der Server nimmt keine Verbindung an (Verbindung abgelehnt).");

  standin::Script endless;
  endless.path = "/v1/me";
  endless.status = 200;
  endless.stream_bytes = std::uint64_t{1} << 30;
  server_.script(endless);
  HttpRequest too_long;
  too_long.url = server_.base_url() + "/v1/me";
  failed = client_.http->send(too_long);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Die Antwort des Servers ist länger als erlaubt.");
}

TEST_F(ClientTest, TransportFailuresGiveTheCallersNoConnectionText) {
  // A record for a base where nothing listens: the request itself fails.
  standin::Server gone;
  ASSERT_TRUE(gone.start());
  const std::string dead = gone.base_url();
  gone.stop();
  auto client = make_api_client(dead);
  ASSERT_TRUE(client);
  // Naming the dead base makes the record usable for this client, so no registration comes first
  // and the request itself is what fails.
  ASSERT_TRUE(save_install(store_, Install{"i", "t", dead, {}, {}, {}, false}));
  auto result = send_authorized(*client, store_, true, kSwissNoConnectionText, [&] {
    HttpRequest r;
    r.url = dead + "/v1/me";
    return std::expected<HttpRequest, std::string>(r);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{ApiErrorClass::Retry, std::string(kSwissNoConnectionText)}));

  // A body that cannot be produced is the same failure.
  result = send_authorized(client_, store_, false, kSwissNoConnectionText, [] {
    return std::expected<HttpRequest, std::string>(std::unexpected(std::string("gone")));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, kSwissNoConnectionText);

  // The registration always names the maker's server.
  std::filesystem::remove(dir_ / "install.json");
  auto fresh = api_request(*client, store_, ApiRequest{HttpMethod::Get, "/v1/me", {}});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), (ApiError{ApiErrorClass::Retry, std::string(kNoConnectionText)}));

  // An empty base still gives a client; the failure comes with the first request and looks like a
  // lost connection.
  auto empty = make_api_client("");
  ASSERT_TRUE(empty);
  fresh = api_request(*empty, store_, ApiRequest{HttpMethod::Get, "/v1/me", {}});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), (ApiError{ApiErrorClass::Retry, std::string(kNoConnectionText)}));
}

TEST_F(ClientTest, ABaseWithAPathKeepsIt) {
  auto client = make_api_client(server_.base_url() + "/api");
  ASSERT_TRUE(client);
  auto result = api_request(*client, store_, ApiRequest{HttpMethod::Get, "/v1/me", {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ApiErrorClass::NotSupported);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/api/v1/install");
}

TEST_F(ClientTest, ApiBaseComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::string base;
  };
  // All closing slashes go, but nothing else is trimmed: in the second row a blank follows the
  // slash, so both stay. An empty variable gives an empty base, whereas an unset one or one that
  // is not valid UTF-8 falls back to the built-in address.
  const Case cases[] = {
      {"http://127.0.0.1:9///", "http://127.0.0.1:9"},
      {"http://h/ ", "http://h/ "},
      {"https://h/api/", "https://h/api"},
      {"", ""},
      {"/", ""},
      {std::nullopt, std::string(kBuiltInApiBase)},
      {std::string("http://h\xff"), std::string(kBuiltInApiBase)},
  };
  for (const auto& c : cases) {
    hl_->system_.set_env("PARLENDO_API", c.env);
    EXPECT_EQ(api_base(), c.base) << c.env.value_or("(unset)");
  }
  EXPECT_TRUE(kBuiltInApiBase.starts_with("https://"));
  // Paths are appended to the base directly and begin with a slash, so a closing one here would
  // double it.
  EXPECT_FALSE(kBuiltInApiBase.ends_with("/"));
  hl_->system_.set_env("PARLENDO_API", server_.base_url() + "/");
  auto built = build_api_client();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->base, server_.base_url());
}

}  // namespace
}  // namespace wendrova::api
