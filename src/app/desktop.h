// The desktop application's windows, tray and start-up hook.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/window.h"
#include "shell/app.h"

namespace wendrova::app {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kBarWindow = "overlay";
inline constexpr const char* kTrayId = "parlendo";
inline constexpr const char* kAutostartName = "Parlendo";
// The maker's website; the news, help and legal pages live below it.
inline constexpr const char* kWebsite = "https://wendrova.de";

// The set-up hook: windows, start-at-login default, tray, hot key, background work.
std::expected<void, std::string> setup_app(shell::AppHandle& app, bool first_run);

// The main window's height for a primary monitor's work area (physical pixels) and scale;
// 700 without a monitor; always within 520 to 860.
double main_window_height(std::optional<double> work_area_height, double scale);

// Shows, unminimizes and focuses the main window, then switches its page to the tab.
void show_main_window(shell::AppHandle& app, std::optional<std::string> tab);

// Closing the main window only hides it.
void on_main_window_event(shell::AppHandle& app, const std::string& label,
                          shell::WindowEvent& event);

// Start at login.
bool enable_autostart();
std::expected<bool, std::string> set_autostart(bool on);

// The tray.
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

// Opens a URL in the user's browser.
std::expected<void, std::string> open_in_browser(const std::string& url);

}  // namespace wendrova::app
