/*
 * Runs the standin HTTP server inside the test process and talks to it over loopback, both as a
 * client of the /v1 paths and through the /_standin control paths that script, hold, release and
 * revoke. Each fixture has its own server and client; what the server has stored is read or
 * changed directly through state(), under its mutex, while the request log comes from requests()
 * or its control path. A few tests use the program's own HttpClient to see the server as the
 * program does, and the last one starts the finished executable as a child process.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <string>

#include "api/client.h"
#include "crypto/cipher.h"
#include "standin/server.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::standin {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be started first, since the client below needs the port it listens on.
    ASSERT_TRUE(server_.start());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
  }

  // The result is empty when no reply arrives, so callers check it before reading the status
  // unless a failure there may crash the test.
  httplib::Result post(const std::string& path, const base::Json& body,
                       const httplib::Headers& headers = {}) {
    return client_->Post(path.c_str(), headers, base::to_compact_json(body), "application/json");
  }

  // A fresh installation's header value.
  std::string register_install() {
    // EXPECT is used because the fatal ASSERT macros only work in functions that return void. The
    // value built below has the form "Bearer id.token".
    auto res = client_->Post("/v1/install");
    EXPECT_TRUE(res && res->status == 200);
    auto created = base::parse_json_strict(res->body).value();
    return "Bearer " + created["installId"].get<std::string>() + "." +
           created["token"].get<std::string>();
  }

  Server server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(StandinTest, ScriptsAnswerTheNextRequestsAndTheLogShowsOnlyApiRequests) {
  auto scripted = post(
      "/_standin/script",
      {{"path", "/v1/me"}, {"status", 503}, {"body", {{"message", "Wartung."}}}, {"times", 2}});
  ASSERT_TRUE(scripted && scripted->status == 200);
  // The script has times set to 2, so it covers exactly these two requests. It matches on the path
  // alone: the query x=1 does not prevent it.
  for (int i = 0; i < 2; ++i) {
    auto res = client_->Get("/v1/me?x=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    // The script's body was given as a JSON object and is sent in compact form.
    EXPECT_EQ(res->body, R"({"message":"Wartung."})");
  }
  auto own = client_->Get("/v1/me");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 401) << "after the script the path answers as itself";

  // A script without a path has nothing to apply to and is refused.
  auto bad = post("/_standin/script", {{"status", 500}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  auto log = client_->Get("/_standin/requests");
  ASSERT_TRUE(log && log->status == 200);
  auto list = base::parse_json_strict(log->body).value();
  // Two scripted requests and one ordinary one. The posts to /_standin/script and the request for
  // the log itself are not counted.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["method"], "GET");
  EXPECT_EQ(list[0]["path"], "/v1/me");
  EXPECT_EQ(list[0]["query"], "x=1");
  EXPECT_TRUE(list[0]["headers"].contains("Host"));
  EXPECT_EQ(list[0]["body"], "");
  EXPECT_EQ(list[0]["parts"], base::Json::array());

  // Deleting the log empties it for the server object too, so a test can start counting afresh.
  ASSERT_TRUE(client_->Delete("/_standin/requests"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(StandinTest, MultipartPartsAreRecordedInOrderWithTheirSize) {
  auto http = api::HttpClient::create().value();
  api::HttpRequest request;
  request.method = api::HttpMethod::Post;
  request.url = server_.base_url() + "/v1/upload";
  request.form = {{"meta", "", "application/json", R"({"a":1})", std::nullopt},
                  {"audio", "clip.wav", "audio/wav", std::string(1000, '\0'), std::nullopt}};
  auto response = http->send(request);
  ASSERT_TRUE(response) << response.error();
  // The server has no such path, yet the request is recorded with its parts; an upload can be
  // examined without a handler for it.
  EXPECT_EQ(response->status, 404);

  auto log = base::parse_json_strict(client_->Get("/_standin/requests")->body).value();
  ASSERT_EQ(log.size(), 1u);
  // The sizes are those of the contents: {"a":1} has 7 bytes and the audio part 1000.
  EXPECT_EQ(log[0]["parts"],
            base::Json::parse(R"([{"name":"meta","fileName":"","contentType":"application/json",
                                   "size":7},
                                  {"name":"audio","fileName":"clip.wav","contentType":"audio/wav",
                                   "size":1000}])"));
  const auto recorded = server_.requests();
  ASSERT_NE(recorded[0].part("audio"), nullptr);
  // Comparing the whole content shows that zero bytes do not cut a part short.
  EXPECT_EQ(recorded[0].part("audio")->content, std::string(1000, '\0'));
}

TEST_F(StandinTest, HeldRequestsWaitForTheirRelease) {
  ASSERT_TRUE(post("/_standin/script", {{"path", "/v1/install"}, {"hold", true}}));
  // The held post blocks its caller, so it runs on another thread with a client of its own, and
  // client_ stays free to send the release.
  auto pending = std::async(std::launch::async, [&] {
    httplib::Client other("127.0.0.1", server_.port());
    auto res = other.Post("/v1/install");
    return res ? res->status : -1;
  });
  // Waits until the request has reached the server. Without this, the timeout checked next could
  // simply mean that it had not been sent yet.
  ASSERT_TRUE(server_.wait_held("/v1/install", 1, kWait));
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(post("/_standin/release", {{"path", "/v1/install"}}));
  // Once released, the request gets the path's ordinary answer, since the script set no status.
  EXPECT_EQ(pending.get(), 200);
  EXPECT_EQ(server_.held("/v1/install"), 0u);
}

// A dropped connection gives the client no reply at all; without a status the path's own work
// is still done, as when the server's answer is lost on the way back.
TEST_F(StandinTest, DroppedConnectionsCloseWithoutAnAnswer) {
  struct Case {
    base::Json script;
    // The number of installations the server should hold after the dropped request: 1 if the path
    // did its work, 0 if the scripted status took its place.
    std::size_t installations;
  };
  const Case cases[] = {
      {{{"path", "/v1/install"}, {"drop", true}}, 1},
      {{{"path", "/v1/install"}, {"drop", true}, {"status", 200}, {"delayMs", 50}}, 0},
  };
  for (const auto& c : cases) {
    {
      // Cleared for each case so that the count below comes from this case alone. The lock is
      // needed because the server handles requests on other threads.
      std::lock_guard<std::mutex> guard(server_.state().mutex);
      server_.state().installations.clear();
    }
    ASSERT_TRUE(post("/_standin/script", c.script));
    httplib::Client fresh("127.0.0.1", server_.port());
    auto res = fresh.Post("/v1/install");
    // The message is only evaluated when the check fails, which means there is a reply, so
    // res->status does not touch an empty result.
    EXPECT_FALSE(res) << c.script.dump() << " answered " << res->status;
    {
      std::lock_guard<std::mutex> guard(server_.state().mutex);
      EXPECT_EQ(server_.state().installations.size(), c.installations) << c.script.dump();
    }
    // The script carries no times and is used up by one request, so the same client gets through
    // on its second attempt.
    auto next = fresh.Post("/v1/install");
    ASSERT_TRUE(next) << "only the scripted request is dropped";
    EXPECT_EQ(next->status, 200);
  }

  auto http = api::HttpClient::create().value();
  api::HttpRequest request;
  request.method = api::HttpMethod::Post;
  request.url = server_.base_url() + "/v1/install";
  ASSERT_TRUE(post("/_standin/script", {{"path", "/v1/install"}, {"drop", true}, {"status", 503}}));
  EXPECT_FALSE(http->send(request)) << "the program's client sees a transport failure";
  // The drop value must be a real boolean; the number 1 is refused.
  EXPECT_EQ(post("/_standin/script", {{"path", "/v1/x"}, {"drop", 1}})->status, 400);
}

TEST_F(StandinTest, OnlyKnownUnrevokedCredentialsAreAccepted) {
  const std::string auth = register_install();
  auto ok = client_->Get("/v1/me", {{"Authorization", auth}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // In turn, a wrong token for a known id, an id nobody registered, and valid credentials without
  // the seven characters of "Bearer ".
  for (const std::string& wrong : {auth + "x", std::string("Bearer nobody.x"), auth.substr(7)}) {
    auto res = client_->Get("/v1/me", {{"Authorization", wrong}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << wrong;
  }
  // The id lies between the prefix and the first dot. For "Bearer ab.cd" the dot is at 9, so 9 - 7
  // = 2 characters are taken, giving "ab".
  const std::string id = auth.substr(7, auth.find('.') - 7);
  ASSERT_TRUE(post("/_standin/revoke", {{"installId", id}}));
  // These are the credentials that were accepted above, so the 401 comes from the revocation.
  EXPECT_EQ(client_->Get("/v1/me", {{"Authorization", auth}})->status, 401);
}

TEST_F(StandinTest, TheSwissInstanceKnowsTheSameInstallations) {
  // The second server is built on the first one's state, so an installation registered at one is
  // known to the other.
  Server swiss(server_.shared_state());
  ASSERT_TRUE(swiss.start());
  const std::string auth = register_install();
  httplib::Client node("127.0.0.1", swiss.port());
  auto res = node.Get("/v1/me", {{"Authorization", auth}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Here the log holds only the request for /v1/me, while the first server's log holds only the
  // registration.
  EXPECT_EQ(swiss.requests().size(), 1u);
  EXPECT_EQ(server_.requests().size(), 1u) << "each instance keeps its own log";
}

TEST_F(StandinTest, AccountPathsSignInByCodeAndThroughAProvider) {
  const std::string auth = register_install();
  const httplib::Headers h = {{"Authorization", auth}};
  // Asks the server anew each time, so every check sees the account as it stands after the step
  // before it.
  auto account = [&] {
    return base::parse_json_strict(client_->Get("/v1/account", h)->body).value();
  };
  EXPECT_EQ(account()["email"], nullptr);

  auto login = post("/v1/account/login", {{"email", "a@b.de"}}, h);
  ASSERT_TRUE(login && login->status == 200);
  const std::string request_id = base::parse_json_strict(login->body).value()["requestId"];
  // The code is taken from the mail the server recorded. The block ends the lock before the next
  // request, whose handler could otherwise wait for the same mutex while this thread waits for the
  // reply.
  std::string code;
  {
    std::lock_guard<std::mutex> guard(server_.state().mutex);
    ASSERT_EQ(server_.state().mails.size(), 1u);
    EXPECT_EQ(server_.state().mails[0].to, "a@b.de");
    code = server_.state().mails[0].code;
  }
  // The request id is right and only the code is wrong. The failed attempt does not use up the
  // sign-in, as the correct code still works afterwards.
  auto wrong = post("/v1/account/verify", {{"code", code + "0"}, {"requestId", request_id}}, h);
  EXPECT_EQ(wrong->status, 400);
  EXPECT_EQ(account()["email"], nullptr);
  auto right = post("/v1/account/verify", {{"code", code}, {"requestId", request_id}}, h);
  EXPECT_EQ(right->status, 200);
  EXPECT_EQ(account()["email"], "a@b.de");
  EXPECT_EQ(client_->Post("/v1/account/logout", h)->status, 200);
  EXPECT_EQ(account()["email"], nullptr);

  auto start = post("/v1/account/google/start", {{"port", 4567}, {"state", "ab12"}}, h);
  ASSERT_TRUE(start && start->status == 200);
  const std::string url = base::parse_json_strict(start->body).value()["url"];
  EXPECT_TRUE(url.starts_with("https://accounts.google.com/")) << url;
  std::string grant;
  {
    std::lock_guard<std::mutex> guard(server_.state().mutex);
    grant = server_.state().sign_in_flows.back().grant;
  }
  // The grant came from the Google flow, so the other provider's path refuses it. The refusal
  // leaves it usable for the right path on the next line.
  EXPECT_EQ(post("/v1/account/microsoft/finish", {{"grant", grant}}, h)->status, 400);
  EXPECT_EQ(post("/v1/account/google/finish", {{"grant", grant}}, h)->status, 200);
  EXPECT_EQ(account()["email"], "person@example.org");
  // Deleting the account also signs the installation out, and its credentials remain good enough
  // to ask for the account again.
  EXPECT_EQ(client_->Delete("/v1/account", h)->status, 200);
  EXPECT_EQ(account()["email"], nullptr);
}

TEST_F(StandinTest, TheProtocolPathOpensOnlyADocumentSealedUnderTheSentKeyAndLabel) {
  const std::string auth = register_install();
  {
    std::lock_guard<std::mutex> guard(server_.state().mutex);
    // The document's sender is compared with the account's address, so the address is set
    // directly, without going through a sign-in.
    for (auto& [id, inst] : server_.state().installations) inst.email = "ich@example.com";
  }
  const auto key = crypto::key_from_bytes(std::string(32, 'k')).value();
  const auto other_key = crypto::key_from_bytes(std::string(32, 'o')).value();
  const std::string label = "wendrova-protocol-v1";
  // The accepted form: compact JSON with its keys in alphabetical order. The refused documents
  // below each break one rule of it.
  const std::string good =
      R"({"decisions":[],"from":"ich@example.com","kind":"protocol","questions":[],)"
      R"("startedAt":5,"summary":"","title":"T","todos":[],"v":1})";
  struct Case {
    const char* what;
    std::string document;
    std::string label;
    std::string kind;
    int status;
    std::string message;
  };
  // Each later case differs from the first in one respect, so its message points to a single
  // check. The other label has the same 20 characters in length, which means that a mere length
  // check could not refuse it.
  const Case cases[] = {
      {"as the program seals it", good, label, "meeting", 200, ""},
      {"another label", good, "wendrova-archive-v1!", "meeting", 400,
       "Das Protokoll lässt sich nicht öffnen: Passt nicht."},
      {"another kind of upload", good, label, "protocol", 400, "Unbekannte Art."},
      {"keys out of order",
       R"({"from":"ich@example.com","decisions":[],"kind":"protocol","questions":[],)"
       R"("startedAt":5,"summary":"","title":"T","todos":[],"v":1})",
       label, "meeting", 400, "Die Schlüssel sind nicht geordnet."},
      {"white space",
       R"({"decisions": [],"from":"ich@example.com","kind":"protocol",)"
       R"("questions":[],"startedAt":5,"summary":"","title":"T","todos":[],"v":1})",
       label, "meeting", 400, "Das Protokoll ist nicht kompakt geschrieben."},
      {"no summary",
       R"({"decisions":[],"from":"ich@example.com","kind":"protocol","questions":[],)"
       R"("startedAt":5,"title":"T","todos":[],"v":1})",
       label, "meeting", 400, "Dem Protokoll fehlt ein Schlüssel."},
      {"another sender",
       R"({"decisions":[],"from":"du@example.com","kind":"protocol","questions":[],)"
       R"("startedAt":5,"summary":"","title":"T","todos":[],"v":1})",
       label, "meeting", 400, "Der Absender passt nicht zum Konto."},
  };
  for (const auto& c : cases) {
    // The label goes into the sealing but not into the body, so the server has to open the
    // document with the label it expects.
    auto sealed = crypto::seal(key, c.document, c.label);
    ASSERT_TRUE(sealed);
    base::Json body = {{"attendees", {"a@x.de"}},
                       {"data", crypto::encode_b64(*sealed)},
                       {"key", crypto::encode_b64(crypto::key_bytes(key))},
                       {"kind", c.kind},
                       {"startedAt", 5}};
    auto res = post("/v1/protocol", body, {{"Authorization", auth}});
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    if (c.status != 200) {
      EXPECT_EQ(base::parse_json_strict(res->body).value()["message"], c.message) << c.what;
    } else {
      EXPECT_EQ(base::parse_json_strict(res->body).value()["total"], 1) << c.what;
    }
  }
  // The document opens only under the key that came with it.
  auto sealed = crypto::seal(other_key, good, label);
  base::Json body = {{"attendees", {"a@x.de"}},
                     {"data", crypto::encode_b64(*sealed)},
                     {"key", crypto::encode_b64(crypto::key_bytes(key))},
                     {"kind", "meeting"},
                     {"startedAt", 5}};
  auto res = post("/v1/protocol", body, {{"Authorization", auth}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  auto shown = client_->Get("/_standin/protocols");
  ASSERT_TRUE(shown);
  auto seen = base::parse_json_strict(shown->body).value();
  EXPECT_EQ(seen["uploads"].size(), 1u);
  // Six of the seven cases were refused, and the document under the wrong key adds one more, which
  // happens to equal the number of cases.
  EXPECT_EQ(seen["problems"].size(), std::size(cases));
}

TEST(StandinProgram, PrintsTheChosenPortFirstAndEndsOnSigterm) {
  // Port 0 lets the system pick a free port, so the test has to learn it from the program's
  // output.
  testing::Process program(testing::build_dir() / "wendrova-standin",
                           {"wendrova-standin", "--port", "0"});
  // Waits for the line break and not just for some output, so that the port is not read half
  // written.
  ASSERT_TRUE(program.wait_for_output("\n"));
  // The child's standard output is a file; read it while the program runs.
  const std::string out = testing::read_file(
      std::filesystem::read_symlink("/proc/" + std::to_string(program.pid()) + "/fd/1"));
  const int port = std::stoi(out.substr(0, out.find('\n')));
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Post("/v1/install");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  program.terminate();
  // Ending must take no more than ten seconds and give exit code 0; the program's error output is
  // shown if it does not.
  auto result = program.wait(10s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace wendrova::standin
