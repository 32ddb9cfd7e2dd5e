#include "platform/headless/input_headless.h"

#include "base/utf8.h"
#include "platform/keyboard.h"

namespace wendrova::platform::headless {

void HeadlessClipboard::set_image() {
  std::lock_guard lock(mutex_);
  text_.reset();
  image_ = true;
  ++sequence_;
}

void HeadlessClipboard::copy_from_user(const std::string& text) {
  std::lock_guard lock(mutex_);
  text_ = text;
  image_ = false;
  ++sequence_;
}

void HeadlessClipboard::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

std::vector<HeadlessClipboard::Entry> HeadlessClipboard::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::optional<std::string> HeadlessClipboard::content() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::expected<std::string, std::string> HeadlessClipboard::text() {
  std::lock_guard lock(mutex_);
  log_.push_back({base::default_clock().now(), "read", text_.value_or("")});
  if (!text_) return std::unexpected(std::string(image_ ? "no text on the clipboard" : "empty"));
  return *text_;
}

std::expected<void, std::string> HeadlessClipboard::set_text(const std::string& text) {
  return store(text, "set");
}

std::expected<void, std::string> HeadlessClipboard::set_secret_text(const std::string& text) {
  return store(text, "set-secret");
}

std::expected<void, std::string> HeadlessClipboard::store(const std::string& text,
                                                          const char* action) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return std::unexpected(std::string("clipboard is busy"));
  text_ = text;
  image_ = false;
  ++sequence_;
  log_.push_back({base::default_clock().now(), action, text});
  return {};
}

std::expected<void, std::string> HeadlessClipboard::clear() {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return std::unexpected(std::string("clipboard is busy"));
  text_.reset();
  image_ = false;
  ++sequence_;
  log_.push_back({base::default_clock().now(), "clear", ""});
  return {};
}

std::uint64_t HeadlessClipboard::sequence() {
  std::lock_guard lock(mutex_);
  return sequence_;
}

std::vector<HeadlessKeys::Entry> HeadlessKeys::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void HeadlessKeys::set_user_modifiers(std::uint32_t modifiers) {
  std::lock_guard lock(mutex_);
  user_modifiers_ = modifiers;
}

void HeadlessKeys::fail(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

void HeadlessKeys::on_tap(std::function<void(char32_t, std::uint32_t)> reaction) {
  std::lock_guard lock(mutex_);
  on_tap_ = std::move(reaction);
}

namespace {
const char* key_name(Key key) { return key == Key::kControl ? "Control" : "Escape"; }
}  // namespace

std::expected<void, std::string> HeadlessKeys::key_down(Key key) {
  std::lock_guard lock(mutex_);
  if (fail_) return std::unexpected(std::string("key injection refused"));
  if (key == Key::kControl) own_modifiers_ |= kModControl;
  log_.push_back({base::default_clock().now(), std::string("down ") + key_name(key)});
  return {};
}

std::expected<void, std::string> HeadlessKeys::key_up(Key key) {
  std::lock_guard lock(mutex_);
  if (key == Key::kControl) own_modifiers_ &= ~kModControl;
  if (fail_) return std::unexpected(std::string("key injection refused"));
  log_.push_back({base::default_clock().now(), std::string("up ") + key_name(key)});
  return {};
}

std::expected<void, std::string> HeadlessKeys::tap_char(char32_t character) {
  std::function<void(char32_t, std::uint32_t)> reaction;
  std::uint32_t modifiers;
  {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(std::string("key injection refused"));
    log_.push_back(
        {base::default_clock().now(), "tap " + base::encode_utf8(std::u32string(1, character))});
    reaction = on_tap_;
    modifiers = user_modifiers_ | own_modifiers_;
  }
  if (reaction) reaction(character, modifiers);
  return {};
}

std::uint32_t HeadlessKeys::held_modifiers() {
  std::lock_guard lock(mutex_);
  return user_modifiers_ | own_modifiers_;
}

void HeadlessForeground::set(std::optional<ForegroundWindow> window) {
  std::lock_guard lock(mutex_);
  window_ = std::move(window);
}

std::optional<ForegroundWindow> HeadlessForeground::current(const TitleWanted& wants_title) {
  std::lock_guard lock(mutex_);
  if (!window_) return std::nullopt;
  ForegroundWindow out = *window_;
  out.title.reset();
  if (wants_title && out.image_path && wants_title(*out.image_path)) {
    out.title = window_->title;
    ++titles_read_;
  }
  return out;
}

std::size_t HeadlessForeground::titles_read() const {
  std::lock_guard lock(mutex_);
  return titles_read_;
}

}  // namespace wendrova::platform::headless
