// The current keyboard layout and global hot keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace wendrova::platform {

class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  // The virtual-key code (US numbering: 'A' = 0x41, '0' = 0x30, VK_OEM_1 = 0xBA ...) that the
  // current layout produces at a scan code (set 1); 0 when there is none.
  virtual std::uint32_t key_at_scan(std::uint32_t scan_code) = 0;
  // The character the current layout gives a virtual key, as a 16-bit unit (a dead key gives
  // its character); 0 when there is none.
  virtual std::uint32_t char_of_key(std::uint32_t virtual_key) = 0;
};

// Modifier bits of a shortcut.
inline constexpr std::uint32_t kModAlt = 1;
inline constexpr std::uint32_t kModControl = 2;
inline constexpr std::uint32_t kModShift = 4;
inline constexpr std::uint32_t kModSuper = 8;

// A global shortcut: modifier bits and the key's code name ("Space", "KeyZ", "F8", "Escape").
struct Shortcut {
  std::uint32_t modifiers = 0;
  std::string code;
  bool operator==(const Shortcut&) const = default;
};

enum class KeyState { kPressed, kReleased };

// A press or release with, on a release, how long the key was down by the desktop's own time
// stamps of the two events: a busy program handles them late, but the stamps stay true. None
// where the desktop gives no stamps.
using HotKeyHandler =
    std::function<void(const Shortcut&, KeyState, std::optional<std::chrono::milliseconds> held)>;

class HotKeys {
 public:
  virtual ~HotKeys() = default;
  // One handler gets every registered shortcut, on the thread the backend delivers on.
  virtual void set_handler(std::function<void(const Shortcut&, KeyState)> handler) = 0;
  // The same with the time a key was held; a backend without time stamps gives none.
  virtual void set_timed_handler(HotKeyHandler handler) {
    set_handler([handler = std::move(handler)](const Shortcut& shortcut, KeyState state) {
      handler(shortcut, state, std::nullopt);
    });
  }
  // Fails with a text when the shortcut is taken or cannot be registered.
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) = 0;
  virtual bool is_registered(const Shortcut& shortcut) = 0;
};

}  // namespace wendrova::platform
