/*
 * Simulates the clipboard, key injection, foreground window, key layout and global shortcuts in
 * memory, so that a test can play the user and read what the program did. Each class guards its
 * state with its own mutex; test calls script content, failures or reactions there, and the
 * overriding methods answer from it. Clipboard, key and shortcut calls also leave a log. Reactions
 * to taps and shortcuts are copied under the lock and called after its release, so they may call
 * back into the same object, whereas the title predicate of HeadlessForeground runs under the
 * lock.
 */
#include "platform/headless/input_headless.h"

#include "base/utf8.h"
#include "platform/keyboard.h"

namespace wendrova::platform::headless {

// An image has no text, so content() is then empty and text() fails with its own message. The
// sequence still advances, because the clipboard has changed.
void HeadlessClipboard::set_image() {
  std::lock_guard lock(mutex_);
  text_.reset();
  image_ = true;
  ++sequence_;
}

// Bypasses fail_writes_ and the log, which concern the program's own calls. The program can notice
// the foreign copy by the higher sequence.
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

// A read is logged even when it fails, then with an empty text, and it leaves the sequence alone.
// image_ only decides which error a clipboard without text gives.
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

// Both kinds of set end here and differ only in the logged action. While fail_writes_ is set it
// returns before anything changes, so the old text, the sequence and the log stay as they were.
// Otherwise the sequence rises even when the text is the same: from its start at 1, setting "a"
// twice leads to 3.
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

// Clearing an empty clipboard still counts as a change and is logged; a refused clear keeps the
// content and leaves no entry.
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

// PRIMARY is kept apart from the clipboard: its methods touch neither text_ nor sequence_, so a
// new selection cannot be seen through sequence(). Like copy_from_user, this bypasses fail_writes_
// and the log.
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

// fail_writes_ governs both selections, so the one switch makes setting and clearing PRIMARY fail
// as well.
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

// Stays in force until it is called with false. That does not lift a limit set by fail_after,
// since failing() checks both.
void HeadlessKeys::fail(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

// The limit is compared with the whole log, not with the events from now on. With 3 entries
// logged, fail_after(4) lets one more event out and refuses the next, while fail_after(3) refuses
// at once. Refused events are not logged, so the count stays at the limit and later events fail
// too, until a higher limit is set.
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

// Keys that are no modifiers give 0, which leaves own_modifiers_ unchanged both when key_down adds
// it and when key_up masks it out.
std::uint32_t modifier_of(Key key) {
  if (key == Key::kControl) return kModControl;
  if (key == Key::kShift) return kModShift;
  return 0;
}

}  // namespace

std::expected<void, std::string> HeadlessKeys::key_down(Key key) {
  std::lock_guard lock(mutex_);
  // failing() reads the size of the log, so it has to be called with mutex_ held. Returning here
  // keeps a refused press out of own_modifiers_.
  if (failing()) return std::unexpected(std::string("key injection refused"));
  own_modifiers_ |= modifier_of(key);
  log_.push_back({base::default_clock().now(), std::string("down ") + key_name(key)});
  return {};
}

std::expected<void, std::string> HeadlessKeys::key_up(Key key) {
  std::lock_guard lock(mutex_);
  // Cleared before the failure check, so even a refused release takes the modifier out of
  // held_modifiers(); only the log entry is missing then.
  own_modifiers_ &= ~modifier_of(key);
  if (failing()) return std::unexpected(std::string("key injection refused"));
  log_.push_back({base::default_clock().now(), std::string("up ") + key_name(key)});
  return {};
}

// A refused tap neither logs nor triggers the reaction. Otherwise the reaction gets the modifiers
// as they were at the tap: after key_down(Key::kControl), tapping 'c' calls it with 'c' and
// kModControl, plus whatever the user holds.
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
  // Called without the lock, because mutex_ is not recursive and a reaction that reads log() or
  // taps again would otherwise lock it twice.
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

// The two sources are kept apart so that releasing an injected key does not lift the user's
// finger: if the user holds Shift, it is still reported after key_up(Key::kShift).
std::uint32_t HeadlessKeys::held_modifiers() {
  std::lock_guard lock(mutex_);
  return user_modifiers_ | own_modifiers_;
}

void HeadlessForeground::set(std::optional<ForegroundWindow> window) {
  std::lock_guard lock(mutex_);
  window_ = std::move(window);
}

// Works on a copy whose title is removed first, so the title comes out only if there is a
// predicate, the window has an image path and the predicate accepts that path. The predicate runs
// with mutex_ held and must not call back into this object.
std::optional<ForegroundWindow> HeadlessForeground::current(const TitleWanted& wants_title) {
  std::lock_guard lock(mutex_);
  if (!window_) return std::nullopt;
  ForegroundWindow out = *window_;
  out.title.reset();
  if (wants_title && out.image_path && wants_title(*out.image_path)) {
    out.title = window_->title;
    // Counts the times a title was asked for and granted, even if the window set by the test has
    // none.
    ++titles_read_;
  }
  return out;
}

std::size_t HeadlessForeground::titles_read() const {
  std::lock_guard lock(mutex_);
  return titles_read_;
}

// ---------------------------------------------------------------- keyboard

namespace {
// One physical key, found by its scan code, with its virtual key and character on each layout.
// Both layouts share the row because only the scan code stays the same: 0x15 is Y on the US layout
// and Z on the German one.
struct LayoutKey {
  std::uint32_t scan;
  std::uint32_t us_vk;
  std::uint32_t us_char;
  std::uint32_t de_vk;
  std::uint32_t de_char;
};
// The main block's letter, digit and punctuation keys on a US and a German (QWERTZ) layout.
constexpr LayoutKey kKeys[] = {
    {0x1E, 0x41, 'A', 0x41, 'A'},           {0x30, 0x42, 'B', 0x42, 'B'},
    {0x2E, 0x43, 'C', 0x43, 'C'},           {0x20, 0x44, 'D', 0x44, 'D'},
    {0x12, 0x45, 'E', 0x45, 'E'},           {0x21, 0x46, 'F', 0x46, 'F'},
    {0x22, 0x47, 'G', 0x47, 'G'},           {0x23, 0x48, 'H', 0x48, 'H'},
    {0x17, 0x49, 'I', 0x49, 'I'},           {0x24, 0x4A, 'J', 0x4A, 'J'},
    {0x25, 0x4B, 'K', 0x4B, 'K'},           {0x26, 0x4C, 'L', 0x4C, 'L'},
    {0x32, 0x4D, 'M', 0x4D, 'M'},           {0x31, 0x4E, 'N', 0x4E, 'N'},
    {0x18, 0x4F, 'O', 0x4F, 'O'},           {0x19, 0x50, 'P', 0x50, 'P'},
    {0x10, 0x51, 'Q', 0x51, 'Q'},           {0x13, 0x52, 'R', 0x52, 'R'},
    {0x1F, 0x53, 'S', 0x53, 'S'},           {0x14, 0x54, 'T', 0x54, 'T'},
    {0x16, 0x55, 'U', 0x55, 'U'},           {0x2F, 0x56, 'V', 0x56, 'V'},
    {0x11, 0x57, 'W', 0x57, 'W'},           {0x2D, 0x58, 'X', 0x58, 'X'},
    {0x15, 0x59, 'Y', 0x5A, 'Z'},           {0x2C, 0x5A, 'Z', 0x59, 'Y'},
    {0x02, 0x31, '1', 0x31, '1'},           {0x03, 0x32, '2', 0x32, '2'},
    {0x04, 0x33, '3', 0x33, '3'},           {0x05, 0x34, '4', 0x34, '4'},
    {0x06, 0x35, '5', 0x35, '5'},           {0x07, 0x36, '6', 0x36, '6'},
    {0x08, 0x37, '7', 0x37, '7'},           {0x09, 0x38, '8', 0x38, '8'},
    {0x0A, 0x39, '9', 0x39, '9'},           {0x0B, 0x30, '0', 0x30, '0'},
    {0x0C, 0xBD, '-', 0xDB, 0xDF /* ß */},  {0x0D, 0xBB, '=', 0xDD, 0xB4 /* ´, a dead key */},
    {0x1A, 0xDB, '[', 0xBA, 0xFC /* ü */},  {0x1B, 0xDD, ']', 0xBB, '+'},
    {0x2B, 0xDC, '\\', 0xBF, '#'},          {0x27, 0xBA, ';', 0xC0, 0xF6 /* ö */},
    {0x28, 0xDE, '\'', 0xDE, 0xE4 /* ä */}, {0x33, 0xBC, ',', 0xBC, ','},
    {0x34, 0xBE, '.', 0xBE, '.'},           {0x35, 0xBF, '/', 0xBD, '-'},
    {0x29, 0xC0, '`', 0xDC, '^'},
};
}  // namespace

void HeadlessKeyboard::set_layout(Layout layout) {
  std::lock_guard lock(mutex_);
  layout_ = layout;
}

// Gives 0 for a scan code that is not in the table. Scan code 0x0C gives 0xBD on the US layout and
// 0xDB on the German one.
std::uint32_t HeadlessKeyboard::key_at_scan(std::uint32_t scan_code) {
  std::lock_guard lock(mutex_);
  for (const auto& key : kKeys) {
    if (key.scan == scan_code) return layout_ == Layout::kUs ? key.us_vk : key.de_vk;
  }
  return 0;
}

// Only the column of the current layout is searched, as the same virtual key can mean different
// characters: 0xBA is ';' on the US layout and 0xFC on the German one. 0 means that the key is not
// in the table.
std::uint32_t HeadlessKeyboard::char_of_key(std::uint32_t virtual_key) {
  std::lock_guard lock(mutex_);
  for (const auto& key : kKeys) {
    if (layout_ == Layout::kUs && key.us_vk == virtual_key) return key.us_char;
    if (layout_ == Layout::kGerman && key.de_vk == virtual_key) return key.de_char;
  }
  return 0;
}

// ---------------------------------------------------------------- hot keys

std::string shortcut_text(const Shortcut& shortcut) {
  // The modifiers come in a fixed order, so equal shortcuts give equal log lines: kModSuper and
  // kModShift with the code "Space" give "shift+super+Space".
  std::string out;
  if (shortcut.modifiers & kModShift) out += "shift+";
  if (shortcut.modifiers & kModControl) out += "control+";
  if (shortcut.modifiers & kModAlt) out += "alt+";
  if (shortcut.modifiers & kModSuper) out += "super+";
  return out + shortcut.code;
}

void HeadlessHotKeys::set_taken(const Shortcut& shortcut, bool taken) {
  std::lock_guard lock(mutex_);
  // Erasing first keeps at most one entry, so a single call with false frees the shortcut however
  // often it was set as taken. A registration that already exists is not touched.
  std::erase(taken_, shortcut);
  if (taken) taken_.push_back(shortcut);
}

bool HeadlessHotKeys::press(const Shortcut& shortcut, std::optional<std::chrono::milliseconds> at) {
  return deliver(shortcut, KeyState::kPressed, at);
}

bool HeadlessHotKeys::release(const Shortcut& shortcut,
                              std::optional<std::chrono::milliseconds> at) {
  return deliver(shortcut, KeyState::kReleased, at);
}

// Presses and releases both pass through here. A stamped press is remembered until the release,
// which turns the two stamps into the held time: pressed at 1000 ms, repeated at 1030 and released
// at 1250 gives 250 ms. Without a stamp on either side held stays empty, but the handler is still
// called, also for repeated presses.
bool HeadlessHotKeys::deliver(const Shortcut& shortcut, KeyState state,
                              std::optional<std::chrono::milliseconds> at) {
  HotKeyHandler handler;
  std::optional<std::chrono::milliseconds> held;
  {
    std::lock_guard lock(mutex_);
    if (std::find(registered_.begin(), registered_.end(), shortcut) == registered_.end())
      return false;
    handler = handler_;
    auto down = std::find_if(pressed_at_.begin(), pressed_at_.end(),
                             [&](const auto& entry) { return entry.first == shortcut; });
    if (state == KeyState::kPressed) {
      // Only the first press of a held key counts, as with a desktop's auto-repeat.
      if (at && down == pressed_at_.end()) pressed_at_.emplace_back(shortcut, *at);
    } else if (down != pressed_at_.end()) {
      // A release stamped before its press gives no held time instead of a negative one; the press
      // is forgotten either way.
      if (at && *at >= down->second) held = *at - down->second;
      pressed_at_.erase(down);
    }
  }
  // The lock is released by now, so the handler can register or unregister shortcuts itself.
  if (handler) handler(shortcut, state, held);
  return true;
}

std::vector<std::string> HeadlessHotKeys::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Shortcut> HeadlessHotKeys::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

void HeadlessHotKeys::set_handler(std::function<void(const Shortcut&, KeyState)> handler) {
  // Both setters fill the same handler_, so the later call replaces the earlier one. The wrapper
  // drops the held time and is itself never empty, which is why the check for an empty handler
  // sits inside it.
  set_timed_handler([handler = std::move(handler)](const Shortcut& shortcut, KeyState state,
                                                   std::optional<std::chrono::milliseconds>) {
    if (handler) handler(shortcut, state);
  });
}

void HeadlessHotKeys::set_timed_handler(HotKeyHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::expected<void, std::string> HeadlessHotKeys::register_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  // Logged before the checks, so calls() also shows attempts that were refused. A shortcut already
  // registered here is refused just like one held by another program.
  calls_.push_back("register " + shortcut_text(shortcut));
  if (std::find(taken_.begin(), taken_.end(), shortcut) != taken_.end())
    return std::unexpected("HotKey already registered: " + shortcut_text(shortcut));
  if (std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end())
    return std::unexpected("HotKey already registered: " + shortcut_text(shortcut));
  registered_.push_back(shortcut);
  return {};
}

std::expected<void, std::string> HeadlessHotKeys::unregister_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  calls_.push_back("unregister " + shortcut_text(shortcut));
  auto it = std::find(registered_.begin(), registered_.end(), shortcut);
  if (it == registered_.end()) return std::unexpected("HotKey not registered");
  registered_.erase(it);
  // Forgets a press still waiting for its release; otherwise a release after registering again
  // would be measured from the old press.
  std::erase_if(pressed_at_, [&](const auto& entry) { return entry.first == shortcut; });
  return {};
}

bool HeadlessHotKeys::is_registered(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  return std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end();
}

}  // namespace wendrova::platform::headless
