// The calendar cache: the events of the coming three hours from the user's primary Google
// calendar and a short-lived access token that the maker's server issues for the stored
// refresh token. Fetches run on the runtime; the cache lock is held only to read or replace.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/clock.h"
#include "base/json.h"

namespace wendrova::core {
struct Core;
}

namespace wendrova::meetings {

struct CalendarAttendee {
  std::string name;   // possibly empty
  std::string email;  // trimmed, lower case, holds an "@"
  bool self = false;  // the owner of the calendar
  bool operator==(const CalendarAttendee&) const = default;
};

struct CalendarEvent {
  std::string title;  // at most 200 characters
  std::vector<CalendarAttendee> attendees;
  std::uint64_t start = 0;  // Unix ms, start < end
  std::uint64_t end = 0;
  bool has_link = false;
  bool operator==(const CalendarEvent&) const = default;
};

struct CalendarCache {
  std::vector<CalendarEvent> events;
  std::optional<std::string> access_token;
  std::uint64_t token_expires_at = 0;
  std::uint64_t fetched_at = 0;
  std::uint64_t attempted_at = 0;
};

// The process-wide cache. A plain mutex: a task that fails while holding it leaves the data
// usable for the next one.
struct CalendarCacheSlot {
  std::mutex mutex;
  CalendarCache cache;
};
CalendarCacheSlot& calendar_cache();

// Where Google's endpoints live: PARLENDO_GOOGLE_CALENDAR (the Calendar API's origin) and
// PARLENDO_GOOGLE_REVOKE (the token revocation address), else Google's public addresses.
std::string google_calendar_base();
std::string google_revoke_url();

// The one HTTP client for Google's endpoints: whole requests end after 15 s.
std::shared_ptr<api::HttpClient> calendar_client();
inline constexpr long kCalendarRequestTimeoutMs = 15'000;

inline constexpr std::uint64_t kEventWindowMs = 10'800'000;
inline constexpr std::uint64_t kFreshMs = 300'000;
inline constexpr std::uint64_t kRetryPauseMs = 30'000;
inline constexpr std::uint64_t kTokenMarginMs = 60'000;

// Seconds of validity of an issued token: a whole number >= 0 clamped to 60..86400, else 3600.
std::uint64_t token_lifetime_seconds(const base::Json* expires_in);

// Brings the cache up to date unless it is fresh or was tried moments ago; gives up after
// `wait` (what was already written stays, nothing more is written).
void fetch_calendar_events(core::Core& core, std::uint64_t now, base::Duration wait);
// One fetch without freshness test or time limit. A fetch whose `abandoned` flag is set
// writes nothing more to the cache.
void sync_calendar_events(core::Core& core, std::uint64_t now,
                          std::shared_ptr<std::atomic<bool>> abandoned = nullptr);

std::vector<CalendarEvent> parse_calendar_events(const base::Json& reply);

std::optional<std::uint64_t> parse_rfc3339(std::optional<std::string_view> text);
std::string format_rfc3339(std::uint64_t ms);

std::string clean_line_text(std::string_view text, std::size_t max);
std::string name_from_email(std::string_view email);
std::vector<std::string> capitalize_first_letters(const std::vector<std::string>& parts);

// application/x-www-form-urlencoded: letters, digits and -._* stay, a blank becomes "+".
std::string form_encode(std::string_view text);
// The events request's URL with its eight query parameters.
std::string calendar_events_url(const std::string& base, std::uint64_t now);

}  // namespace wendrova::meetings
