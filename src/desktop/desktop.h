// desktop: the top, which only main.cpp includes: start-up, the windows, the tray and the
// set-up hook that starts every feature's background work. May use every other folder.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/window.h"
#include "shell/app.h"

namespace wendrova::desktop {

inline constexpr const char* kTrayId = "parlendo";

// The set-up hook: windows, start-at-login default, tray, hot key, background work. Installs
// the main window's show in Core for the features.
std::expected<void, std::string> setup_app(shell::AppHandle& app, bool first_run);

// The main window's height for a primary monitor's work area (physical pixels) and scale;
// 700 without a monitor; always within 520 to 860.
double main_window_height(std::optional<double> work_area_height, double scale);

// Shows, unminimizes and focuses the main window, then switches its page to the tab.
void show_main_window(shell::AppHandle& app, std::optional<std::string> tab);

// Closing the main window only hides it.
void on_main_window_event(shell::AppHandle& app, const std::string& label,
                          shell::WindowEvent& event);

// The tray; building it installs its refresh in Core for the features.
std::expected<void, std::string> build_tray(shell::AppHandle& app);
void on_tray_menu(shell::AppHandle& app, const std::string& id);
// Asks the main thread to bring the tray in line with the recording state.
void refresh_tray(shell::AppHandle& app);
void update_tray_for_recording(shell::AppHandle& app);

// The two tray images, 44 x 44 RGBA PNG: a microphone, and the same with a recording dot.
const std::string& tray_image(bool recording);
// The same drawings for panels that show them untinted, 48 x 48 RGBA PNG: a light microphone
// with a dark edge, so that it reads on dark and on light panels, and an accent dot.
const std::string& tray_shown_image(bool recording);
// Their names in the icon theme the package installs them into.
std::string tray_icon_name(bool recording);
// Everything the tray is given of one state's image.
platform::TrayImage tray_images(bool recording);

}  // namespace wendrova::desktop
