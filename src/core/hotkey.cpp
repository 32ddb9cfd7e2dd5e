// Registration and pausing of the dictation hot key.
#include "core/hotkey.h"

#include <mutex>

#include "core/core.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "shell/shortcut.h"

namespace wendrova::core {
namespace {

// Guards only g_problem, so the text can be read and set without Core's main lock.
std::mutex g_problem_mutex;
std::optional<std::string> g_problem;

}  // namespace

std::optional<std::string> hotkey_problem() {
  std::lock_guard lock(g_problem_mutex);
  return g_problem;
}

void set_hotkey_problem(std::optional<std::string> text) {
  std::lock_guard lock(g_problem_mutex);
  g_problem = std::move(text);
}

// The text is parsed before anything is touched, so an unreadable one leaves the current key
// registered.
std::expected<void, std::string> register_hotkey(shell::AppHandle& app, const std::string& text) {
  auto parsed = shell::parse_shortcut(text);
  if (!parsed) return std::unexpected(std::string("Dieses Tastenkürzel kennt Wendrova nicht."));
  auto& core = app.state<Core>();
  std::optional<RegisteredHotkey> previous;
  {
    auto state = core.state.lock();
    // Takes the key out of the state while it is being exchanged: a pause_hotkey call arriving
    // meanwhile finds none and leaves the desktop's registrations alone.
    previous = std::exchange(state->hotkey, std::nullopt);
  }
  auto& hotkeys = platform::hotkeys();
  if (previous) (void)hotkeys.unregister_shortcut(previous->shortcut);
  if (!hotkeys.register_shortcut(*parsed)) {
    std::string message =
        hotkey_label(text) + " benutzt schon ein anderes Programm. Bitte ein anderes wählen.";
    if (previous) {
      (void)hotkeys.register_shortcut(previous->shortcut);
      core.state.lock()->hotkey = previous;
    }
    return std::unexpected(message);
  }
  core.state.lock()->hotkey = RegisteredHotkey{*parsed};
  set_hotkey_problem(std::nullopt);
  // The tray lock is gone at the end of this statement, so the platform call below runs without
  // it. Until the tray exists there is no item to rename.
  bool have_tray = core.tray.lock()->has_value();
  if (have_tray) (void)platform::tray().set_item_text("hotkey", "Diktieren: " + hotkey_label(text));
  return {};
}

void pause_hotkey(shell::AppHandle& app, bool pause) {
  auto& core = app.state<Core>();
  bool was_paused;
  std::optional<RegisteredHotkey> key;
  {
    auto state = core.state.lock();
    // Comparing with the old flag makes repeated calls harmless: a second pause finds true already
    // and unregisters nothing. The flag changes even when no key is registered.
    was_paused = std::exchange(state->hotkey_paused, pause);
    key = state->hotkey;
  }
  if (!key) return;
  if (pause && !was_paused) (void)platform::hotkeys().unregister_shortcut(key->shortcut);
  if (!pause && was_paused) (void)platform::hotkeys().register_shortcut(key->shortcut);
}

std::optional<platform::Shortcut> second_hotkey(const platform::Shortcut& dictation_hotkey) {
  // Control+Alt+Space becomes Control+Alt+Shift+Space, and Shift+Alt+D becomes
  // Control+Shift+Alt+D.
  platform::Shortcut second = dictation_hotkey;
  if (second.modifiers & platform::kModShift) {
    second.modifiers |= platform::kModControl;
  } else {
    second.modifiers |= platform::kModShift;
  }
  // With Shift and Control already there nothing new is added; the dictation hot key itself
  // must not be taken over by the offer.
  if (second == dictation_hotkey) return std::nullopt;
  return second;
}

void release_original_hotkey(shell::AppHandle& app, std::uint64_t serial) {
  std::optional<platform::Shortcut> registered;
  {
    auto state = app.state<Core>().state.lock();
    // A late call for an earlier dictation carries another serial and must leave the newer offer
    // alone.
    if (!state->original_offer || state->original_offer->serial != serial) return;
    // Copied out before reset destroys the offer, so the desktop can be asked after the lock is
    // released.
    registered = state->original_offer->hotkey;
    state->original_offer.reset();
  }
  if (registered) (void)platform::hotkeys().unregister_shortcut(*registered);
}

}  // namespace wendrova::core
