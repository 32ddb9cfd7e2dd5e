// The headless clipboard, key injector and foreground window, with logs for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/input.h"
#include "platform/keyboard.h"

namespace wendrova::platform::headless {

class HeadlessClipboard : public Clipboard {
 public:
  struct Entry {
    base::Instant at;
    // "set", "set-secret", "clear", "read"; for PRIMARY "set-primary", "clear-primary",
    // "read-primary"
    std::string action;
    std::string text;
  };
  // Puts content that is not text (an image) on the clipboard, as another program would.
  void set_image();
  // Another program copies this text.
  void copy_from_user(const std::string& text);
  void fail_writes(bool fail);
  std::vector<Entry> log() const;
  using Clipboard::content;
  std::optional<std::string> content() const;
  // The user selects this text (PRIMARY), or none to select nothing.
  void select_from_user(std::optional<std::string> text);
  std::optional<std::string> primary_content() const;

  std::expected<std::string, std::string> text() override;
  std::expected<void, std::string> set_text(const std::string& text) override;
  std::expected<void, std::string> set_secret_text(const std::string& text) override;
  std::expected<void, std::string> clear() override;
  std::uint64_t sequence() override;
  std::expected<std::string, std::string> primary_text() override;
  std::expected<void, std::string> set_primary_text(const std::string& text) override;
  std::expected<void, std::string> clear_primary() override;

 private:
  std::expected<void, std::string> store(const std::string& text, const char* action);
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<std::string> primary_;
  bool image_ = false;
  bool fail_writes_ = false;
  std::uint64_t sequence_ = 1;
  std::vector<Entry> log_;
};

class HeadlessKeys : public KeyInjector {
 public:
  struct Entry {
    base::Instant at;
    std::string event;  // "down Control", "up Control", "tap v", "down Insert"
  };
  std::vector<Entry> log() const;
  // The user holds these modifiers (kMod* bits) as well.
  void set_user_modifiers(std::uint32_t modifiers);
  // The next key events fail.
  void fail(bool fail);
  // Key events fail once this many have gone out (counting the log), e.g. in the middle of a
  // stroke.
  void fail_after(std::size_t events);
  // Called after every tap, e.g. to let a "program" react to Ctrl+C.
  void on_tap(std::function<void(char32_t, std::uint32_t modifiers)> reaction);
  // The paste stroke the window in front wants; Ctrl+V unless a test sets another.
  void set_paste_keys(PasteKeys keys);
  // The desktop takes only typed text, as where no clipboard of ours reaches the window.
  void set_types_text(bool types);

  std::expected<void, std::string> key_down(Key key) override;
  std::expected<void, std::string> key_up(Key key) override;
  std::expected<void, std::string> tap_char(char32_t character) override;
  std::uint32_t held_modifiers() override;
  PasteKeys paste_keys() override;
  bool types_text() override;
  // Logs "type <text>"; fails as the other key events do.
  std::expected<void, std::string> type_text(const std::string& text) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> log_;
  PasteKeys paste_keys_ = PasteKeys::kCtrlV;
  std::uint32_t user_modifiers_ = 0;
  std::uint32_t own_modifiers_ = 0;
  bool types_text_ = false;
  bool fail_ = false;
  std::optional<std::size_t> fail_after_;
  bool failing() const { return fail_ || (fail_after_ && log_.size() >= *fail_after_); }
  std::function<void(char32_t, std::uint32_t)> on_tap_;
};

// The window in front as the test sets it, its title included; current() hands the title out
// only when it is wanted, as a real desktop reads it only then.
class HeadlessForeground : public Foreground {
 public:
  void set(std::optional<ForegroundWindow> window);
  using Foreground::current;
  std::optional<ForegroundWindow> current(const TitleWanted& wants_title) override;
  std::size_t titles_read() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ForegroundWindow> window_;
  std::size_t titles_read_ = 0;
};

class HeadlessKeyboard : public KeyboardLayout {
 public:
  enum class Layout { kUs, kGerman };
  void set_layout(Layout layout);
  std::uint32_t key_at_scan(std::uint32_t scan_code) override;
  std::uint32_t char_of_key(std::uint32_t virtual_key) override;

 private:
  std::mutex mutex_;
  Layout layout_ = Layout::kUs;
};

class HeadlessHotKeys : public HotKeys {
 public:
  // Another program holds this shortcut.
  void set_taken(const Shortcut& shortcut, bool taken);
  // Delivers a press or release of a registered shortcut on the calling thread; false when it
  // is not registered (a real desktop would not deliver it). at: when the key went down or up
  // by the sender's own steady clock, as a desktop stamps its key events; a release stamped
  // after a stamped press says how long the key was held, however late either is handled.
  bool press(const Shortcut& shortcut, std::optional<std::chrono::milliseconds> at = {});
  bool release(const Shortcut& shortcut, std::optional<std::chrono::milliseconds> at = {});
  // Every register and unregister, in order: "register control+alt+Space", ...
  std::vector<std::string> calls() const;
  std::vector<Shortcut> registered() const;

  void set_handler(std::function<void(const Shortcut&, KeyState)> handler) override;
  void set_timed_handler(HotKeyHandler handler) override;
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;
  bool is_registered(const Shortcut& shortcut) override;

 private:
  bool deliver(const Shortcut& shortcut, KeyState state,
               std::optional<std::chrono::milliseconds> at);
  mutable std::mutex mutex_;
  HotKeyHandler handler_;
  // The stamped presses of the keys that are down.
  std::vector<std::pair<Shortcut, std::chrono::milliseconds>> pressed_at_;
  std::vector<Shortcut> registered_;
  std::vector<Shortcut> taken_;
  std::vector<std::string> calls_;
};

// Text form of a shortcut for logs: "control+alt+Space".
std::string shortcut_text(const Shortcut& shortcut);

}  // namespace wendrova::platform::headless
