// The calendar event a meeting belonged to: event.json, written in the background when the
// calendar was too old at the meeting's start, and the title that names a meeting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/recordings.h"

namespace wendrova::core {
struct Core;
}

namespace wendrova::meetings {

inline constexpr std::string_view kEventFileName = "event.json";

// Compact {"title":…,"attendees":[{"name":…,"email":…}]}.
std::string event_json_text(const audio::Event& event);
// Refreshes the calendar (at most 20 s) and writes the event that fitted the start time to
// folder/event.json through event.json.tmp. Every failure is silent; meta.json is not touched.
void write_meeting_event(core::Core& core, const std::filesystem::path& folder,
                         std::uint64_t start);
// The protocol's title, else the event's, trimmed; "Meeting" when both are blank or missing.
std::string meeting_title(const std::optional<std::string>& summary_title, const audio::Meta& meta);

}  // namespace wendrova::meetings
