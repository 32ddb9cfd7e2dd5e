// The buttons of the recording bar and the tray items that act on a recording: each goes to the
// dictation or the meeting that records now.
#pragma once

#include <optional>
#include <string>

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::bridge {

// A bar button or tray action: "pause", "resume", "finish", "discard" (only with the current
// recording's id), "offer-no", "offer-start", "offer-notice". Anything else does nothing.
void run_bar_action(shell::AppHandle& app, const std::string& action,
                    const std::optional<std::string>& id);

}  // namespace wendrova::bridge
