// meetings: calls, calendar, meeting recording, protocols, sharing. Uses bar and below.
// The one running meeting: starting it (folder, meta.json, the capture of the microphone with
// the computer's sound), its bar and tray, the watcher that follows it every second, and its
// end, which leaves the folder marked "ended" for the outbox, or its removal when discarded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/recordings.h"
#include "storage/settings.h"

namespace wendrova::shell {
class AppHandle;
}
namespace wendrova::core {
struct Core;
}

namespace wendrova::meetings {

inline constexpr const char* kDictationRunning = "Erst das laufende Diktat beenden.";
inline constexpr const char* kMeetingStillRunning = "Das Meeting läuft noch.";
inline constexpr const char* kMeetingSaved = "Meeting gespeichert. Das Protokoll kommt gleich.";
inline constexpr const char* kMeetingDiscarded = "Meeting verworfen";

// The meta.json a meeting starts with, at start time now (Unix ms).
audio::Meta meeting_start_meta(core::Core& core, const std::string& id,
                               const storage::Settings& settings, std::uint64_t now);

// Fails with the user's text: a dictation runs, no room for the folder, the capture's own
// text. Runs on the caller's thread; it waits for the streams to open, never for the calendar.
std::expected<void, std::string> start_meeting(shell::AppHandle& app);
// Ends the running meeting (with an error: as stopped by it); nothing without one. Returns at
// once: the capture is stopped and "ended" written by a task.
void finish_meeting(shell::AppHandle& app, std::optional<std::string> error);
// Throws the running meeting away; nothing without one.
void discard_meeting(shell::AppHandle& app);
// Ends the running meeting (false) or starts one (true).
std::expected<bool, std::string> toggle_meeting(shell::AppHandle& app);
bool meeting_running(shell::AppHandle& app);

}  // namespace wendrova::meetings
