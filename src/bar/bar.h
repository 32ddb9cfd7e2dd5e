// bar: the recording bar that dictations, meetings and notices share. Uses account and below.
// The native side of the bar: the state sent to its page, showing and placing the window
// without taking the focus, notices that go away by themselves, the bar of a running meeting,
// and the loop that lets clicks through the bar everywhere except over its buttons.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/keyboard.h"
#include "platform/window.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::bar {

// The payload of the event "overlay".
struct BarState {
  std::string kind;  // "rec", "work", "info", "error", "rewrite", "meeting", "offer"
  std::string label;
  std::uint64_t started_at = 0;  // Unix ms the clock counts from; 0 unless "rec" or "meeting"
  std::optional<std::string> action;
  std::optional<bool> formulate;
  bool controls = false;
  bool paused = false;
  bool allow = false;
  bool offer = false;
  std::string id;  // the recording's folder name, "" when about no recording
  bool operator==(const BarState&) const = default;
};

// The ten keys, always present, in their fixed order.
base::Json bar_state_json(const BarState& state);

// A plain state for a kind and a label: no clock, no buttons, no recording.
BarState plain_bar_state(std::string kind, std::string label);

// A button of the bar page in its CSS pixels, relative to the window's client area.
struct BarRect {
  double left = 0, top = 0, width = 0, height = 0;
  bool operator==(const BarRect&) const = default;
};

// The button list the page reported last (command bar_buttons); emptied when a state without
// buttons is shown and at rest.
void set_bar_rects(std::vector<BarRect> rects);
std::vector<BarRect> bar_rects();

// Unix ms at which the current call offer was put on the bar; 0 while none is shown.
std::atomic<std::uint64_t>& offer_shown_at();

// "Original", or "Original  " and the German label of the second hot key when there is one.
std::string original_action_text(const std::optional<platform::Shortcut>& dictation_hotkey);

// Where the bar goes on a monitor (physical pixels): a call offer at the top right, 12 × scale
// from the edges of the work area; everything else centred, 32 × scale above its bottom.
platform::Point bar_position(std::string_view kind, const platform::Monitor& monitor,
                             const platform::Rect& window);

// Unix ms the bar's clock counts from: now minus the recorded seconds, so paused time does not
// count; now when nothing is recorded yet, 0 when more than now is.
std::uint64_t clock_start(std::uint64_t now, double seconds);

// The last component of a path as text (invalid bytes replaced), "" when it has none.
std::string file_name_text(const std::filesystem::path& path);

// "Pausiert, der Computer hat geschlafen" after sleep, else "Pausiert".
std::string sleep_pause_label(bool after_sleep);

inline constexpr const char* kCallOverLabel = "Call vorbei? Dann hier beenden";
inline constexpr const char* kNoSystemSoundLabel = "Ton vom Computer fehlt";
inline constexpr const char* kMeetingRunningLabel = "Meeting läuft";

// Sends the state to the page, places the bar and shows it without activating it. Every
// failure is ignored. Never call these while holding Core's lock: they take it themselves.
void show_bar(shell::AppHandle& app, BarState state);
void show_bar_text(shell::AppHandle& app, const std::string& kind, const std::string& label);
// Reads the state to show while holding the bar's lock, so a state read before another change
// of the bar can never be put on it after that change; nothing is shown when it gives none.
void show_bar_with(shell::AppHandle& app, const std::function<std::optional<BarState>()>& read);
// Puts a call offer on the bar and marks it shown at `shown_at` (Unix ms) before the page hears
// of it, so a click on one of its buttons always finds the offer.
void show_offer_bar(shell::AppHandle& app, BarState state, std::uint64_t shown_at);
// Shows a message and takes the bar away after 2.6 s (8 s for "rewrite") unless a newer
// dictation, a running one or a call offer owns the bar by then. Serial 0: the current one.
void show_notice(shell::AppHandle& app, const std::string& kind, const std::string& label,
                 std::uint64_t serial);
void reset_bar(shell::AppHandle& app);
// Takes the bar away only while the dictation of this serial is the last one and nothing
// records or works; with keep_offer a call offer on the bar stays too.
void reset_bar_for(shell::AppHandle& app, std::uint64_t serial, bool keep_offer = false);

// The bar of the running meeting, which is the bar at rest while it records; none while no
// meeting records.
std::optional<BarState> meeting_bar_state(shell::AppHandle& app);
void show_meeting_bar(shell::AppHandle& app);

// One round of the click-through loop: the bar accepts clicks only while the pointer is over
// one of its buttons. over_before is the value remembered from the last round. True while the
// bar is visible.
bool update_bar_click_through(bool& over_before);
// Every 100 ms while the bar is visible, until the runtime stops; while it is hidden the loop
// sleeps until the bar is shown. Started once at set-up.
void bar_timer_loop(shell::AppHandle app);
void start_bar_timer(shell::AppHandle& app);

}  // namespace wendrova::bar
