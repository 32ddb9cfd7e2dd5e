// Typing a text into another application by way of the clipboard: the text goes on the
// clipboard, the paste keys go to the window in front (Ctrl+V, or what a terminal takes), and
// the user's earlier clipboard text comes back. Every function here blocks; call them only from
// threads that may wait.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/clock.h"
#include "platform/input.h"

namespace wendrova::dictation {

inline constexpr const char* kClipboardUnreachable = "Zwischenablage nicht erreichbar.";
// The key text filled into the clipboard notices ("… Strg+V fügt ein").
inline constexpr const char* kPasteKeyText = "Strg+V";

// The key text of a paste stroke: "Strg+V", "Strg+Umschalt+V" or "Umschalt+Einfg".
std::string paste_key_text(platform::PasteKeys stroke);

// "<what> in der Zwischenablage, <key text> fügt ein", with the paste stroke of the window
// in front now.
std::string clipboard_notice(const std::string& what);
std::string clipboard_notice(const std::string& what, platform::PasteKeys stroke);

struct PasteResult {
  // The text is on the clipboard but the paste keys could not be sent: the user pastes by hand.
  bool clipboard_only = false;
  // The process whose window was in front when the paste keys went out; none when unknown.
  std::optional<std::uint32_t> target;
  // The paste stroke of that window, for the notice when the user has to paste by hand.
  platform::PasteKeys stroke = platform::PasteKeys::kCtrlV;
};

// Replaces the clipboard's content by the text; kClipboardUnreachable on failure.
std::expected<void, std::string> set_clipboard_text(const std::string& text);

// For the user to paste by hand: the text goes on the clipboard and, for a terminal in front
// that pastes PRIMARY, there as well. Gives the paste stroke of the window in front.
std::expected<platform::PasteKeys, std::string> set_hand_paste_text(const std::string& text);

// Puts the text on the clipboard, waits 60 ms, sends the paste keys of the window in front,
// waits 400 ms and, with restore, puts the earlier clipboard text back when the clipboard still
// holds exactly this text. For a terminal that pastes PRIMARY the text goes there too and the
// earlier selection comes back the same way. Where the desktop takes only typed keys, the text
// is typed instead and the clipboard left alone (without restore it holds the text after).
std::expected<PasteResult, std::string> paste_text(const std::string& text, bool restore);

// Waits, at most about 500 ms, until no modifier but Control is held, so that an injected
// Ctrl+letter does not turn into Ctrl+Alt+letter while the user still holds the hot key.
bool wait_for_modifiers_released();

// Ctrl together with one letter ('v', 'z', 'c'); true when every key event went out. Sends
// nothing when the user keeps holding other modifiers.
bool send_ctrl_key(char letter);

// The copy stroke (Ctrl+C or Ctrl+Shift+C); false for none or when a key event failed. Sends
// nothing when the user keeps holding other modifiers.
bool send_copy_keys(platform::CopyKeys stroke);

// The process of the window in front; none without a window or with process id 0.
std::optional<std::uint32_t> foreground_process();

// True when the dictation started in another program and now this program's own window, or no
// window at all, is in front.
bool is_own_window_in_front(std::optional<std::uint32_t> start_process);

// Sleeps on the default clock, so tests can run the fixed waits on a manual clock.
void sleep_on_clock(base::Duration d);

}  // namespace wendrova::dictation
