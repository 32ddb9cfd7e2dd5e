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

void HeadlessClipboard::select_from_user(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  primary_ = std::move(text);
}

std::optional<std::string> HeadlessClipboard::primary_content() const {
  std::lock_guard lock(mutex_);
  return primary_;
}

std::expected<std::string, std::string> HeadlessClipboard::primary_text() {
  std::lock_guard lock(mutex_);
  log_.push_back({base::default_clock().now(), "read-primary", primary_.value_or("")});
  if (!primary_) return std::unexpected(std::string("nothing selected"));
  return *primary_;
}

std::expected<void, std::string> HeadlessClipboard::set_primary_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return std::unexpected(std::string("clipboard is busy"));
  primary_ = text;
  log_.push_back({base::default_clock().now(), "set-primary", text});
  return {};
}

std::expected<void, std::string> HeadlessClipboard::clear_primary() {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return std::unexpected(std::string("clipboard is busy"));
  primary_.reset();
  log_.push_back({base::default_clock().now(), "clear-primary", ""});
  return {};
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

void HeadlessKeys::fail_after(std::size_t events) {
  std::lock_guard lock(mutex_);
  fail_after_ = events;
}

void HeadlessKeys::on_tap(std::function<void(char32_t, std::uint32_t)> reaction) {
  std::lock_guard lock(mutex_);
  on_tap_ = std::move(reaction);
}

void HeadlessKeys::set_paste_keys(PasteKeys keys) {
  std::lock_guard lock(mutex_);
  paste_keys_ = keys;
}

PasteKeys HeadlessKeys::paste_keys() {
  std::lock_guard lock(mutex_);
  return paste_keys_;
}

namespace {

const char* key_name(Key key) {
  switch (key) {
    case Key::kControl:
      return "Control";
    case Key::kEscape:
      return "Escape";
    case Key::kShift:
      return "Shift";
    case Key::kInsert:
      return "Insert";
  }
  return "?";
}

std::uint32_t modifier_of(Key key) {
  if (key == Key::kControl) return kModControl;
  if (key == Key::kShift) return kModShift;
  return 0;
}

}  // namespace

std::expected<void, std::string> HeadlessKeys::key_down(Key key) {
  std::lock_guard lock(mutex_);
  if (failing()) return std::unexpected(std::string("key injection refused"));
  own_modifiers_ |= modifier_of(key);
  log_.push_back({base::default_clock().now(), std::string("down ") + key_name(key)});
  return {};
}

std::expected<void, std::string> HeadlessKeys::key_up(Key key) {
  std::lock_guard lock(mutex_);
  own_modifiers_ &= ~modifier_of(key);
  if (failing()) return std::unexpected(std::string("key injection refused"));
  log_.push_back({base::default_clock().now(), std::string("up ") + key_name(key)});
  return {};
}

std::expected<void, std::string> HeadlessKeys::tap_char(char32_t character) {
  std::function<void(char32_t, std::uint32_t)> reaction;
  std::uint32_t modifiers;
  {
    std::lock_guard lock(mutex_);
    if (failing()) return std::unexpected(std::string("key injection refused"));
    log_.push_back(
        {base::default_clock().now(), "tap " + base::encode_utf8(std::u32string(1, character))});
    reaction = on_tap_;
    modifiers = user_modifiers_ | own_modifiers_;
  }
  if (reaction) reaction(character, modifiers);
  return {};
}

void HeadlessKeys::set_types_text(bool types) {
  std::lock_guard lock(mutex_);
  types_text_ = types;
}

bool HeadlessKeys::types_text() {
  std::lock_guard lock(mutex_);
  return types_text_;
}

std::expected<void, std::string> HeadlessKeys::type_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (failing()) return std::unexpected(std::string("key injection refused"));
  log_.push_back({base::default_clock().now(), "type " + text});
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
