#include "meetings/calendar_connection.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "account/account_fixture.h"
#include "meetings/calendar_events.h"
#include "meetings/calendar_link.h"
#include "meetings/current_event.h"
#include "meetings/meeting_event.h"

namespace wendrova::meetings {
namespace {

using base::Json;

class CalendarConnectionTest : public account::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    calendar_env_.emplace("PARLENDO_GOOGLE_CALENDAR", server_.base_url());
    revoke_env_.emplace("PARLENDO_GOOGLE_REVOKE", server_.base_url() + "/revoke");
    reset_cache();
    registered();
  }
  void TearDown() override {
    // Destroying a std::thread that is still joinable ends the process, and this one uses the
    // fixture's members, so it must finish first.
    if (browser_.joinable()) browser_.join();
    reset_cache();
    AccountFixture::TearDown();
  }
  static void reset_cache() {
    auto& slot = calendar_cache();
    std::lock_guard<std::mutex> guard(slot.mutex);
    slot.cache = CalendarCache{};
  }
  // Hands out a copy taken under the lock, so a check can look at several fields of one state
  // without holding the mutex.
  static CalendarCache cache() {
    auto& slot = calendar_cache();
    std::lock_guard<std::mutex> guard(slot.mutex);
    return slot.cache;
  }

  // The browser: follows the consent to the program's listener with what `query` makes of it.
  void play_browser(std::function<std::string(const Json& flow)> query) {
    // The callback only starts the thread and returns, so whoever opens the address is not held up
    // by the request to the listener. The thread slot must be free by then: assigning over a
    // joinable std::thread ends the process, which is why connect_view joins after each run.
    hl_->urls_.on_open([this, query](const std::string&) {
      browser_ = std::thread([this, query] {
        Json flow = control_get("/_standin/calendar");
        httplib::Client client("127.0.0.1", flow["port"].get<int>());
        auto res = client.Get(("/parlendo-google?" + query(flow)).c_str());
        browser_status_ = res ? res->status : -1;
      });
    });
  }
  void grant_in_browser() {
    play_browser([](const Json& flow) {
      return "state=" + flow["state"].get<std::string>() +
             "&grant=" + flow["grant"].get<std::string>();
    });
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void set_events(const Json& items) {
    ASSERT_TRUE(control_post("/_standin/calendar/events", Json{{"items", items}}));
  }
  // Folds both outcomes into one string: the view as compact JSON, or "error: " and the text for
  // the user. The join makes browser_status_ final before a test reads it. No thread exists when
  // the address was never opened, hence the joinable check.
  std::string connect_view() {
    auto view = calendar_connect(handle_);
    if (browser_.joinable()) browser_.join();
    return view ? base::to_compact_json(*view) : "error: " + view.error();
  }

  // Optional, because the values need the server's address, which is first asked for in SetUp.
  std::optional<testing::ScopedEnv> calendar_env_, revoke_env_;
  std::thread browser_;
  // Written by the browser thread and read by the test. 0 means no browser ran, -1 that the
  // listener gave no reply, anything else is the HTTP status.
  std::atomic<int> browser_status_ = 0;
};

// An event that began one minute before `now` and ends an hour after it. The attendee has no
// displayName, so "Bob Weber" can only come from the address.
Json event_now(const char* title, std::uint64_t now) {
  return Json{{"summary", title},
              {"hangoutLink", "https://meet.google.com/abc-defg-hij"},
              {"start", {{"dateTime", format_rfc3339(now - 60'000)}}},
              {"end", {{"dateTime", format_rfc3339(now + 3'600'000)}}},
              {"attendees", Json::array({{{"email", "bob.weber@firma.de"}}})}};
}

TEST_F(CalendarConnectionTest, ConnectingStoresTheLinkAndFetchesTheComingEvents) {
  // Set before connecting, because a successful connect fetches the events itself.
  set_events(Json::array({event_now("Planung", api::now_millis())}));
  grant_in_browser();
  EXPECT_EQ(connect_view(), R"({"connected":true,"email":"person@example.org","broken":false})");
  EXPECT_EQ(browser_status_, 200);

  auto start = server_.requests_to("/v1/calendar/google/start");
  ASSERT_EQ(start.size(), 1u);
  Json flow = control_get("/_standin/calendar");
  // The port and state sent to the start call are the ones the browser later comes back with.
  EXPECT_EQ(start[0].json(), (Json{{"port", flow["port"]}, {"state", flow["state"]}}));
  auto finish = server_.requests_to("/v1/calendar/google/finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].json(), (Json{{"grant", flow["grant"]}}));
  EXPECT_EQ(hl_->urls_.opened().size(), 1u);

  auto listed = server_.requests_to("/calendar/v3/calendars/primary/events");
  ASSERT_EQ(listed.size(), 1u);
  std::vector<std::string> keys;
  std::string_view query = listed[0].query;
  // Collects the parameter names in the order sent. For "a=1&b=2" the first pass takes "a" and
  // leaves "b=2"; the second finds no ampersand, so substr takes the whole rest and the emptied
  // view ends the loop.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    keys.emplace_back(pair.substr(0, pair.find('=')));
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
  }
  // Google's requests carry no user agent of the program's.
  EXPECT_FALSE(listed[0].header("User-Agent"));
  EXPECT_EQ(keys, (std::vector<std::string>{"timeMin", "timeMax", "singleEvents", "orderBy",
                                            "maxResults", "maxAttendees", "timeZone", "fields"}));
  // The seeded token from the finish reply was used; no exchange was needed.
  EXPECT_TRUE(server_.requests_to("/v1/calendar/google/token").empty());
  auto chosen = current_event(api::now_millis());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->title, "Planung");
  EXPECT_EQ(chosen->attendees[0].name, "Bob Weber");

  // Text that does not parse becomes null, so the comparison below fails instead of the test
  // ending here.
  Json stored =
      base::parse_json_strict(testing::read_file(dir_.path() / "calendar.json")).value_or(nullptr);
  EXPECT_EQ(stored["refreshToken"], control_get("/_standin/calendar/status")["refreshTokens"][0]);
}

TEST_F(CalendarConnectionTest, AConsentAddressOffGooglesSignInIsRefusedAndTheListenerCloses) {
  // The comparison is exact: plain http, capitals in the host, a longer host that merely begins
  // with the right one, and a foreign host are all refused. The start call answers 200 each time,
  // so the refusal comes from the address alone.
  for (const char* url : {"http://accounts.google.com/o/oauth2/v2/auth",
                          "https://ACCOUNTS.google.com/o/oauth2/v2/auth",
                          "https://accounts.google.com.evil.example/", "https://evil.example/"}) {
    script("/v1/calendar/google/start", 200, Json{{"url", url}});
    EXPECT_EQ(connect_view(), "error: Google ist gerade nicht erreichbar.") << url;
  }
  EXPECT_TRUE(hl_->urls_.opened().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "calendar.json"));
}

TEST_F(CalendarConnectionTest, FailuresEndTheRunWithTheirTextsAndKeepTheEarlierLink) {
  // The old link is there from the start, so the last check shows that none of the three failed
  // runs replaced it.
  ASSERT_TRUE(save_calendar_link(*core_, CalendarLink{"google", "alt@x.de", "old", false}));
  script("/v1/calendar/google/start", 404, Json{{"message", "nope"}});
  EXPECT_EQ(connect_view(), "error: Kalender verbinden ist noch nicht eingerichtet.");

  // The state is right but an error comes in place of the grant, which counts as access not given
  // and has its own text.
  play_browser([](const Json& flow) {
    return "state=" + flow["state"].get<std::string>() + "&fehler=kalender";
  });
  EXPECT_EQ(connect_view(),
            "error: Ohne Zugriff auf den Kalender geht es nicht. Bitte nochmal verbinden und den "
            "Kalender erlauben.");

  grant_in_browser();
  // The status is 200, but a refresh token that is a number makes the reply unusable, so nothing
  // of it is stored.
  script("/v1/calendar/google/finish", 200, Json{{"email", "a@b.de"}, {"refreshToken", 5}});
  EXPECT_EQ(connect_view(), "error: Verbinden hat nicht geklappt. Bitte nochmal.");
  EXPECT_EQ(load_calendar_link(*core_)->refresh_token, "old");
}

TEST_F(CalendarConnectionTest, ARefusedTokenMarksTheLinkBrokenAndTheRefreshTellsTheWindowOnce) {
  grant_in_browser();
  ASSERT_EQ(connect_view(), R"({"connected":true,"email":"person@example.org","broken":false})");
  ASSERT_TRUE(control_post("/_standin/calendar/withdraw", Json::object()));
  const std::uint64_t later = api::now_millis() + 2 * 3'600'000;  // past the seeded token

  const CalendarView before = calendar_view(*core_);
  refresh_calendar_if_due(*core_, later);
  EXPECT_EQ(server_.requests_to("/v1/calendar/google/token").size(), 1u);
  // The card stays connected and keeps its address; only `broken` flips. That difference between
  // the two views is what a caller can tell the window about.
  EXPECT_EQ(calendar_view(*core_), (CalendarView{true, "person@example.org", true}));
  EXPECT_NE(calendar_view(*core_), before);
  EXPECT_TRUE(cache().events.empty());
  EXPECT_FALSE(cache().access_token);

  // A broken link is not used again: the next pass sends nothing.
  server_.clear_requests();
  // Ten minutes on, the last attempt is no longer recent by the 30 seconds that
  // fetch_calendar_events waits, so the silence is due to the broken mark.
  refresh_calendar_if_due(*core_, later + 600'000);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CalendarConnectionTest, TheRefreshTaskEmitsChangedOnlyWhenTheCardChanges) {
  grant_in_browser();
  ASSERT_EQ(connect_view(), R"({"connected":true,"email":"person@example.org","broken":false})");
  ASSERT_TRUE(control_post("/_standin/calendar/withdraw", Json::object()));
  {
    auto& slot = calendar_cache();
    std::lock_guard<std::mutex> guard(slot.mutex);
    // Without an access token the task has to exchange the withdrawn refresh token, and a zero
    // attempt time keeps the fetch made while connecting from counting as a recent attempt.
    slot.cache.access_token.reset();
    slot.cache.attempted_at = 0;
  }
  handle_.runtime().spawn("calendar", [h = handle_] { refresh_calendar(h); });
  ASSERT_TRUE(wait_until([&] { return changed_events() >= 1; }));
  // Waiting for the first event could not show a second one; this pause gives a repeat time to
  // arrive before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(changed_events(), 1u);
  EXPECT_TRUE(calendar_view(*core_).broken);
}

TEST_F(CalendarConnectionTest, ARejectedAccessTokenIsExchangedOnceThenTheOldEventsStay) {
  ASSERT_TRUE(save_calendar_link(*core_, CalendarLink{"google", "a@b.de", "unknown", false}));
  {
    auto& slot = calendar_cache();
    std::lock_guard<std::mutex> guard(slot.mutex);
    slot.cache.access_token = "stale";
    // The expiry lies an hour ahead, so the stale token is tried at Google first. The order is
    // then: 401, one exchange, second 401, stop. That gives two event requests and one token
    // request.
    slot.cache.token_expires_at = api::now_millis() + 3'600'000;
    slot.cache.events = {CalendarEvent{"alt", {}, 1, 2, true}};
  }
  // The server does not know the refresh token either, but answers the exchange with a token
  // that Google then rejects: two 401s.
  script("/v1/calendar/google/token", 200, Json{{"accessToken", "also-stale"}, {"expiresIn", 60}});
  const std::uint64_t now = api::now_millis();
  sync_calendar_events(*core_, now);
  EXPECT_EQ(server_.requests_to("/calendar/v3/calendars/primary/events").size(), 2u);
  EXPECT_EQ(server_.requests_to("/v1/calendar/google/token").size(), 1u);
  const CalendarCache after = cache();
  EXPECT_EQ(after.access_token, "also-stale");
  // expiresIn is in seconds and the cache in milliseconds: 60 becomes now + 60'000. The new token
  // is kept even though Google rejected it.
  EXPECT_EQ(after.token_expires_at, now + 60'000);
  EXPECT_EQ(after.events.size(), 1u);
  // No list arrived, so fetched_at stays zero and the old events remain, while attempted_at
  // records the try.
  EXPECT_EQ(after.fetched_at, 0u);
  EXPECT_EQ(after.attempted_at, now);
}

TEST_F(CalendarConnectionTest, FetchingSkipsAFreshCacheAndARecentAttempt) {
  // The provider makes the outcome visible without a network: a pass that goes ahead empties the
  // cache, one that is held back leaves the old event.
  ASSERT_TRUE(save_calendar_link(*core_, CalendarLink{"microsoft", "a@b.de", "r", false}));
  const std::uint64_t now = api::now_millis();
  struct Case {
    std::uint64_t fetched_ago, attempted_ago;
    bool sends;
  };
  // Both limits are tested at their edge. A list younger than 300'000 ms is fresh however old the
  // attempt; an older list still waits until the last attempt is 30'000 ms back. Only the third
  // case meets both.
  for (const Case c :
       {Case{299'999, 999'999, false}, Case{300'000, 29'999, false}, Case{300'000, 30'000, true}}) {
    {
      auto& slot = calendar_cache();
      std::lock_guard<std::mutex> guard(slot.mutex);
      slot.cache.fetched_at = now - c.fetched_ago;
      slot.cache.attempted_at = now - c.attempted_ago;
      // Filled again for each case, since an empty cache is the sign that the fetch ran.
      slot.cache.events = {CalendarEvent{"alt", {}, 1, 2, true}};
    }
    fetch_calendar_events(*core_, now, std::chrono::seconds(4));
    // A link of another provider empties the cache and sends nothing.
    EXPECT_EQ(cache().events.empty(), c.sends) << c.fetched_ago << " " << c.attempted_ago;
  }
  EXPECT_TRUE(server_.requests_to("/v1/calendar/google/token").empty());
}

TEST_F(CalendarConnectionTest, AFetchPastItsLimitChangesNothingMore) {
  ASSERT_TRUE(save_calendar_link(*core_, CalendarLink{"google", "a@b.de", "r", false}));
  standin::Script slow;
  slow.path = "/v1/calendar/google/token";
  slow.status = 200;
  slow.body = R"({"accessToken":"late","expiresIn":3600})";
  // The reply takes 1500 ms and the fetch may take 200, so the call has to return while the
  // request is still under way.
  slow.delay_ms = 1500;
  server_.script(slow);
  const auto started = std::chrono::steady_clock::now();
  fetch_calendar_events(*core_, api::now_millis(), std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // Outlasts the delayed reply, so the check below sees the state after the late token came in,
  // not before.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  EXPECT_FALSE(cache().access_token);
  // The attempt is recorded although it brought nothing, so the waiting time applies to timeouts
  // too.
  EXPECT_NE(cache().attempted_at, 0u);
}

TEST_F(CalendarConnectionTest, ARefusalThatComesPastTheLimitLeavesTheLinkAndTheEvents) {
  ASSERT_TRUE(save_calendar_link(*core_, CalendarLink{"google", "a@b.de", "r", false}));
  {
    auto& slot = calendar_cache();
    std::lock_guard<std::mutex> guard(slot.mutex);
    slot.cache.events = {CalendarEvent{"alt", {}, 1, 2, true}};
  }
  standin::Script slow;
  slow.path = "/v1/calendar/google/token";
  slow.status = 400;
  // In time, a refused token marks the link broken and empties the events. Past the limit it must
  // do neither, because the caller has already gone on.
  slow.body = R"({"message":"Zugriff entzogen.","error":"invalid_grant"})";
  slow.delay_ms = 1500;
  server_.script(slow);
  fetch_calendar_events(*core_, api::now_millis(), std::chrono::milliseconds(200));
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  // Shows that the request did go out, so the unbroken link is owed to the limit and not to a
  // fetch that never started.
  EXPECT_EQ(server_.requests_to("/v1/calendar/google/token").size(), 1u);
  EXPECT_FALSE(load_calendar_link(*core_)->broken);
  EXPECT_EQ(cache().events.size(), 1u);
}

TEST_F(CalendarConnectionTest, DisconnectingRevokesTheTokenAndRemovesTheLink) {
  grant_in_browser();
  ASSERT_EQ(connect_view(), R"({"connected":true,"email":"person@example.org","broken":false})");
  // Read before disconnecting, since the record is gone afterwards.
  const std::string token = load_calendar_link(*core_)->refresh_token;
  EXPECT_EQ(base::to_compact_json(calendar_disconnect(handle_)),
            R"({"connected":false,"email":"","broken":false})");
  auto revoked = server_.requests_to("/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(revoked[0].body, "token=" + form_encode(token));
  EXPECT_FALSE(revoked[0].header("User-Agent"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "calendar.json"));
  EXPECT_FALSE(cache().access_token);

  // With no link left, a second disconnect returns the same view and has no token to revoke.
  server_.clear_requests();
  EXPECT_EQ(base::to_compact_json(calendar_disconnect(handle_)),
            R"({"connected":false,"email":"","broken":false})");
  EXPECT_TRUE(server_.requests_to("/revoke").empty());
}

TEST_F(CalendarConnectionTest, TheMeetingEventWriterStoresTheEventOfTheStartTime) {
  grant_in_browser();
  ASSERT_EQ(connect_view(), R"({"connected":true,"email":"person@example.org","broken":false})");
  const std::uint64_t start = api::now_millis() + 10 * 60'000;
  // The event begins three minutes after the meeting's start: four minutes later, less the minute
  // event_now takes off. It is still chosen for the meeting.
  set_events(Json::array({event_now("Später", start + 4 * 60'000)}));
  {
    auto& slot = calendar_cache();
    std::lock_guard<std::mutex> guard(slot.mutex);
    // Connecting has just fetched a list without this event. Zeroing both times makes that list
    // stale, so the writer fetches again.
    slot.cache.fetched_at = 0;
    slot.cache.attempted_at = 0;
  }
  testing::TempDir folder;
  write_meeting_event(*core_, folder.path(), start);
  EXPECT_EQ(
      testing::read_file(folder.path() / "event.json"),
      R"({"title":"Später","attendees":[{"name":"Bob Weber","email":"bob.weber@firma.de"}]})");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "event.json.tmp"));

  testing::TempDir none;
  // Without a fitting event no file is written at all, rather than one with empty fields.
  set_events(Json::array());
  {
    auto& slot = calendar_cache();
    std::lock_guard<std::mutex> guard(slot.mutex);
    slot.cache.fetched_at = 0;
    slot.cache.attempted_at = 0;
  }
  write_meeting_event(*core_, none.path(), start);
  EXPECT_FALSE(std::filesystem::exists(none.path() / "event.json"));
}

}  // namespace
}  // namespace wendrova::meetings
