// The desktop's side of the portals for the Wayland tests: a backend of our own for global
// shortcuts and remote desktop on a private session bus, behind Debian's real
// xdg-desktop-portal, which picks it by a .portal file and XDG_CURRENT_DESKTOP. The test plays
// the compositor: it fires the shortcut, grants or refuses the key strokes and reads the keys
// that arrive. GLib stays out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace wendrova::testing::desktop {

// The desktop name the .portal file is used in.
inline constexpr const char* kTestDesktop = "wendrovatest";

class TestPortal {
 public:
  // Owns the backend's name on the bus at address, writes the .portal file into dir/portals
  // and starts the frontend with XDG_DESKTOP_PORTAL_DIR and XDG_CURRENT_DESKTOP pointing at it.
  static std::expected<std::unique_ptr<TestPortal>, std::string> start(
      const std::string& bus_address, const std::filesystem::path& dir);
  ~TestPortal();
  TestPortal(const TestPortal&) = delete;
  TestPortal& operator=(const TestPortal&) = delete;

  struct Binding {
    std::string session;
    std::string id;
    std::string description;
    std::string preferred_trigger;
  };
  // Every shortcut bound so far, in the order the binds came.
  std::vector<Binding> bindings() const;
  // Behaves as Plasma 5.27 does: binds the shortcuts CreateSession brings, keeps their keys
  // for later sessions, and answers BindShortcuts at once with nothing bound while it opens its
  // settings window. What a later session gets as its key (none: the key is taken).
  void bind_at_create_session(bool plasma);
  void set_kept_trigger(const std::string& id, const std::string& trigger);
  // The settings windows BindShortcuts opened in Plasma's way.
  int settings_windows() const;
  // Fires a bound shortcut in the session that bound it last.
  void activate(const std::string& id);
  void deactivate(const std::string& id);

  // The user's answer to the next remote desktop starts.
  void refuse_keys(bool refuse);
  // Starts that asked the user (no restore data came with them), and starts in all.
  int consents() const;
  int starts() const;
  // The options of the last SelectDevices, as GVariant text ("{'types': <uint32 1>, ...}").
  std::string last_device_options() const;

  struct KeyEvent {
    std::uint32_t keysym;
    bool pressed;
  };
  std::vector<KeyEvent> keys() const;
  // Runs for every key that arrives, on the backend's thread, before the call returns.
  void on_key(std::function<void(const KeyEvent&)> hook);

  // The frontend's log (it runs with --verbose).
  std::string frontend_log() const;

  struct State;

 private:
  explicit TestPortal(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A stand-in for the frontend itself, for the keeping of the key consent, which Debian's
// frontend does not offer for remote desktop yet: org.freedesktop.portal.RemoteDesktop of version
// 2 with restore tokens, and no global shortcuts. It owns org.freedesktop.portal.Desktop on the
// bus and answers each request at once, as a user who allows it would.
// Debian's frontend alone, with a folder of portal files that names no backend: the portals
// are missing whatever backends the machine has installed, which the frontend would otherwise
// fall back to.
std::expected<std::unique_ptr<Process>, std::string> start_bare_frontend(
    const std::string& bus_address, const std::filesystem::path& dir);

class KeepingFrontend {
 public:
  static std::expected<std::unique_ptr<KeepingFrontend>, std::string> start(
      const std::string& bus_address);
  ~KeepingFrontend();
  KeepingFrontend(const KeepingFrontend&) = delete;
  KeepingFrontend& operator=(const KeepingFrontend&) = delete;

  // Starts that came without the token handed out last, so the user was asked.
  int consents() const;
  int starts() const;
  // The restore tokens the starts came with ("" for none), and the ones handed out.
  std::vector<std::string> tokens_received() const;
  std::vector<std::string> tokens_given() const;
  std::string last_device_options() const;

  struct State;

 private:
  explicit KeepingFrontend(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace wendrova::testing::desktop
