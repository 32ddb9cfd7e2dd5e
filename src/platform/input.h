// The clipboard, synthetic key strokes and the application in front.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace wendrova::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; fails when it holds no text (an image, say) or is busy.
  virtual std::expected<std::string, std::string> text() = 0;
  // Replaces whatever the clipboard holds by the text.
  virtual std::expected<void, std::string> set_text(const std::string& text) = 0;
  virtual std::expected<void, std::string> clear() = 0;
  // Moves on with every change of the clipboard's owner or content.
  virtual std::uint64_t sequence() = 0;
};

// Keys the program presses itself.
enum class Key { kControl, kEscape };

class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  virtual std::expected<void, std::string> key_down(Key key) = 0;
  virtual std::expected<void, std::string> key_up(Key key) = 0;
  // Presses and releases the key that produces this character in the current layout.
  virtual std::expected<void, std::string> tap_char(char32_t character) = 0;
  // Modifier bits (kModAlt, kModControl, kModShift, kModSuper of keyboard.h) held down now,
  // by the user or by this program.
  virtual std::uint32_t held_modifiers() = 0;
};

struct ForegroundWindow {
  std::uint32_t process_id = 0;
  std::optional<std::string> image_path;  // none when the process cannot be asked
  std::optional<std::string> title;
};

class Foreground {
 public:
  virtual ~Foreground() = default;
  // The window that has the keyboard focus; none when there is no window in front.
  virtual std::optional<ForegroundWindow> current() = 0;
};

}  // namespace wendrova::platform
