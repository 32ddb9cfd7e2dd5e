// Real key events on mutter (GNOME Shell) through its remote desktop service on the session
// bus, as a user's keyboard gives them: the compositor routes them by its own focus. A session
// adds a keyboard to the seat; the first key after a new keyboard appears may be eaten while
// the clients take its key map, so callers start with a harmless one.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace wendrova::testing::desktop {

class MutterInput {
 public:
  // Starts a remote desktop session of the compositor on the bus at address.
  static std::expected<std::unique_ptr<MutterInput>, std::string> open(const std::string& address);
  ~MutterInput();
  MutterInput(const MutterInput&) = delete;
  MutterInput& operator=(const MutterInput&) = delete;

  // Linux input key codes (KEY_LEFTCTRL 29, KEY_LEFTALT 56, KEY_SPACE 57).
  bool key(std::uint32_t code, bool pressed);
  // Presses and lets go of the key of a keysym in the current layout.
  bool tap_keysym(std::uint32_t keysym);

 private:
  MutterInput(GDBusConnection* connection, std::string session);
  bool call(const char* method, GVariant* parameters);
  GDBusConnection* connection_;
  std::string session_;
};

}  // namespace wendrova::testing::desktop
