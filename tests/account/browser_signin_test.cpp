#include "account/browser_signin.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "account_fixture.h"
#include "api/brand_css.h"
#include "base/clock.h"
#include "support/net.h"
#include "support/process.h"

namespace wendrova::account {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Kind = RedirectOutcome::Kind;

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// --- playing the browser over real TCP -------------------------------------------------------

using testing::TcpConnection;

// One request on its own connection; the answer up to the listener's close.
std::string round_trip(int port, std::string_view request) {
  auto connection = TcpConnection::open(port);
  // A marker instead of a failure here: it equals no expected response, so the caller's comparison
  // fails and shows that the port was closed.
  if (!connection) return "<refused>";
  connection->send(request);
  return connection->read_to_end();
}

// A probe that succeeds is a real connection the listener gets to see, so tests use it after the
// wait has ended or on a loopback nobody waits on.
bool refused(int port) { return !TcpConnection::open(port); }

std::string get_request(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
}

std::string page(std::string_view title, std::string_view text) {
  std::string body =
      "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>" +
      std::string(title) + "</title><style>" + std::string(api::kBrandCss) +
      ":root{color-scheme:light dark}body{font:16px/1.5 -apple-system,system-ui,sans-serif;"
      "background:var(--ground);color:var(--text);display:flex;min-height:100vh;align-items:"
      "center;justify-content:center;margin:0}main{background:var(--surface);border:1px solid "
      "var(--line);border-radius:20px;padding:32px;max-width:420px;margin:16px}"
      "</style></head><body><main><h1>" +
      std::string(title) + "</h1><p>" + std::string(text) + "</p></main></body></html>";
  // Content-Length counts bytes, not characters: the ß in "schließen" adds two in UTF-8, which
  // body.size() already covers.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: "
         "close\r\n\r\n" +
         body;
}

const std::string kGrantPage =
    page("Fast fertig", "Du kannst dieses Fenster schließen und zurück zu Wendrova gehen.");

std::string failed_page(std::string_view name) {
  return page("Nicht angemeldet", "Die Anmeldung mit " + std::string(name) +
                                      " hat nicht geklappt. Du kannst dieses Fenster schließen; "
                                      "in Wendrova steht, wie es weitergeht.");
}

// A listener waiting on its own thread.
struct Waiting {
  int port = 0;
  std::string state;
  // Comes from std::async, so dropping it unread blocks until the wait returns. A test that leaves
  // early still waits for its listener to end.
  std::future<RedirectOutcome> outcome;
  std::stop_source stop;

  // Looks without blocking. Valid only before outcome.get(), which empties the future.
  bool done() { return outcome.wait_for(0ms) == std::future_status::ready; }
};

// The clock is captured by reference and used on the listener's thread, so it has to outlive the
// returned Waiting. Tests with a ManualClock therefore declare it before the Waiting.
Waiting start_wait(SignInProvider provider, base::Clock& clock = base::default_clock()) {
  Waiting w;
  auto loopback = bind_loopback();
  EXPECT_TRUE(loopback);
  // Port and state are copied out first, because the loopback itself moves into the task below.
  w.port = loopback->port;
  w.state = random_state();
  // The token shares its state with w.stop, so request_stop() on the returned struct still reaches
  // the task after the move out of this function.
  w.outcome = std::async(std::launch::async, [loopback = std::move(*loopback), state = w.state,
                                              provider, stop = w.stop.get_token(), &clock] {
    return await_sign_in_redirect(loopback, state, provider, stop, clock);
  });
  return w;
}

// 40 characters, inside the accepted range of 20 to 128, with upper and lower case, digits,
// underscore and hyphen all present.
const std::string kGrant40 = "Abcdefghij0123456789_-ABCDEFGHIJabcdefgh";

// --- pure pieces -------------------------------------------------------------------------

TEST(QueryParam, TakesTheFirstRawValueOfANameWithAnEqualsSign) {
  EXPECT_EQ(query_param("state=1&grant=x&state=2", "state"), "1");
  // A name without an equals sign is passed over rather than taken as empty, so the search goes on
  // to the second "grant".
  EXPECT_EQ(query_param("grant&grant=x", "grant"), "x");
  EXPECT_EQ(query_param("grant", "grant"), std::nullopt);
  EXPECT_EQ(query_param("grant=a=b", "grant"), "a=b");
  // The value stays raw: neither %41 nor the plus is decoded. The grant check relies on this,
  // since an encoded character then shows up as a forbidden percent sign.
  EXPECT_EQ(query_param("grant=%41b+c", "grant"), "%41b+c");
  EXPECT_EQ(query_param("Grant=x", "grant"), std::nullopt);
  // Empty but present, which differs from the nullopt of a missing name.
  EXPECT_EQ(query_param("grant=", "grant"), "");
  EXPECT_EQ(query_param("", "grant"), std::nullopt);
}

TEST(SignInState, Is32LowerCaseHexDigitsAndNewEachTime) {
  const std::string a = random_state();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, random_state());
}

