// The dictation hot key: registration with fallback to the old key, pausing, the rewrite for
// the keyboard layout and the German label.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keyboard.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::core {

// The hot key as last registered with the desktop.
struct RegisteredHotkey {
  platform::Shortcut shortcut;
  bool operator==(const RegisteredHotkey&) const = default;
};

// Registers the text as the dictation hot key, replacing the registered one. On failure the
// previous key is registered again and the German error text returned.
std::expected<void, std::string> register_hotkey(shell::AppHandle& app, const std::string& text);

// Unregisters (true) or registers again (false) the dictation hot key while the settings page
// listens for a new combination. The registered key stays the registered one.
void pause_hotkey(shell::AppHandle& app, bool pause);

// Rewrites a layout key so that the registered key is the one the current layout shows at that
// position (Control+Alt+KeyY on a German layout becomes control+alt+KeyZ).
std::string layout_hotkey(const std::string& text);

// "Strg+Alt+Leertaste".
std::string hotkey_label(const std::string& text);

// The text of a failed registration at start-up, shown on the settings page.
std::optional<std::string> hotkey_problem();
void set_hotkey_problem(std::optional<std::string> text);

// The dictation hot key with Shift added (Control when it has Shift already). None when that
// gives the dictation hot key itself (Control+Shift+D): then only the bar's button offers it.
std::optional<platform::Shortcut> second_hotkey(const platform::Shortcut& dictation_hotkey);
// Withdraws the Original offer of that dictation and its second hot key if it is still open.
void release_original_hotkey(shell::AppHandle& app, std::uint64_t serial);

}  // namespace wendrova::core
