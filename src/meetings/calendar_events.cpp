/*
 * Keeps an in-memory copy of the user's Google Calendar events for a window that starts now. A
 * fetch reads the stored link, takes the cached access token or asks the server for one, lists the
 * events and parses them into the shared cache slot. The slot's mutex guards the cache, and
 * FetchWriter adds the check that lets a fetch outlast its caller's wait without changing anything
 * later. The second half holds helpers without shared state: reading and writing times, tidying
 * titles and names, and building the request address.
 */
#include "meetings/calendar_events.h"

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "base/civil_date.h"
#include "base/utf8.h"
#include "core/core.h"
#include "meetings/calendar_link.h"

namespace wendrova::meetings {
namespace {

constexpr std::string_view kGoogleCalendarBase = "https://www.googleapis.com";
constexpr std::string_view kGoogleRevokeUrl = "https://oauth2.googleapis.com/revoke";
constexpr std::string_view kTokenPath = "/v1/calendar/google/token";
constexpr std::string_view kEventsPath = "/calendar/v3/calendars/primary/events";
// The reply carries just the members named here. One that the parser starts to read must be added
// too, or it counts as absent in each event without any error.
constexpr std::string_view kFieldsSelector =
    "items(summary,status,eventType,start,end,hangoutLink,location,description,"
    "conferenceData/entryPoints(entryPointType,uri),"
    "attendees(email,displayName,self,resource,responseStatus))";

constexpr std::size_t kMaxTitleChars = 200;
constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxAttendees = 100;

// Compared exactly, case included, with the event's type; an event without a type is kept.
constexpr std::array<std::string_view, 4> kSkippedTypes = {"birthday", "focusTime", "outOfOffice",
                                                           "workingLocation"};
// A meeting service's host followed by "/", found anywhere in a location or description.
constexpr std::array<std::string_view, 10> kMeetingHosts = {
    "meet.google.com/", "zoom.us/",    "zoom.com/",        "teams.microsoft.com/",
    "teams.live.com/",  "webex.com/",  "gotomeeting.com/", "meet.goto.com/",
    "whereby.com/",     "meet.jit.si/"};

// An unset and an empty variable both give the fallback. Trailing slashes go because the path
// appended later starts with one.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  std::string out = value != nullptr && *value != '\0' ? value : std::string(fallback);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// A time in the future, as after the clock was set back, has age 0 instead of wrapping to a huge
// unsigned number: now 1000 and then 4000 give 0. A stamp of 0 gives the whole of now, so a
// cleared stamp reads as old.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return then > now ? 0 : now - then; }

// --- reply reading ----------------------------------------------------------------------

const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The view points into the JSON value, which must outlive it.
std::optional<std::string_view> text_member(const base::Json& object, std::string_view key) {
  const base::Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

bool is_text(const base::Json& object, std::string_view key, std::string_view expected) {
  auto text = text_member(object, key);
  return text && *text == expected;
}

bool is_true(const base::Json& object, std::string_view key) {
  const base::Json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// All-day events carry "date" instead of "dateTime", so they give nothing here and
// parse_calendar_events drops them.
std::optional<std::uint64_t> event_time(const base::Json& item, std::string_view key) {
  const base::Json* when = member(item, key);
  if (when == nullptr) return std::nullopt;
  return parse_rfc3339(text_member(*when, "dateTime"));
}

// The text is lower-cased, so the hosts in the list must be lower-case as well. Searching for a
// substring lets subdomains match, while a host named without the "/" after it does not.
bool mentions_meeting_host(std::optional<std::string_view> text) {
  if (!text) return false;
  const std::string lower = base::to_lower(*text);
  for (auto host : kMeetingHosts) {
    if (lower.find(host) != std::string::npos) return true;
  }
  return false;
}

bool has_video_link(const base::Json& item) {
  if (auto link = text_member(item, "hangoutLink"); link && !link->empty()) return true;
  if (const base::Json* conference = member(item, "conferenceData")) {
    const base::Json* points = member(*conference, "entryPoints");
    if (points != nullptr && points->is_array()) {
      for (const auto& point : *points) {
        if (is_text(point, "entryPointType", "video")) return true;
      }
    }
  }
  return mentions_meeting_host(text_member(item, "location")) ||
         mentions_meeting_host(text_member(item, "description"));
}

// The attendees worth keeping; false when the owner declined the event.
bool read_attendees(const base::Json& item, std::vector<CalendarAttendee>& out) {
  const base::Json* list = member(item, "attendees");
  if (list == nullptr || !list->is_array()) return true;
  bool owner_declined = false;
  for (const auto& entry : *list) {
    const std::string email =
        base::to_lower(base::trim(text_member(entry, "email").value_or(std::string_view())));
    if (is_true(entry, "resource")) continue;
    if (email.find('@') == std::string::npos) continue;
    const bool self = is_true(entry, "self");
    // Anyone who declined is left out; if it is the owner, the false result makes
    // parse_calendar_events drop the whole event.
    if (is_text(entry, "responseStatus", "declined")) {
      if (self) owner_declined = true;
      continue;
    }
    std::string name;
    if (auto display = text_member(entry, "displayName")) {
      name = clean_line_text(*display, kMaxNameChars);
      // A display name that is itself an address is no name; clearing it gives name_from_email a
      // try.
      if (name.find('@') != std::string::npos) name.clear();
    }
    if (name.empty()) name = name_from_email(email);
    // The loop goes on past a full list because a later entry may still be the owner's refusal.
    if (out.size() >= kMaxAttendees) continue;
    bool seen = false;
    for (const auto& kept : out) seen = seen || kept.email == email;
    if (seen) continue;
    out.push_back(CalendarAttendee{std::move(name), email, self});
  }
  return !owner_declined;
}

// --- dates ----------------------------------------------------------------------------

std::optional<int> digits(std::string_view text, std::size_t from, std::size_t count) {
  // There is no bounds check: the caller must know that from + count lies within the text, as
  // parse_rfc3339 does from the lengths it tests first.
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// --- one fetch ------------------------------------------------------------------------

// What a fetch needs of Core, copied, so that an abandoned fetch may outlive its caller.
struct FetchDeps {
  api::ApiClient api;
  api::InstallStore install;
};

class FetchWriter {
 public:
  // A null flag stands for a fetch that nobody gives up on; its writes all go through.
  explicit FetchWriter(std::shared_ptr<std::atomic<bool>> abandoned)
      : abandoned_(std::move(abandoned)) {}
  // Runs the change under the cache lock unless the fetch was abandoned.
  template <class F>
  void write(F change) {
    // The flag is read under the cache lock and fetch_calendar_events sets it under the same lock,
    // so no change can begin once it is set. The change must not lock the cache itself, since
    // std::mutex is not recursive.
    auto& slot = calendar_cache();
    std::lock_guard<std::mutex> guard(slot.mutex);
    if (abandoned_ && abandoned_->load()) return;
    change(slot.cache);
  }

 private:
  std::shared_ptr<std::atomic<bool>> abandoned_;
};

// The time stamps stay, so emptying alone does not bring the next fetch forward.
void empty_cache(CalendarCache& cache) {
  cache.events.clear();
  cache.access_token.reset();
}

// kRefused is the server turning the request down, and it breaks the link. kFailed is any other
// failure, such as an unusable reply, and leaves the link and the cached events as they are.
enum class TokenOutcome { kToken, kRefused, kFailed };

struct Token {
  TokenOutcome outcome = TokenOutcome::kFailed;
  std::string value;
};

Token calendar_access_token(const FetchDeps& deps, const CalendarLink& link, std::uint64_t now,
                            FetchWriter& writer) {
  {
    // The lock ends with this block, before the request, so a slow server does not hold up others
    // who need the cache. The margin keeps a token from being used when it is about to run out.
    auto& slot = calendar_cache();
    std::lock_guard<std::mutex> guard(slot.mutex);
    if (slot.cache.access_token && slot.cache.token_expires_at > now + kTokenMarginMs) {
      return Token{TokenOutcome::kToken, *slot.cache.access_token};
    }
  }
  auto reply = api::api_request(deps.api, deps.install,
                                api::ApiRequest{api::HttpMethod::Post, std::string(kTokenPath),
                                                base::Json{{"refreshToken", link.refresh_token}}});
  if (!reply) {
    if (reply.error().kind == api::ApiErrorClass::Refused) return Token{TokenOutcome::kRefused, {}};
    return Token{};
  }
  auto token = text_member(*reply, "accessToken");
  if (!reply->is_object() || !token || token->empty()) return Token{};
  const std::uint64_t lifetime = token_lifetime_seconds(member(*reply, "expiresIn"));
  std::string value(*token);
  // The expiry counts from now, which was taken before the request, so it errs on the early side.
  // If the fetch was abandoned the write is dropped, but the token is still returned.
  writer.write([&](CalendarCache& cache) {
    cache.access_token = value;
    cache.token_expires_at = now + lifetime * 1000;
  });
  return Token{TokenOutcome::kToken, std::move(value)};
}

struct EventsReply {
  int status = 0;  // 0 for transport and body failures
  std::optional<base::Json> body;
};

EventsReply list_calendar_events(const std::string& token, std::uint64_t now) {
  api::HttpRequest request;
  request.method = api::HttpMethod::Get;
  request.url = calendar_events_url(google_calendar_base(), now);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.timeout_ms = kCalendarRequestTimeoutMs;
  // Google hears nothing of the program beyond the request itself.
  request.own_user_agent = false;
  auto client = calendar_client();
  if (!client) return {};
  auto response = client->send(request);
  if (!response) return {};
  // The status is kept so that sync_with can tell a 401, which it retries, from other failures.
  if (response->status < 200 || response->status > 299) return EventsReply{response->status, {}};
  auto body = base::parse_json_strict(response->body);
  if (!body) return {};
  return EventsReply{response->status, std::move(*body)};
}

void sync_with(const FetchDeps& deps, std::uint64_t now,
               std::shared_ptr<std::atomic<bool>> abandoned) {
  FetchWriter writer(std::move(abandoned));
  // Without a usable link the cache is emptied and no request is made, so events of a removed link
  // do not linger.
  auto link = parse_calendar_link(deps.install.records);
  if (!link || link->refresh_token.empty() || link->broken || link->provider != kGoogleProvider) {
    writer.write(empty_cache);
    return;
  }
  // Stamped before the network is used, so that a failed fetch also holds back the next one for
  // kRetryPauseMs.
  writer.write([&](CalendarCache& cache) { cache.attempted_at = now; });

  // The second round is for a 401 on a token the cache still took for valid: the token is dropped,
  // and round two asks the server for a new one. A second 401 ends the fetch, and the earlier
  // events stay.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Token token = calendar_access_token(deps, *link, now, writer);
    if (token.outcome == TokenOutcome::kRefused) {
      // Under the writer too: a fetch given up on must not mark the link after the fact.
      writer.write([&](CalendarCache& cache) {
        mark_calendar_link_broken(deps.install.records, *link);
        empty_cache(cache);
      });
      return;
    }
    if (token.outcome == TokenOutcome::kFailed) return;

    EventsReply reply = list_calendar_events(token.value, now);
    if (reply.body) {
      auto events = parse_calendar_events(*reply.body);
      writer.write([&](CalendarCache& cache) {
        cache.events = std::move(events);
        cache.fetched_at = now;
      });
      return;
    }
    if (reply.status != 401 || attempt == 2) return;
    writer.write([](CalendarCache& cache) { cache.access_token.reset(); });
  }
}

FetchDeps deps_of(core::Core& core) { return FetchDeps{core.api, core.install}; }

}  // namespace

CalendarCacheSlot& calendar_cache() {
  // Never destroyed: an abandoned fetch may still write while the process ends.
  static auto* slot = new CalendarCacheSlot;
  return *slot;
}

std::string google_calendar_base() {
  return env_or("PARLENDO_GOOGLE_CALENDAR", kGoogleCalendarBase);
}
std::string google_revoke_url() {
  const char* value = std::getenv("PARLENDO_GOOGLE_REVOKE");
  return value != nullptr && *value != '\0' ? value : std::string(kGoogleRevokeUrl);
}

// Made once, on first use. The holder is never deleted because a detached fetch may still need it
// at exit. If creation fails, the null stays for the rest of the run, so callers check for it.
std::shared_ptr<api::HttpClient> calendar_client() {
  static std::once_flag once;
  static std::shared_ptr<api::HttpClient>* client = nullptr;
  std::call_once(once, [] {
    auto made = api::HttpClient::create();
    client = new std::shared_ptr<api::HttpClient>(made ? *made : nullptr);
  });
  return *client;
}

// The result lies between one minute and one day: 30 gives 60, and 100000 gives 86400. A missing,
// negative or non-integer value gives 3600.
std::uint64_t token_lifetime_seconds(const base::Json* expires_in) {
  constexpr std::uint64_t kDefault = 3600, kMin = 60, kMax = 86400;
  if (expires_in == nullptr || !expires_in->is_number_integer()) return kDefault;
  if (expires_in->is_number_unsigned()) {
    return std::clamp<std::uint64_t>(expires_in->get<std::uint64_t>(), kMin, kMax);
  }
  const auto value = expires_in->get<std::int64_t>();
  if (value < 0) return kDefault;
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(value), kMin, kMax);
}

// Runs on the caller's thread and checks neither kFreshMs nor kRetryPauseMs, so it fetches even
// right after another attempt.
void sync_calendar_events(core::Core& core, std::uint64_t now,
                          std::shared_ptr<std::atomic<bool>> abandoned) {
  sync_with(deps_of(core), now, std::move(abandoned));
}

// Returns when the fetch has ended or the wait is over, whichever comes first. Nothing tells the
// caller which; the cache holds what is known.
void fetch_calendar_events(core::Core& core, std::uint64_t now, base::Duration wait) {
  {
    auto& slot = calendar_cache();
    std::lock_guard<std::mutex> guard(slot.mutex);
    // A recent success needs no new fetch, and a recent attempt, even a failed one, holds back the
    // next.
    if (age(now, slot.cache.fetched_at) < kFreshMs) return;
    if (age(now, slot.cache.attempted_at) < kRetryPauseMs) return;
  }
  struct Race {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, because a detached worker still locks the mutex and sets done after this function has
  // returned.
  auto race = std::make_shared<Race>();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  const auto deadline = base::deadline_after(std::chrono::steady_clock::now(), wait);
  std::thread worker([deps = deps_of(core), now, race, abandoned] {
    sync_with(deps, now, abandoned);
    // Taken only after sync_with has let go of the cache lock. The code below locks the cache
    // while holding this mutex, so a worker holding both in the other order could deadlock.
    std::lock_guard<std::mutex> guard(race->mutex);
    race->done = true;
    race->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(race->mutex);
  // The predicate covers a worker that was done before the wait began, whose notification nobody
  // heard, as well as spurious wake-ups.
  if (race->cv.wait_until(lock, deadline, [&] { return race->done; })) {
    lock.unlock();
    worker.join();
    return;
  }
  // Past the limit: the fetch goes on by itself but changes nothing more. Its requests end by
  // their own time-outs. Set under the cache lock, so a write that checked the flag is over.
  {
    std::lock_guard<std::mutex> guard(calendar_cache().mutex);
    abandoned->store(true);
  }
  lock.unlock();
  worker.detach();
}

std::vector<CalendarEvent> parse_calendar_events(const base::Json& reply) {
  std::vector<CalendarEvent> events;
  const base::Json* items = member(reply, "items");
  if (items == nullptr || !items->is_array()) return events;
  for (const auto& item : *items) {
    if (is_text(item, "status", "cancelled")) continue;
    if (auto type = text_member(item, "eventType")) {
      bool skipped = false;
      for (auto name : kSkippedTypes) skipped = skipped || *type == name;
      if (skipped) continue;
    }
    const auto start = event_time(item, "start");
    const auto end = event_time(item, "end");
    // Equal start and end drop the event too, so each event kept has a positive length.
    if (!start || !end || *end <= *start) continue;
    CalendarEvent event;
    if (!read_attendees(item, event.attendees)) continue;
    event.start = *start;
    event.end = *end;
    event.has_link = has_video_link(item);
    event.title = clean_line_text(text_member(item, "summary").value_or(""), kMaxTitleChars);
    events.push_back(std::move(event));
  }
  return events;
}

std::optional<std::uint64_t> parse_rfc3339(std::optional<std::string_view> given) {
  // 20 is the length of the shortest form, "2030-05-01T09:30:00Z", so the fixed positions below
  // and the rest from 19 on are within the text.
  if (!given || given->size() < 20) return std::nullopt;
  std::string_view text = *given;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is let through for leap seconds and comes out as the first second of the next
  // minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  // A fraction is skipped, not rounded: "09:30:00.750Z" gives the same time as "09:30:00Z".
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto oh = digits(rest, 1, 2), om = digits(rest, 4, 2);
    if (!oh || !om) return std::nullopt;
    offset = (static_cast<std::int64_t>(*oh) * 60 + *om) * 60;
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // Subtracting the offset turns local time into UTC: "1970-01-02T01:00:00+01:00" is one day, so
  // 86400 + 3600 - 3600 = 86400 s, or 86,400,000 ms.
  const std::int64_t days =
      base::days_from_civil(*year, static_cast<unsigned>(*month), 1) + (*day - 1);
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  // A time before 1970 does not fit the unsigned result.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000;
}

std::string format_rfc3339(std::uint64_t ms) {
  // Milliseconds are cut off: 90,061,999 ms is 90,061 s, which is day 1 and 3661 s into it, giving
  // "1970-01-02T01:01:01Z".
  const std::uint64_t seconds = ms / 1000;
  const base::CivilDate date = base::civil_from_days(static_cast<std::int64_t>(seconds / 86400));
  const std::uint64_t in_day = seconds % 86400;
  char out[32];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02u:%02u:%02uZ",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<unsigned>(in_day / 3600), static_cast<unsigned>(in_day / 60 % 60),
                static_cast<unsigned>(in_day % 60));
  return out;
}

// Control characters become spaces first, so a line break parts words instead of joining them:
// "Team\n\n sync" gives "Team sync". The cut to max characters comes last, so dropped spaces do
// not use up the limit.
std::string clean_line_text(std::string_view text, std::size_t max) {
  std::u32string chars = base::decode_utf8(text);
  for (auto& c : chars) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) c = U' ';
  }
  const std::string blanked = base::encode_utf8(chars);
  std::string joined;
  for (auto piece : base::split_whitespace(blanked)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return std::string(base::take_chars(joined, max));
}

// Guesses a name only where the address plainly spells one: "anna.berg+work@..." loses the "+work"
// and gives "Anna Berg". A digit or other sign in the part before the "+" gives an empty string.
std::string name_from_email(std::string_view email) {
  std::string_view local = email.substr(0, email.find('@'));
  local = local.substr(0, local.find('+'));
  std::vector<std::string> pieces(1);
  for (char32_t c : base::decode_utf8(local)) {
    if (c == U'.' || c == U'_' || c == U'-') {
      pieces.emplace_back();
      continue;
    }
    const bool letter = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                        (c >= 0xaa && base::is_alphabetic(c));
    if (!letter) return "";
    base::append_utf8(pieces.back(), c);
  }
  // One piece, as in "info", is more likely a mailbox than a person, and a single letter, as in
  // "a.berg", is no full name.
  if (pieces.size() < 2 || pieces.size() > 3) return "";
  for (const auto& piece : pieces) {
    if (base::char_count(piece) < 2) return "";
  }
  std::string out;
  for (const auto& part : capitalize_first_letters(pieces)) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

std::vector<std::string> capitalize_first_letters(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (const auto& part : parts) {
    // A first letter may take several bytes, so the remainder starts at first.size() and not at 1.
    // "ANNA" becomes "Anna".
    const std::string_view first = base::take_chars(part, 1);
    out.push_back(base::to_upper(first) +
                  base::to_lower(std::string_view(part).substr(first.size())));
  }
  return out;
}

// Encodes a form or query value byte by byte: "a/b c" gives "a%2Fb+c", as "/" is 0x2F and a space
// becomes "+".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a plain char may be negative for UTF-8 bytes from 0x80 on, and c >> 4 would
  // then index before kHex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string calendar_events_url(const std::string& base, std::uint64_t now) {
  // Ordering by start time is accepted only together with singleEvents, which also lists each
  // occurrence of a repeating event by itself.
  const std::pair<std::string_view, std::string> params[] = {
      {"timeMin", format_rfc3339(now)},
      {"timeMax", format_rfc3339(now + kEventWindowMs)},
      {"singleEvents", "true"},
      {"orderBy", "startTime"},
      {"maxResults", "50"},
      {"maxAttendees", "100"},
      {"timeZone", "UTC"},
      {"fields", std::string(kFieldsSelector)},
  };
  std::string url = base + std::string(kEventsPath);
  char separator = '?';
  for (const auto& [key, value] : params) {
    url += separator;
    url += key;
    url += '=';
    url += form_encode(value);
    separator = '&';
  }
  return url;
}

}  // namespace wendrova::meetings