TEST(SignInErrorText, NamesTheProvider) {
  EXPECT_EQ(sign_in_error_text(SignInProvider::Microsoft, "unbestaetigt"),
            "Deine E-Mail-Adresse ist bei Microsoft nicht bestätigt. Melde dich mit dem Code per "
            "E-Mail an.");
  EXPECT_EQ(sign_in_error_text(SignInProvider::Google, "abgebrochen"),
            "Anmeldung mit Google abgebrochen.");
  EXPECT_EQ(sign_in_error_text(SignInProvider::Google, "kalender"),
            "Ohne Zugriff auf den Kalender geht es nicht. Bitte nochmal verbinden und den "
            "Kalender erlauben.");
  // The provider's own name is the code the listener hands out when a redirect holds neither a
  // usable grant nor a usable error code. It leads to the general text.
  EXPECT_EQ(sign_in_error_text(SignInProvider::Google, "google"),
            "Die Anmeldung mit Google hat nicht geklappt. Bitte nochmal.");
}

TEST(ProviderPrefix, IsTheHttpsOriginWithItsSlash) {
  // 8 characters of scheme, 19 of host and the closing slash make 28. The slash matters: without
  // it a longer host that begins with the provider's name would pass the prefix check.
  EXPECT_EQ(sign_in_page_prefix(SignInProvider::Google).size(), 28u);
  EXPECT_EQ(sign_in_page_prefix(SignInProvider::Microsoft).size(), 34u);
}

TEST(ReplyPage, IsTheExactResponseWithTheBrandSheet) {
  EXPECT_EQ(html_page_response("Fast fertig",
                               "Du kannst dieses Fenster schließen und zurück zu Wendrova gehen."),
            kGrantPage);
  // kGrantPage embeds the same constant, so the comparison above would not notice a changed style
  // sheet. The fixed size does.
  EXPECT_EQ(api::kBrandCss.size(), 1443u);
}

// --- the listener -------------------------------------------------------------------------

