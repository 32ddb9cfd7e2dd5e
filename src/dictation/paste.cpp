#include "dictation/paste.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>

#include "dictation/context.h"
#include "platform/platform.h"
#include "platform/terminals.h"

namespace wendrova::dictation {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kBeforeCtrlV{60};
constexpr milliseconds kBeforeRestore{400};
// After the paste keys, how long a window in front that has not read the text yet is waited
// for; a busy machine may take a second or more.
constexpr milliseconds kReadBound{5000};
constexpr milliseconds kReadPoll{10};
constexpr milliseconds kModifierWait{500};
constexpr milliseconds kModifierPoll{10};

using platform::Key;
using platform::PasteKeys;
using KeyResult = std::expected<void, std::string>;

bool other_modifiers_held(std::uint32_t allowed) {
  return (platform::keys().held_modifiers() & ~allowed) != 0;
}

// Waits, at most about 500 ms, until the user holds no modifier outside allowed.
bool wait_for_modifiers_released(std::uint32_t allowed) {
  auto& clock = base::default_clock();
  const auto deadline = base::deadline_after(clock.now(), kModifierWait);
  while (other_modifiers_held(allowed)) {
    if (clock.now() >= deadline) return false;
    sleep_on_clock(kModifierPoll);
  }
  return true;
}

// Presses the modifiers in order, taps the key and lets the modifiers go in reverse. When any
// step fails, every modifier is let go once more (results ignored), so none stays held.
bool send_stroke(std::initializer_list<Key> modifiers, std::uint32_t modifier_bits,
                 const std::function<KeyResult(platform::KeyInjector&)>& tap) {
  if (!wait_for_modifiers_released(modifier_bits)) return false;
  auto& keys = platform::keys();
  bool ok = true;
  for (Key key : modifiers)
    if (ok) ok = keys.key_down(key).has_value();
  if (ok) ok = tap(keys).has_value();
  for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it)
    if (ok) ok = keys.key_up(*it).has_value();
  if (!ok)
    for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) (void)keys.key_up(*it);
  return ok;
}

// The stroke the notice names where none is known to paste: the one most terminals take.
constexpr PasteKeys kLikelyTerminalStroke = PasteKeys::kCtrlShiftV;

// The paste stroke of the window in front: the backend's answer by the window, else, for a
// terminal known only by its program, that terminal's; none for a terminal where no stroke is
// known to paste (Ctrl+V there is a control character and the text would be lost).
std::optional<PasteKeys> front_paste_keys() {
  const PasteKeys by_window = platform::keys().paste_keys();
  if (by_window != PasteKeys::kCtrlV) return by_window;
  auto front = platform::foreground().current();
  if (!front || !front->image_path) return by_window;
  const platform::Terminal* terminal = platform::find_terminal(program_name(*front->image_path));
  if (terminal == nullptr) return by_window;
  return terminal->paste;
}

// Waits until the window in front has read the selection more often than before, at least the
// fixed 400 ms after the keys and at most kReadBound; false when it never did.
bool wait_for_read(platform::Selection which, std::optional<std::uint64_t> before) {
  auto& clock = base::default_clock();
  sleep_on_clock(kBeforeRestore);
  // Where the desktop cannot tell, the fixed wait is all there is.
  if (!before) return true;
  const auto deadline = base::deadline_after(clock.now(), kReadBound - kBeforeRestore);
  for (;;) {
    auto reads = platform::clipboard().reads_by_front(which);
    if (!reads || *reads > *before) return true;
    if (clock.now() >= deadline) return false;
    sleep_on_clock(kReadPoll);
  }
}

bool send_paste_keys(PasteKeys stroke) {
  switch (stroke) {
    case PasteKeys::kCtrlV:
      break;
    case PasteKeys::kCtrlShiftV:
      return send_stroke({Key::kControl, Key::kShift}, platform::kModControl | platform::kModShift,
                         [](platform::KeyInjector& keys) { return keys.tap_char(U'v'); });
    case PasteKeys::kShiftInsertPrimary:
      return send_stroke({Key::kShift}, platform::kModShift, [](platform::KeyInjector& keys) {
        if (auto down = keys.key_down(Key::kInsert); !down) return down;
        return keys.key_up(Key::kInsert);
      });
  }
  return send_ctrl_key('v');
}

}  // namespace

std::string paste_key_text(PasteKeys stroke) {
  switch (stroke) {
    case PasteKeys::kCtrlV:
      break;
    case PasteKeys::kCtrlShiftV:
      return "Strg+Umschalt+V";
    case PasteKeys::kShiftInsertPrimary:
      return "Umschalt+Einfg";
  }
  return kPasteKeyText;
}

std::string clipboard_notice(const std::string& what, PasteKeys stroke) {
  return what + " in der Zwischenablage, " + paste_key_text(stroke) + " fügt ein";
}

std::string clipboard_notice(const std::string& what) {
  return clipboard_notice(what, front_paste_keys().value_or(kLikelyTerminalStroke));
}

void sleep_on_clock(base::Duration d) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  base::default_clock().wait_for(cv, lock, d, [] { return false; });
}

