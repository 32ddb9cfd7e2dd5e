// The one connection to a Google calendar: the protected record "calendar" with the refresh
// token the maker's server obtained, and the view of it that the main window shows.
// Every call reads or writes the file directly; none takes a lock.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/json.h"
#include "storage/protected_store.h"

namespace wendrova::core {
struct Core;
}

namespace wendrova::meetings {

inline constexpr std::string_view kCalendarRecord = "calendar";
inline constexpr std::string_view kGoogleProvider = "google";

struct CalendarLink {
  std::string provider;
  std::string email;
  // A secret of the user: goes only to the maker's server and to Google's revocation.
  std::string refresh_token;
  bool broken = false;
  bool operator==(const CalendarLink&) const = default;
};

struct CalendarView {
  bool connected = false;
  std::string email;
  bool broken = false;
  bool operator==(const CalendarView&) const = default;
};

// Pretty JSON {provider, email, refreshToken, broken}, protected and written atomically.
std::expected<void, std::string> write_calendar_link(const storage::ProtectedStore& store,
                                                     const CalendarLink& link);
std::expected<void, std::string> save_calendar_link(core::Core& core, const CalendarLink& link);
// After the server refused to issue a token for `refused`: saves it with broken set, but only
// while the stored refresh token is still that one, so a link that a new connect saved in the
// meantime, or a disconnect, is not undone. A failed save is ignored.
void mark_calendar_link_broken(const storage::ProtectedStore& store, const CalendarLink& refused);
// The stored record as it stands, or none when it is missing, does not unprotect or parse.
std::optional<CalendarLink> parse_calendar_link(const storage::ProtectedStore& store);
// The record when it counts as a link (a non-empty refresh token), token included.
std::optional<CalendarLink> load_calendar_link(core::Core& core);
// The same with the refresh token blanked, for callers that only look at the rest.
std::optional<CalendarLink> read_calendar_link(core::Core& core);
// Never fails: no link is {false, "", false}.
CalendarView calendar_view(core::Core& core);
// Compact {"connected":…,"email":…,"broken":…}; never carries the token.
std::string write_calendar_view(const CalendarView& view);
void remove_calendar_link(core::Core& core);

// The record's JSON: an object (unknown keys skipped, missing ones default) or an array of the
// four values in order; a value of the wrong type makes it unreadable.
std::optional<CalendarLink> calendar_link_from_json(const base::Json& record);

}  // namespace wendrova::meetings
