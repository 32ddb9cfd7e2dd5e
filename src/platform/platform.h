// platform: one backend per desktop behind small interfaces. May use base.
// The platform layer: one backend per operating system or desktop, chosen at start.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/audio.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/input.h"
#include "platform/installer.h"
#include "platform/keyboard.h"
#include "platform/system.h"
#include "platform/window.h"

namespace wendrova::platform {

// Every service a backend offers. A backend may hand out another backend's service (a Linux
// run with headless windows, say).
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  virtual Files& files() = 0;
  virtual System& system() = 0;
  virtual Protector& protector() = 0;
  virtual KeyboardLayout& keyboard() = 0;
  virtual HotKeys& hotkeys() = 0;
  virtual Windows& windows() = 0;
  virtual Tray& tray() = 0;
  virtual EventLoop& loop() = 0;
  virtual SingleInstance& single_instance() = 0;
  virtual Autostart& autostart() = 0;
  virtual UrlOpener& urls() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual KeyInjector& keys() = 0;
  virtual Foreground& foreground() = 0;
  virtual Audio& audio() = 0;
  virtual Volume& volume() = 0;
  virtual Installer& installer() = 0;
};

// The backend in use. Installing replaces the previous one (tests install a fresh headless
// backend each).
Backend& backend();
void set_backend(std::shared_ptr<Backend> backend);
bool has_backend();

inline Files& files() { return backend().files(); }
inline System& system() { return backend().system(); }
inline Protector& protector() { return backend().protector(); }
inline KeyboardLayout& keyboard() { return backend().keyboard(); }
inline HotKeys& hotkeys() { return backend().hotkeys(); }
inline Windows& windows() { return backend().windows(); }
inline Tray& tray() { return backend().tray(); }
inline EventLoop& loop() { return backend().loop(); }
inline SingleInstance& single_instance() { return backend().single_instance(); }
inline Autostart& autostart() { return backend().autostart(); }
inline UrlOpener& urls() { return backend().urls(); }
inline Dialogs& dialogs() { return backend().dialogs(); }
inline Clipboard& clipboard() { return backend().clipboard(); }
inline KeyInjector& keys() { return backend().keys(); }
inline Foreground& foreground() { return backend().foreground(); }
inline Audio& audio() { return backend().audio(); }
inline Volume& volume() { return backend().volume(); }
inline Installer& installer() { return backend().installer(); }

// Runs handler (on a thread of its own) when the process is asked to end (SIGTERM, SIGINT).
void on_quit_signal(std::function<void()> handler);

}  // namespace wendrova::platform
