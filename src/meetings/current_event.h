// The calendar event of the moment for a detected call or a starting meeting, and the task that
// keeps the calendar cache fresh in the background.
#pragma once

#include <cstdint>
#include <optional>

#include "audio/recordings.h"
#include "meetings/calendar_events.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::meetings {

inline constexpr std::uint64_t kAheadMs = 300'000;

// The event that runs now or starts within five minutes and has a video link or somebody
// besides the owner; linked events first, then the nearest start. A copy, or none.
std::optional<CalendarEvent> pick_current_event(std::uint64_t now);
// The same reduced to what a meeting stores: the title and each attendee's name and address.
std::optional<audio::Event> current_event(std::uint64_t now);
// Five minutes or more since the last fetch that stored events.
bool calendar_stale(std::uint64_t now);
// Due when the last usable attempt is five minutes old or older.
void refresh_calendar_if_due(core::Core& core, std::uint64_t now);
// Runs for the life of the program: a pass 5 s after the start, then one a minute; tells the
// main window when a pass changed what the calendar card shows.
void refresh_calendar(shell::AppHandle app);

}  // namespace wendrova::meetings
