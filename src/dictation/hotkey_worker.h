// The dictation hot key: presses and releases become jobs (start, finish, discard, use the
// original) that one worker thread runs strictly in order, so the shell's thread never waits.
// Also the Original offer: after a rewritten text was pasted, a second hot key and the bar's
// button put the text as it was said in place of the pasted one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/keyboard.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::dictation {

// A one-shot job that owns its own application handle.
using HotkeyJob = std::function<void()>;

// Escape without modifiers, registered while a dictation records unpaused.
inline const platform::Shortcut kEscapeShortcut{0, "Escape"};

// The handler of the global hot-key service (runs on the shell's thread). held: on a release,
// how long the key was down by the desktop's time stamps; without them the time since the
// press was handled counts.
void on_hotkey(shell::AppHandle& app, const platform::Shortcut& shortcut, platform::KeyState state,
               std::optional<std::chrono::milliseconds> held = std::nullopt);

// A press and a release of the dictation hot key at once: starts a dictation that records until
// the next tap, or ends the one that records.
void tap_hotkey(shell::AppHandle& app);

// Hands a job to the worker thread, which is started on the first call.
void send_hotkey_job(HotkeyJob job);

// Opens the Original offer for the dictation: keeps the text and registers the second hot key.
// pasted_into is the process that received the paste; none takes the one in front now.
void offer_original(shell::AppHandle& app, std::uint64_t serial, std::string original,
                    std::optional<std::uint32_t> pasted_into = std::nullopt);
// Takes the offer up: withdraws it, resets the bar and pastes on a thread of its own.
void use_original(shell::AppHandle& app);
// Undoes the paste with Ctrl+Z and pastes the original, when the process that got the paste is
// still in front and is no terminal; otherwise puts the original on the clipboard and says so.
void paste_original(shell::AppHandle app, std::string original,
                    std::optional<std::uint32_t> start_process,
                    std::optional<std::uint32_t> pasted_into);

}  // namespace wendrova::dictation
