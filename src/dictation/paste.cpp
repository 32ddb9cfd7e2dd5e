#include "dictation/paste.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/platform.h"

namespace wendrova::dictation {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kBeforeCtrlV{60};
constexpr milliseconds kBeforeRestore{400};
constexpr milliseconds kModifierWait{500};
constexpr milliseconds kModifierPoll{10};

bool other_modifiers_held() {
  return (platform::keys().held_modifiers() & ~platform::kModControl) != 0;
}

}  // namespace

std::string clipboard_notice(const std::string& what) {
  return what + " in der Zwischenablage, " + kPasteKeyText + " fügt ein";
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

std::expected<PasteResult, std::string> paste_text(const std::string& text, bool restore) {
  auto& clipboard = platform::clipboard();
  std::optional<std::string> saved;
  if (auto current = clipboard.text()) saved = std::move(*current);

  if (auto set = set_clipboard_text(text); !set) return std::unexpected(set.error());
  sleep_on_clock(kBeforeCtrlV);

  PasteResult result;
  result.target = foreground_process();
  if (!send_ctrl_key('v')) {
    result.clipboard_only = true;
    return result;
  }
  sleep_on_clock(kBeforeRestore);

  if (restore && saved) {
    // Only our own text is replaced: whatever the user or the application put there since stays.
    auto now = clipboard.text();
    if (now && *now == text) (void)clipboard.set_text(*saved);
  }
  return result;
}

bool wait_for_modifiers_released() {
  auto& clock = base::default_clock();
  const auto deadline = base::deadline_after(clock.now(), kModifierWait);
  while (other_modifiers_held()) {
    if (clock.now() >= deadline) return false;
    sleep_on_clock(kModifierPoll);
  }
  return true;
}

bool send_ctrl_key(char letter) {
  if (!wait_for_modifiers_released()) return false;
  auto& keys = platform::keys();
  bool ok = keys.key_down(platform::Key::kControl).has_value();
  if (ok) ok = keys.tap_char(static_cast<char32_t>(letter)).has_value();
  if (ok) ok = keys.key_up(platform::Key::kControl).has_value();
  // Never leave Control held down for the user.
  if (!ok) (void)keys.key_up(platform::Key::kControl);
  return ok;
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
