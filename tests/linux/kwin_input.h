// Real key and pointer events on KWin through its fake-input protocol, as a user's keyboard
// gives them: the compositor routes them by its own focus, to native and XWayland windows alike.
// KWin lets a client use it only with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 in its environment.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace wendrova::testing::desktop {

class KWinInput {
 public:
  // Connects to the compositor named by XDG_RUNTIME_DIR and socket.
  static std::expected<std::unique_ptr<KWinInput>, std::string> open(const std::string& runtime_dir,
                                                                     const std::string& socket);
  ~KWinInput();
  KWinInput(const KWinInput&) = delete;
  KWinInput& operator=(const KWinInput&) = delete;

  // Linux input key codes (KEY_LEFTCTRL 29, KEY_LEFTALT 56, KEY_SPACE 57).
  bool key(std::uint32_t code, bool pressed);
  // A left click at a point of the screen.
  bool click(double x, double y);

  struct Connection;

 private:
  explicit KWinInput(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace wendrova::testing::desktop