TEST(Listener, RefusesEverythingButTheRedirectAndKeepsWaiting) {
  Waiting w = start_wait(SignInProvider::Google);
  std::string upper = w.state;
  // std::toupper is undefined for negative values, and char may be signed, hence the detour
  // through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A valid grant goes along with nearly all the malformed requests, so the refusal must come from
  // the one thing that is wrong with them.
  const std::string grant = "&grant=" + kGrant40;
  const std::vector<std::pair<const char*, std::string>> refusals = {
      {"a POST", "POST /parlendo-google?state=" + w.state + grant + " HTTP/1.1\r\n\r\n"},
      {"the other provider's path", get_request("/parlendo-microsoft?state=" + w.state + grant)},
      {"another state", get_request("/parlendo-google?state=" + random_state() + grant)},
      {"the state in upper case", get_request("/parlendo-google?state=" + upper + grant)},
      {"no state", get_request("/parlendo-google?grant=" + kGrant40)},
      {"the state without =", get_request("/parlendo-google?state&grant=" + kGrant40)},
      {"a longer path", get_request("/parlendo-google/x?state=" + w.state + grant)},
      {"the favicon", get_request("/favicon.ico")},
      {"a lower-case method",
       "get /parlendo-google?state=" + w.state + grant + " HTTP/1.1\r\n\r\n"},
      {"no target", "GET\r\n\r\n"},
      {"two spaces", "GET  /parlendo-google?state=" + w.state + grant + " HTTP/1.1\r\n\r\n"},
      {"nothing but the blank line", "\r\n\r\n"},
  };
  for (const auto& [name, request] : refusals) {
    // The same bytes for each defect, so a caller cannot tell a wrong state from a wrong path.
    EXPECT_EQ(round_trip(w.port, request), kNotFound) << name;
    // A refusal must not use up the wait: a stray request before the real redirect would otherwise
    // end the sign-in.
    EXPECT_FALSE(w.done()) << name;
  }
  // A connection closed without a word gets the same reply.
  auto silent = TcpConnection::open(w.port);
  ASSERT_TRUE(silent);
  // Ends the sending side while the reply can still be read on the next line.
  silent->finish_sending();
  EXPECT_EQ(silent->read_to_end(), kNotFound);

  // The same listener and state still work after thirteen refusals, and an unknown parameter in
  // front of the state does no harm.
  EXPECT_EQ(round_trip(w.port, get_request("/parlendo-google?x=1&state=" + w.state + grant)),
            kGrantPage);
  auto outcome = w.outcome.get();
  EXPECT_EQ(outcome, (RedirectOutcome{Kind::Grant, kGrant40}));
  EXPECT_TRUE(refused(w.port));
}

