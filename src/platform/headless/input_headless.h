// The headless clipboard, key injector and foreground window, with logs for tests.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/input.h"

namespace wendrova::platform::headless {

class HeadlessClipboard : public Clipboard {
 public:
  struct Entry {
    base::Instant at;
    std::string action;  // "set", "set-secret", "clear", "read"
    std::string text;
  };
  // Puts content that is not text (an image) on the clipboard, as another program would.
  void set_image();
  // Another program copies this text.
  void copy_from_user(const std::string& text);
  void fail_writes(bool fail);
  std::vector<Entry> log() const;
  std::optional<std::string> content() const;

  std::expected<std::string, std::string> text() override;
  std::expected<void, std::string> set_text(const std::string& text) override;
  std::expected<void, std::string> set_secret_text(const std::string& text) override;
  std::expected<void, std::string> clear() override;
  std::uint64_t sequence() override;

 private:
  std::expected<void, std::string> store(const std::string& text, const char* action);
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  bool image_ = false;
  bool fail_writes_ = false;
  std::uint64_t sequence_ = 1;
  std::vector<Entry> log_;
};

class HeadlessKeys : public KeyInjector {
 public:
  struct Entry {
    base::Instant at;
    std::string event;  // "down Control", "up Control", "tap v"
  };
  std::vector<Entry> log() const;
  // The user holds these modifiers (kMod* bits) as well.
  void set_user_modifiers(std::uint32_t modifiers);
  // The next key events fail.
  void fail(bool fail);
  // Called after every tap, e.g. to let a "program" react to Ctrl+C.
  void on_tap(std::function<void(char32_t, std::uint32_t modifiers)> reaction);

  std::expected<void, std::string> key_down(Key key) override;
  std::expected<void, std::string> key_up(Key key) override;
  std::expected<void, std::string> tap_char(char32_t character) override;
  std::uint32_t held_modifiers() override;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> log_;
  std::uint32_t user_modifiers_ = 0;
  std::uint32_t own_modifiers_ = 0;
  bool fail_ = false;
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

}  // namespace wendrova::platform::headless
