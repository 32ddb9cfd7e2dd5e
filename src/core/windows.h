// The program's two windows as the features see them: their labels, the tray's refresh and the
// main window's show. The desktop makes both windows and the tray and installs the two calls in
// Core; before that (a program without its windows) they do nothing.
#pragma once

#include <optional>
#include <string>

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::core {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kBarWindow = "overlay";

// Asks the main thread to bring the tray in line with the recording state.
void refresh_tray(shell::AppHandle& app);

// Shows, unminimizes and focuses the main window, then switches its page to the tab.
void show_main_window(shell::AppHandle& app, std::optional<std::string> tab);

}  // namespace wendrova::core
