// The clipboard, synthetic key strokes and the application in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendrova::platform {

// The two selections of a desktop: the clipboard and, where there is one (X11), PRIMARY.
enum class Selection { kClipboard, kPrimary };

// One form of a selection's content: its type as the desktop names it ("image/png",
// "UTF8_STRING") and its bytes. data_type is the desktop's label of the bytes where that
// differs from the type (X11 answers TEXT with STRING, say); empty otherwise.
struct ClipboardFormat {
  std::string type;
  std::string data_type;
  std::string bytes;
  bool operator==(const ClipboardFormat&) const = default;
};
using ClipboardContent = std::vector<ClipboardFormat>;

// The type under which a backend without formats of its own keeps text.
inline constexpr const char* kPlainTextType = "text/plain;charset=utf-8";
// A content above this size in all keeps only its text forms.
inline constexpr std::size_t kMaxKeptContentBytes = std::size_t{64} << 20;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; fails when it holds no text (an image, say) or is busy.
  virtual std::expected<std::string, std::string> text() = 0;
  // Replaces whatever the clipboard holds by the text.
  virtual std::expected<void, std::string> set_text(const std::string& text) = 0;
  // The same for a secret: the desktop's clipboard history is asked to leave it out, where it
  // supports that.
  virtual std::expected<void, std::string> set_secret_text(const std::string& text) = 0;
  virtual std::expected<void, std::string> clear() = 0;
  // Moves on with every change of the clipboard's owner or content (not of PRIMARY).
  virtual std::uint64_t sequence() = 0;

  // The PRIMARY selection, where the desktop has one (X11): the text the user selected last,
  // which some terminals paste. Same contract as the clipboard's calls.
  virtual std::expected<std::string, std::string> primary_text() = 0;
  virtual std::expected<void, std::string> set_primary_text(const std::string& text) = 0;
  virtual std::expected<void, std::string> clear_primary() = 0;

  // Everything the selection holds, in every form it offers, to be given back with
  // set_content: an image, formatted text and its plain text alike. Forms beyond
  // kMaxKeptContentBytes in all may be left out, the text forms never. Fails as text() does.
  // Backends without forms of their own keep the text alone.
  virtual std::expected<ClipboardContent, std::string> content(Selection which) {
    auto text = which == Selection::kClipboard ? this->text() : primary_text();
    if (!text) return std::unexpected(text.error());
    return ClipboardContent{{kPlainTextType, "", std::move(*text)}};
  }
  // Puts such a content on the selection, replacing what it holds.
  virtual std::expected<void, std::string> set_content(Selection which,
                                                       const ClipboardContent& content) {
    for (const auto& format : content) {
      if (format.type != kPlainTextType) continue;
      return which == Selection::kClipboard ? set_text(format.bytes)
                                            : set_primary_text(format.bytes);
    }
    return which == Selection::kClipboard ? clear() : clear_primary();
  }
  // How often the program whose window is in front has read what this program put on the
  // selection last; none where the desktop cannot tell.
  virtual std::optional<std::uint64_t> reads_by_front(Selection which) {
    (void)which;
    return std::nullopt;
  }
  // Keeps what this program holds on the selections there after its process ended, where
  // they would end with it (X11). Call it right before the process ends.
  virtual void keep_after_exit() {}
};

// Keys the program presses itself.
enum class Key { kControl, kEscape, kShift, kInsert };

// The key stroke that pastes into a window: Ctrl+V for most, Ctrl+Shift+V for most terminals,
// Shift+Insert for the terminals that paste the PRIMARY selection with it (xterm, urxvt).
enum class PasteKeys { kCtrlV, kCtrlShiftV, kShiftInsertPrimary };

// The key stroke that copies the selection of a window: Ctrl+C for most, Ctrl+Shift+C for the
// terminals that paste with Ctrl+Shift+V, none for xterm and urxvt, which copy by selecting and
// would pass any Ctrl+C on as ^C.
enum class CopyKeys { kCtrlC, kCtrlShiftC, kNone };

// The strokes a window takes. In a terminal Ctrl+C interrupts and Ctrl+Z suspends the program
// running in it, and nothing undoes a paste.
struct WindowKeys {
  PasteKeys paste = PasteKeys::kCtrlV;
  CopyKeys copy = CopyKeys::kCtrlC;
  bool undo = true;  // Ctrl+Z undoes the last paste
};

// Every terminal of one paste stroke copies alike, so the paste stroke tells the rest.
constexpr WindowKeys window_keys_of(PasteKeys paste) {
  switch (paste) {
    case PasteKeys::kCtrlV:
      break;
    case PasteKeys::kCtrlShiftV:
      return {paste, CopyKeys::kCtrlShiftC, false};
    case PasteKeys::kShiftInsertPrimary:
      return {paste, CopyKeys::kNone, false};
  }
  return {};
}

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
  // The paste stroke of the window that has the keyboard focus now.
  virtual PasteKeys paste_keys() = 0;
  // All strokes of that window; a backend that cannot see the window sends none that harm.
  virtual WindowKeys window_keys() { return window_keys_of(paste_keys()); }
  // True where a text reaches the window in front only when typed key by key: the desktop
  // hands a clipboard this program sets to that window at no paste stroke.
  virtual bool types_text() { return false; }
  // Types the text into the window in front; fails, typing nothing, when a character has no
  // key in the current layout or keys cannot be sent.
  virtual std::expected<void, std::string> type_text(const std::string& text) {
    (void)text;
    return std::unexpected(std::string("Tippen geht hier nicht."));
  }
};

struct ForegroundWindow {
  std::uint32_t process_id = 0;
  std::optional<std::string> image_path;  // none when the process cannot be asked
  std::optional<std::string> title;       // read only when it was wanted
};

// Decides by the image path of the window's process whether its title is wanted.
using TitleWanted = std::function<bool(const std::string& image_path)>;

class Foreground {
 public:
  virtual ~Foreground() = default;
  // The window that has the keyboard focus; none when there is no window in front. Window
  // titles can name private things (a mail's subject, a file), so the title is read only when
  // wants_title asks for it, and never for a process whose image is unknown.
  virtual std::optional<ForegroundWindow> current(const TitleWanted& wants_title) = 0;
  std::optional<ForegroundWindow> current() { return current(TitleWanted{}); }
};

}  // namespace wendrova::platform
