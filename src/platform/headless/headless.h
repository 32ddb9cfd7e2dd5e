// The headless backend: an in-process desktop that tests script and read. It behaves like a
// real desktop wherever the program relies on it (a hidden window reports itself hidden, a
// taken shortcut cannot be registered, a failing rename fails).
#pragma once

#include <memory>
#include <string>

#include "platform/headless/audio_headless.h"
#include "platform/headless/desktop_headless.h"
#include "platform/headless/files_headless.h"
#include "platform/headless/input_headless.h"
#include "platform/headless/session_headless.h"
#include "platform/platform.h"

namespace wendrova::platform::headless {

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  std::string name() const override { return "headless"; }
  Files& files() override { return files_; }
  System& system() override { return system_; }
  Protector& protector() override { return protector_; }
  KeyboardLayout& keyboard() override { return keyboard_; }
  HotKeys& hotkeys() override { return hotkeys_; }
  Windows& windows() override { return windows_; }
  Tray& tray() override { return tray_; }
  EventLoop& loop() override { return loop_; }
  SingleInstance& single_instance() override { return *single_instance_; }
  Autostart& autostart() override { return autostart_; }
  UrlOpener& urls() override { return urls_; }
  Dialogs& dialogs() override { return dialogs_; }
  Clipboard& clipboard() override { return clipboard_; }
  KeyInjector& keys() override { return keys_; }
  Foreground& foreground() override { return foreground_; }
  Audio& audio() override { return audio_; }
  Volume& volume() override { return volume_; }
  Installer& installer() override { return installer_; }

  HeadlessFiles files_;
  HeadlessSystem system_;
  HeadlessProtector protector_;
  HeadlessKeyboard keyboard_;
  HeadlessHotKeys hotkeys_;
  HeadlessWindows windows_;
  HeadlessTray tray_;
  HeadlessLoop loop_;
  std::unique_ptr<SingleInstance> single_instance_;
  HeadlessAutostart autostart_;
  HeadlessUrls urls_;
  HeadlessDialogs dialogs_;
  HeadlessClipboard clipboard_;
  HeadlessKeys keys_;
  HeadlessForeground foreground_;
  HeadlessAudio audio_;
  HeadlessVolume volume_;
  HeadlessInstaller installer_;
};

// Creates a fresh headless backend, installs it and returns it.
HeadlessBackend& install();

}  // namespace wendrova::platform::headless