// Once path and state match, the redirect is final: the browser gets a page and the wait ends,
// even with an unusable grant. A valid grant wins; otherwise a well-formed "fehler" value is the
// code, and failing that the provider's name.
TEST(Listener, ARedirectWithoutAValidGrantEndsWithTheProvidersCode) {
  struct Case {
    SignInProvider provider;
    std::string query;  // after the state
    RedirectOutcome outcome;
  };
  const std::string digits20 = "01234567890123456789";
  // The edges of the grant's length: 20 and 128 characters pass, 19 (digits20 without its first)
  // and 129 do not. For "fehler", 33 characters, an empty value and a percent sign are refused.
  const std::vector<Case> cases = {
      {SignInProvider::Google, "&grant=" + digits20, {Kind::Grant, digits20}},
      {SignInProvider::Google,
       "&grant=" + std::string(128, 'g'),
       {Kind::Grant, std::string(128, 'g')}},
      {SignInProvider::Google, "&grant=" + digits20.substr(1), {Kind::Code, "google"}},
      {SignInProvider::Google, "&grant=" + std::string(129, 'g'), {Kind::Code, "google"}},
      {SignInProvider::Google, "&grant=" + digits20 + ".", {Kind::Code, "google"}},
      {SignInProvider::Google, "&grant=%41" + digits20, {Kind::Code, "google"}},
      {SignInProvider::Google, "&grant=" + digits20 + "=x", {Kind::Code, "google"}},
      {SignInProvider::Google, "&grant", {Kind::Code, "google"}},
      {SignInProvider::Microsoft, "&fehler=unbestaetigt", {Kind::Code, "unbestaetigt"}},
      {SignInProvider::Microsoft, "&fehler=" + std::string(33, 'x'), {Kind::Code, "microsoft"}},
      {SignInProvider::Microsoft, "&fehler=", {Kind::Code, "microsoft"}},
      {SignInProvider::Microsoft, "&fehler=ab%20c", {Kind::Code, "microsoft"}},
      {SignInProvider::Microsoft, "&fehler=abgebrochen&grant=short", {Kind::Code, "abgebrochen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // A new listener for each case, since the one redirect it accepts closes it.
    Waiting w = start_wait(c.provider);
    const std::string path = std::string(redirect_path(c.provider));
    const std::string reply = round_trip(w.port, get_request(path + "?state=" + w.state + c.query));
    const std::string name(provider_display_name(c.provider));
    // The failure page names the provider but not the code; the code travels to the program
    // through the outcome alone.
    EXPECT_EQ(reply, c.outcome.kind == Kind::Grant ? kGrantPage : failed_page(name));
    EXPECT_EQ(w.outcome.get(), c.outcome);
  }
}

TEST(Listener, AHeaderThatNeverEndsIsExaminedAtTheSizeLimit) {
  Waiting w = start_wait(SignInProvider::Google);
  std::string request =
      "GET /parlendo-google?state=" + w.state + "&grant=" + kGrant40 + " HTTP/1.1\r\nX-Filler: ";
  // The request line stands complete at the front and the padding falls into X-Filler, so state
  // and grant can still be read from the unfinished header.
  request.resize(8192, 'x');  // one byte over the limit, and never a blank line
  EXPECT_EQ(round_trip(w.port, request), kGrantPage);
  EXPECT_EQ(w.outcome.get().kind, Kind::Grant);
}

TEST(Listener, AHeaderThatNeverEndsIsExaminedAfterFiveSeconds) {
  base::ManualClock clock;
  Waiting w = start_wait(SignInProvider::Google, clock);
  auto connection = TcpConnection::open(w.port);
  ASSERT_TRUE(connection);
  connection->send("GET /parlendo-google?state=" + w.state + "&grant=" + kGrant40 +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Real time for the bytes to arrive. The manual clock stands still meanwhile, so the read limit
  // cannot run out before the advance below.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(w.done());
  clock.advance(kRequestReadLimit);
  EXPECT_EQ(connection->read_to_end(), kGrantPage);
  EXPECT_EQ(w.outcome.get().kind, Kind::Grant);
}

// Any local program can connect: idle connections, slow ones that send a byte now and then,
// and a flood of them neither delay the browser's redirect nor pile up descriptors.
TEST(Listener, IdleAndSlowConnectionsNeitherDelayTheRedirectNorPileUp) {
  Waiting w = start_wait(SignInProvider::Google);
  // Taken after the listener started, so its own descriptors are part of the baseline.
  const std::size_t before = testing::open_descriptor_count();
  std::vector<TcpConnection> held;
  for (int i = 0; i < 300; ++i) {
    auto connection = TcpConnection::open(w.port);
    ASSERT_TRUE(connection);
    // Thirty of the 300 connections begin a request and stall inside it; the other 270 stay
    // silent.
    if (i % 10 == 0) connection->send("GET /parlendo-google?state=");
    held.push_back(std::move(*connection));
  }
  // The listener's side of all these stays bounded (the test's own 300 are counted too).
  ASSERT_TRUE(AccountFixture::wait_until(
      [&] { return testing::open_descriptor_count() < before + 300 + 40; }));
  EXPECT_FALSE(w.done());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      round_trip(w.port, get_request("/parlendo-google?state=" + w.state + "&grant=" + kGrant40)),
      kGrantPage);
  // Shorter than the five seconds a single unfinished request may take, so the redirect cannot
  // have queued behind even one of them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(w.outcome.get(), (RedirectOutcome{Kind::Grant, kGrant40}));
  // Held up to here so that the connections are still open on the test's side while the redirect
  // is served.
  held.clear();
  EXPECT_TRUE(refused(w.port));
}

TEST(Listener, NobodyComingBackEndsTheWaitAtItsLimitAndFreesThePort) {
  base::ManualClock clock;
  Waiting w = start_wait(SignInProvider::Google, clock);
  // The clock may move only once the listener waits on it. Advanced earlier, the wait could count
  // from the later time and the final second would not reach its limit.
  ASSERT_TRUE(AccountFixture::wait_until([&] { return clock.waiters() > 0; }));
  clock.advance(kSignInWaitLimit - 1s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(w.done());
  // One second before the limit the listener still answers, and this request does not extend the
  // wait: the next second completes the limit exactly.
  EXPECT_EQ(round_trip(w.port, get_request("/favicon.ico")), kNotFound);
  clock.advance(1s);
  EXPECT_EQ(w.outcome.get(),
            (RedirectOutcome{Kind::Failed, "Die Anmeldung hat zu lange gedauert. Bitte nochmal."}));
  EXPECT_TRUE(refused(w.port));
}

TEST(Listener, AStopEndsTheWaitAndALoopbackNeverWaitedOnClosesWhenDropped) {
  Waiting w = start_wait(SignInProvider::Microsoft);
  w.stop.request_stop();
  EXPECT_EQ(
      w.outcome.get(),
      (RedirectOutcome{Kind::Failed, "Anmeldung ließ sich nicht abschließen. Bitte nochmal."}));
  EXPECT_TRUE(refused(w.port));

  int port = 0;
  {
    auto loopback = bind_loopback();
    ASSERT_TRUE(loopback);
    port = loopback->port;
    // A bound loopback takes connections into its queue even before a wait starts.
    EXPECT_FALSE(refused(port));
  }
  EXPECT_TRUE(refused(port));
}

TEST(Listener, QueuesAHundredConnectionsBeforeAnyIsServed) {
  // Nothing accepts before the wait starts, so every connection must fit the socket's queue.
  auto loopback = bind_loopback();
  ASSERT_TRUE(loopback);
  std::vector<TcpConnection> connections;
  for (int i = 0; i < 100; ++i) {
    // A connection the queue refuses would hang in its retries.
    auto connection = TcpConnection::open(loopback->port, 300ms);
    // Stops at the first refusal, so a short queue costs one timeout of 300 ms and not up to a
    // hundred of them, which would be 30 seconds.
    if (!connection) break;
    connections.push_back(std::move(*connection));
  }
  EXPECT_EQ(connections.size(), 100u);
}

// --- the whole flow against the stand-in -------------------------------------------------

class BrowserSignInTest : public AccountFixture {
 protected:
  void TearDown() override {
    if (browser_.joinable()) browser_.join();
    AccountFixture::TearDown();
  }

  // The browser: once the program opened the provider's page, the provider sends it back to
  // the listener with what `redirect` makes of the stand-in's sign-in.
  void play_browser(std::function<std::string(const Json& flow)> redirect) {
    hl_->urls_.on_open([this, redirect](const std::string&) {
      // A separate thread, so the opening call returns without waiting for the reply page. The
      // lambda copies `redirect`, because play_browser has long returned by then. Assigning over a
      // thread not yet joined would terminate, so one opening per join.
      browser_ = std::thread([this, redirect] {
        Json flow = control_get("/_standin/sign-in");
        httplib::Client client("127.0.0.1", flow["port"].get<int>());
        auto res = client.Get(redirect(flow).c_str());
        // -1 stands for no answer at all, which no HTTP status can be mistaken for.
        browser_status_ = res ? res->status : -1;
        browser_page_ = res ? res->body : "";
      });
    });
  }

  std::thread browser_;
  std::atomic<int> browser_status_ = 0;
  // Not atomic: read it only after browser_.join(), which orders the thread's write before the
  // read.
  std::string browser_page_;
};

TEST_F(BrowserSignInTest, GoogleSignInEndToEnd) {
  play_browser([](const Json& flow) {
    return "/parlendo-google?state=" + flow["state"].get<std::string>() +
           "&grant=" + flow["grant"].get<std::string>();
  });
  auto view = account_google(handle_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["email"], "person@example.org");
  EXPECT_EQ((*view)["available"], true);
  EXPECT_EQ(record().email, "person@example.org");
  browser_.join();
  EXPECT_EQ(browser_status_, 200);
  EXPECT_NE(browser_page_.find("<h1>Fast fertig</h1>"), std::string::npos);

  auto opened = hl_->urls_.opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("https://accounts.google.com/"));

  auto start = server_.requests_to("/v1/account/google/start");
  ASSERT_EQ(start.size(), 1u);
  // A body that is not JSON becomes null, so the comparison below fails instead of the access.
  Json body = start[0].json().value_or(nullptr);
  Json flow = control_get("/_standin/sign-in");
  EXPECT_EQ(body, (Json{{"port", flow["port"]}, {"state", flow["state"]}}));
  EXPECT_EQ(flow["finished"], true);
  EXPECT_TRUE(refused(flow["port"].get<int>()));

  // The refresh behind GET /v1/me reports itself with a changed event. Waiting for it lets that
  // request arrive before the paths are collected.
  EXPECT_TRUE(wait_until([&] { return changed_events() >= 1; }));
  std::vector<std::string> paths;
  for (const auto& r : server_.requests()) {
    // The registration is left out, as it belongs to the installation and not to the sign-in.
    if (r.path != "/v1/install") paths.push_back(r.method + " " + r.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"POST /v1/account/google/start",
                                             "POST /v1/account/google/finish", "GET /v1/account",
                                             "GET /v1/me"}));
  auto finish = server_.requests_to("/v1/account/google/finish");
  ASSERT_EQ(finish.size(), 1u);
  // The grant alone goes to the server; the state has done its work once the listener compared it.
  EXPECT_EQ(finish[0].json(), (Json{{"grant", flow["grant"]}}));
}

TEST_F(BrowserSignInTest, AProviderErrorShowsInTheBrowserAndInTheProgram) {
  play_browser([](const Json& flow) {
    return "/parlendo-microsoft?state=" + flow["state"].get<std::string>() + "&fehler=unbestaetigt";
  });
  auto view = account_microsoft(handle_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(),
            "Deine E-Mail-Adresse ist bei Microsoft nicht bestätigt. Melde dich mit dem Code per "
            "E-Mail an.");
  browser_.join();
  EXPECT_EQ(browser_status_, 200);
  EXPECT_NE(browser_page_.find("<h1>Nicht angemeldet</h1>"), std::string::npos);
  // With an error code there is no grant to redeem, so the flow ends before the finish call and
  // the record stays without an e-mail.
  EXPECT_EQ(requests_to("/v1/account/microsoft/finish"), 0u);
  EXPECT_EQ(record().email, std::nullopt);
}

TEST_F(BrowserSignInTest, OnlyTheProvidersHttpsPageIsOpened) {
  // Four near misses: the right host without TLS, a longer host that begins with the right one,
  // the right host without its closing slash, and a foreign host.
  for (const std::string url :
       {"http://accounts.google.com/o/oauth2/v2/auth", "https://accounts.google.com.evil.example/",
        "https://accounts.google.com", "https://evil.example/"}) {
    script("/v1/account/google/start", 200, {{"url", url}});
    auto view = browser_sign_in(handle_, SignInProvider::Google);
    ASSERT_FALSE(view) << url;
    EXPECT_EQ(view.error(), "Anmeldung mit Google ist gerade nicht erreichbar.") << url;
    // The log grows with each round, so the last entry belongs to this one. Its port must be
    // closed even though no page was opened.
    auto start = server_.requests_to("/v1/account/google/start");
    EXPECT_TRUE(refused(start.back().json().value_or(Json{{"port", 0}})["port"].get<int>()));
  }
  // A reply without a url is treated like one with a wrong url.
  script("/v1/account/google/start", 200, Json::object());
  EXPECT_EQ(browser_sign_in(handle_, SignInProvider::Google).error(),
            "Anmeldung mit Google ist gerade nicht erreichbar.");
  EXPECT_TRUE(hl_->urls_.opened().empty());
}

TEST_F(BrowserSignInTest, StartFailuresHaveTheirOwnTexts) {
  script("/v1/account/microsoft/start", 404, Json::object());
  EXPECT_EQ(browser_sign_in(handle_, SignInProvider::Microsoft).error(),
            "Anmeldung mit Microsoft ist noch nicht eingerichtet.");
  // A message in the server's reply takes the place of a built-in text.
  script("/v1/account/microsoft/start", 403, {{"message", "Gesperrt."}});
  EXPECT_EQ(browser_sign_in(handle_, SignInProvider::Microsoft).error(), "Gesperrt.");
}

TEST_F(BrowserSignInTest, ARefusedFinishEndsWithTheServersMessage) {
  play_browser([](const Json& flow) {
    return "/parlendo-google?state=" + flow["state"].get<std::string>() +
           "&grant=" + flow["grant"].get<std::string>();
  });
  script("/v1/account/google/finish", 404, Json::object());
  EXPECT_EQ(browser_sign_in(handle_, SignInProvider::Google).error(),
            "Das kann der Server noch nicht.");
  // The account is not fetched after a refused finish.
  EXPECT_EQ(requests_to("/v1/account"), 0u);
}

}  // namespace
}  // namespace wendrova::account