std::expected<void, std::string> set_clipboard_text(const std::string& text) {
  if (!platform::clipboard().set_text(text)) {
    return std::unexpected(std::string(kClipboardUnreachable));
  }
  return {};
}

std::expected<PasteKeys, std::string> set_hand_paste_text(const std::string& text) {
  if (auto set = set_clipboard_text(text); !set) return std::unexpected(set.error());
  const PasteKeys stroke = front_paste_keys().value_or(kLikelyTerminalStroke);
  // Rather name Ctrl+V than a stroke that would paste the user's old selection.
  if (stroke == PasteKeys::kShiftInsertPrimary && !platform::clipboard().set_primary_text(text))
    return PasteKeys::kCtrlV;
  return stroke;
}

std::expected<PasteResult, std::string> paste_text(const std::string& text, bool restore) {
  auto& clipboard = platform::clipboard();
  // Where a paste stroke would not find our text, it is typed and the clipboard stays the
  // user's; held modifiers would turn the letters into shortcuts.
  auto& keys = platform::keys();
  if (keys.types_text()) {
    PasteResult result;
    const bool typed = wait_for_modifiers_released(0) && keys.type_text(text).has_value();
    if (typed && restore) return result;
    if (auto set = set_clipboard_text(text); !set) return std::unexpected(set.error());
    result.clipboard_only = !typed;
    return result;
  }
  // Every form the clipboard holds (an image, formatted text), not only its text.
  std::optional<platform::ClipboardContent> saved;
  if (auto current = clipboard.content(platform::Selection::kClipboard))
    saved = std::move(*current);

  if (auto set = set_clipboard_text(text); !set) return std::unexpected(set.error());

  // Terminals paste with keys of their own, some of them from PRIMARY, which then has to hold
  // the text as well.
  PasteResult result;
  const std::optional<PasteKeys> known = front_paste_keys();
  if (!known) {
    // A terminal without a stroke known to paste there: the text waits on the clipboard.
    result.clipboard_only = true;
    result.stroke = kLikelyTerminalStroke;
    return result;
  }
  const PasteKeys stroke = *known;
  result.stroke = stroke;
  const bool primary = stroke == PasteKeys::kShiftInsertPrimary;
  std::optional<platform::ClipboardContent> saved_primary;
  if (primary) {
    if (auto selected = clipboard.content(platform::Selection::kPrimary))
      saved_primary = std::move(*selected);
    // Without our text there the stroke would paste the user's selection.
    if (!clipboard.set_primary_text(text)) {
      result.clipboard_only = true;
      result.stroke = PasteKeys::kCtrlV;  // as for the hand paste: not the old selection
      return result;
    }
  }
  sleep_on_clock(kBeforeCtrlV);

  result.target = foreground_process();
  // The earlier content comes back only once the window in front has read the text: on a busy
  // machine it may ask long after the keys.
  const auto read_from = primary ? platform::Selection::kPrimary : platform::Selection::kClipboard;
  const auto reads_before = clipboard.reads_by_front(read_from);
  // A failed stroke leaves the text in both places, for the user to paste by hand.
  if (!send_paste_keys(stroke)) {
    result.clipboard_only = true;
    return result;
  }
  if (!wait_for_read(read_from, reads_before)) {
    // Nothing in front took the text: it stays where the user can paste it by hand.
    result.clipboard_only = true;
    return result;
  }

  if (restore && saved) {
    // Only our own text is replaced: whatever the user or the application put there since stays.
    auto now = clipboard.text();
    if (now && *now == text) (void)clipboard.set_content(platform::Selection::kClipboard, *saved);
  }
  if (restore && primary) {
    // The same for the selection; with nothing selected before, nothing stays selected.
    auto now = clipboard.primary_text();
    if (now && *now == text) {
      if (saved_primary) {
        (void)clipboard.set_content(platform::Selection::kPrimary, *saved_primary);
      } else {
        (void)clipboard.clear_primary();
      }
    }
  }
  return result;
}

bool wait_for_modifiers_released() { return wait_for_modifiers_released(platform::kModControl); }

bool send_ctrl_key(char letter) {
  return send_stroke({Key::kControl}, platform::kModControl, [letter](platform::KeyInjector& keys) {
    return keys.tap_char(static_cast<char32_t>(letter));
  });
}

bool send_copy_keys(platform::CopyKeys stroke) {
  switch (stroke) {
    case platform::CopyKeys::kCtrlC:
      return send_ctrl_key('c');
    case platform::CopyKeys::kCtrlShiftC:
      return send_stroke({Key::kControl, Key::kShift}, platform::kModControl | platform::kModShift,
                         [](platform::KeyInjector& keys) { return keys.tap_char(U'c'); });
    case platform::CopyKeys::kNone:
      break;
  }
  return false;
}

std::optional<std::uint32_t> foreground_process() {
  auto window = platform::foreground().current();
  if (!window || window->process_id == 0) return std::nullopt;
  return window->process_id;
}

bool is_own_window_in_front(std::optional<std::uint32_t> start_process) {
  const std::uint32_t own = platform::system().process_id();
  if (!start_process || *start_process == own) return false;
  auto front = foreground_process();
  return !front || *front == own;
}

}  // namespace wendrova::dictation
