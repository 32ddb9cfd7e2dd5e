// The Linux desktop backend: GTK and WebKit for the windows, the tray and the dialogs, X11 for
// keys, clipboard and the window in front, PulseAudio for sound, the Secret Service and the
// session bus for protected records and keep-awake, XDG files for start at login. Each group opens
// on its own, so a run can take some services from here and the rest from another backend.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace wendrova::platform::linuxdesk {

// Everything that needs the X server ($DISPLAY). The services share one connection and its
// event thread; they stay usable after the struct is moved from.
struct X11Services {
  std::shared_ptr<HotKeys> hotkeys;
  std::shared_ptr<KeyboardLayout> keyboard;
  std::shared_ptr<KeyInjector> keys;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Foreground> foreground;
  // The keysym the layout types a character with; none where no key types it.
  std::function<std::optional<std::uint32_t>(char32_t)> layout_keysym;
};
// Fails with a text when no X server can be reached.
std::expected<X11Services, std::string> open_x11();

// The program started with this first argument only keeps selections alive: it reads them from
// standard input, owns them, writes one byte once it does and serves them until other programs
// have taken them all (the clipboard of a console run that ends).
inline constexpr std::string_view kSelectionKeeperArgument = "--x11-auswahl-halten";
int run_selection_keeper();

// Everything that needs the sound server (PulseAudio or PipeWire's PulseAudio service).
struct PulseServices {
  std::shared_ptr<Audio> audio;
  std::shared_ptr<Volume> volume;
};
// Fails with a text when no sound server can be reached.
std::expected<PulseServices, std::string> open_pulse();

// The user's session: protected records through the Secret Service, keep-awake through the
// session bus, start at login through ~/.config/autostart, URLs through the desktop's handler.
// These never fail to open; a missing service shows in the calls.
struct SessionServices {
  std::shared_ptr<System> system;
  std::shared_ptr<Protector> protector;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<UrlOpener> urls;
};
SessionServices open_session();

// The desktop itself on GTK: the main loop (the calling thread becomes the UI thread), the
// windows as web views, the tray as a StatusNotifierItem, the file dialog and single instance.
// WENDROVA_WEBDRIVER=1 lets a WebDriver session drive the windows' views.
struct DesktopServices {
  std::shared_ptr<EventLoop> loop;
  std::shared_ptr<Windows> windows;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<SingleInstance> single_instance;
};
// Fails with a text when GTK cannot open the X display.
std::expected<DesktopServices, std::string> open_desktop();

}  // namespace wendrova::platform::linuxdesk
