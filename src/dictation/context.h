// What the user dictates into: the kind of application in front (mail, chat, notes, ...), the
// tone that goes with it, and the text the user had selected there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/recordings.h"
#include "platform/input.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::dictation {

inline constexpr std::size_t kMaxSelectionChars = 20'000;

// The German bar label of a category key ("mail" gives "Mail"); none for "other" and unknown keys.
std::optional<std::string_view> category_label(std::string_view category);

// "casual" or "formal" from the setting itself, else by category: chat casual, mail formal.
std::optional<std::string> tone_for(std::string_view tone_setting, std::string_view category);

// The trimmed, lower-cased name is a known browser, or one followed by "." (a longer id).
bool is_browser_app(std::string_view program);

// Terminal emulators and console hosts, where Ctrl+C interrupts and Ctrl+Z suspends the program
// running inside; by trimmed, lower-cased program name.
bool is_terminal_app(std::string_view program);

// The program name of an image path: the last component, without a trailing ".exe" or ".EXE".
std::string program_name(std::string_view image_path);

// The category key of a program, and of the browser window title when the program is a
// browser. Keys are static texts.
std::string_view classify_app(std::string_view program, std::optional<std::string_view> title);

// Copies the selection of the application in front with the stroke (Ctrl+C, or a terminal's
// Ctrl+Shift+C) and puts the clipboard back as it was (its text, or empty). None when nothing
// was copied. Trimmed, at most 20,000 characters.
std::optional<std::string> grab_selected_text(
    platform::CopyKeys stroke = platform::CopyKeys::kCtrlC);

// The body of a dictation's context thread: classifies the application in front, publishes the
// category while this dictation still records, then grabs the selection with the copy stroke of
// the window in front (none for the terminals that copy by selecting).
audio::ContextFile detect_app_context(shell::AppHandle app, std::string tone_setting,
                                      std::uint64_t serial);

}  // namespace wendrova::dictation
