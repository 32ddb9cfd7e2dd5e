// The Linux backend put together from its service groups. WENDROVA_PLATFORM_SERVICES lets a
// run take any group from a headless backend instead ("sound=headless",
// "input=headless,session=headless").
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/headless/headless.h"
#include "platform/platform.h"

namespace wendrova::platform::linuxdesk {

enum class Source { kLinux, kHeadless };

// Where each group comes from: input (hot keys, keyboard, keys, clipboard, foreground), sound
// (audio, volume), session (system, protector, autostart, URLs), desktop (the event loop, the
// windows, the tray, the dialogs, single instance).
struct ServiceChoice {
  Source input = Source::kLinux;
  Source sound = Source::kLinux;
  Source session = Source::kLinux;
  Source desktop = Source::kLinux;
  bool operator==(const ServiceChoice&) const = default;
};

// Reads the value of WENDROVA_PLATFORM_SERVICES; empty: everything from Linux. A German error
// text for an unknown group or source, a repeated group or an item without "=".
std::expected<ServiceChoice, std::string> parse_service_choice(std::string_view text);

class LinuxBackend : public Backend {
 public:
  // Opens the chosen groups; a Linux group that cannot open (no X server, no sound server)
  // gives its text.
  static std::expected<std::shared_ptr<LinuxBackend>, std::string> open(
      const ServiceChoice& choice);

  std::string name() const override { return "linux"; }
  Files& files() override { return *files_; }
  System& system() override { return *system_; }
  Protector& protector() override { return *protector_; }
  KeyboardLayout& keyboard() override { return *keyboard_; }
  HotKeys& hotkeys() override { return *hotkeys_; }
  Windows& windows() override { return *windows_; }
  Tray& tray() override { return *tray_; }
  EventLoop& loop() override { return *loop_; }
  SingleInstance& single_instance() override { return *single_instance_; }
  Autostart& autostart() override { return *autostart_; }
  UrlOpener& urls() override { return *urls_; }
  Dialogs& dialogs() override { return *dialogs_; }
  Clipboard& clipboard() override { return *clipboard_; }
  KeyInjector& keys() override { return *keys_; }
  Foreground& foreground() override { return *foreground_; }
  Audio& audio() override { return *audio_; }
  Volume& volume() override { return *volume_; }
  Installer& installer() override { return *installer_; }

  // The headless backend behind the headless groups.
  headless::HeadlessBackend& stand_in() { return *stand_in_; }

 private:
  LinuxBackend() = default;
  // Declared first so it outlives the services that may point into it.
  std::shared_ptr<headless::HeadlessBackend> stand_in_;
  std::shared_ptr<EventLoop> loop_;
  std::shared_ptr<Windows> windows_;
  std::shared_ptr<Tray> tray_;
  std::shared_ptr<Dialogs> dialogs_;
  std::shared_ptr<SingleInstance> single_instance_;
  std::shared_ptr<Files> files_;
  std::shared_ptr<System> system_;
  std::shared_ptr<Protector> protector_;
  std::shared_ptr<Autostart> autostart_;
  std::shared_ptr<UrlOpener> urls_;
  std::shared_ptr<HotKeys> hotkeys_;
  std::shared_ptr<KeyboardLayout> keyboard_;
  std::shared_ptr<KeyInjector> keys_;
  std::shared_ptr<Clipboard> clipboard_;
  std::shared_ptr<Foreground> foreground_;
  std::shared_ptr<Audio> audio_;
  std::shared_ptr<Volume> volume_;
  std::shared_ptr<Installer> installer_;
};

// The backend for WENDROVA_PLATFORM=linux, with the groups of WENDROVA_PLATFORM_SERVICES.
std::expected<std::shared_ptr<Backend>, std::string> linux_backend_from_environment();

// The groups of the console modes: no windows, tray or sound; the input only when they paste.
ServiceChoice console_services(ServiceChoice chosen, bool pastes);
// The console modes' backend, from the same variables.
std::expected<std::shared_ptr<Backend>, std::string> console_backend_from_environment(bool pastes);

}  // namespace wendrova::platform::linuxdesk
