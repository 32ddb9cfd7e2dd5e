#include "platform/headless/headless.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

#include "platform/headless/window_service.h"

namespace wendrova::platform::headless {

// ---------------------------------------------------------------- files

namespace {

// An open file whose writes and syncs count as changes of the file system.
class CountedFile final : public File {
 public:
  CountedFile(std::unique_ptr<File> real, HeadlessFiles& files, Path path)
      : real_(std::move(real)), files_(files), path_(std::move(path)) {}
  std::expected<void, base::OsError> write_all(std::string_view bytes) override {
    if (auto failure = files_.planned_write_failure(path_)) return std::unexpected(*failure);
    // A kill comes after the first half: what a write the system split leaves behind.
    if (files_.next_change_kills()) (void)real_->write_all(bytes.substr(0, bytes.size() / 2));
    files_.change();
    return real_->write_all(bytes);
  }
  std::expected<std::string, base::OsError> read_all(std::uint64_t max_bytes) override {
    return real_->read_all(max_bytes);
  }
  std::expected<std::string, base::OsError> read_at(std::uint64_t offset,
                                                    std::size_t count) override {
    return real_->read_at(offset, count);
  }
  std::expected<std::uint64_t, base::OsError> size() override { return real_->size(); }
  std::expected<void, base::OsError> write_at(std::uint64_t offset,
                                              std::string_view bytes) override {
    if (auto failure = files_.planned_write_failure(path_)) return std::unexpected(*failure);
    files_.change();
    return real_->write_at(offset, bytes);
  }
  std::expected<void, base::OsError> sync() override {
    files_.change();
    return real_->sync();
  }

 private:
  std::unique_ptr<File> real_;
  HeadlessFiles& files_;
  Path path_;
};

}  // namespace

HeadlessFiles::HeadlessFiles() {
  if (const char* at = std::getenv("WENDROVA_HEADLESS_KILL_AT")) {
    kill_at_ = std::strtoull(at, nullptr, 10);
  }
  if (const char* told = std::getenv("WENDROVA_HEADLESS_CHANGES"); told && *told) {
    if (auto file = real_->create_truncate(Path(told))) changes_file_ = std::move(*file);
  }
}

HeadlessFiles::~HeadlessFiles() = default;

bool HeadlessFiles::next_change_kills() const {
  return kill_at_ != 0 && changes_.load() + 1 == kill_at_;
}

std::expected<std::unique_ptr<File>, base::OsError> HeadlessFiles::counted(
    std::expected<std::unique_ptr<File>, base::OsError> file, const Path& path) {
  if (!file) return file;
  return std::make_unique<CountedFile>(std::move(*file), *this, path);
}

std::optional<base::OsError> HeadlessFiles::planned_write_failure(const Path& path) {
  return planned_failure(Op::kWrite, path);
}

void HeadlessFiles::change() {
  const auto n = ++changes_;
  if (changes_file_) {
    std::lock_guard lock(changes_mutex_);
    told_ = std::max(told_, n);
    // Fixed width, so a later, shorter count never leaves digits of an earlier one behind.
    char text[24];
    const int length =
        std::snprintf(text, sizeof text, "%020llu\n", static_cast<unsigned long long>(told_));
    (void)changes_file_->write_at(0, std::string_view(text, static_cast<std::size_t>(length)));
  }
  if (kill_at_ != 0 && n == kill_at_) posix::end_abruptly();
}

void HeadlessFiles::fail(Op op, const std::string& path_part, int code, int times) {
  std::lock_guard lock(mutex_);
  failures_.push_back({op, path_part, code, times});
}

void HeadlessFiles::set_free_space(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  free_space_ = bytes;
}

std::optional<base::OsError> HeadlessFiles::planned_failure(Op op, const Path& path) {
  std::lock_guard lock(mutex_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op == op && path.string().find(it->path_part) != std::string::npos) {
      int code = it->code;
      if (--it->times <= 0) failures_.erase(it);
      return base::from_errno(code);
    }
  }
  return std::nullopt;
}

#define HEADLESS_FAIL(op, path) \
  if (auto failure = planned_failure(op, path)) return std::unexpected(*failure)

std::expected<std::unique_ptr<File>, base::OsError> HeadlessFiles::create_new(const Path& path) {
  HEADLESS_FAIL(Op::kCreateNew, path);
  change();
  return counted(real_->create_new(path), path);
}
std::expected<std::unique_ptr<File>, base::OsError> HeadlessFiles::create_truncate(
    const Path& path) {
  HEADLESS_FAIL(Op::kCreateTruncate, path);
  change();
  return counted(real_->create_truncate(path), path);
}
std::expected<std::unique_ptr<File>, base::OsError> HeadlessFiles::open_read(const Path& path) {
  HEADLESS_FAIL(Op::kOpenRead, path);
  return real_->open_read(path);
}
std::expected<std::unique_ptr<File>, base::OsError> HeadlessFiles::open_read_write(
    const Path& path) {
  HEADLESS_FAIL(Op::kOpenReadWrite, path);
  return counted(real_->open_read_write(path), path);
}
std::expected<std::unique_ptr<File>, base::OsError> HeadlessFiles::open_append(const Path& path) {
  HEADLESS_FAIL(Op::kOpenAppend, path);
  change();
  return counted(real_->open_append(path), path);
}
std::expected<void, base::OsError> HeadlessFiles::rename_replace(const Path& from, const Path& to) {
  HEADLESS_FAIL(Op::kRename, from);
  change();
  return real_->rename_replace(from, to);
}
std::expected<void, base::OsError> HeadlessFiles::sync_dir(const Path& dir) {
  HEADLESS_FAIL(Op::kSyncDir, dir);
  change();
  return real_->sync_dir(dir);
}
std::expected<void, base::OsError> HeadlessFiles::create_dirs(const Path& dir) {
  HEADLESS_FAIL(Op::kCreateDirs, dir);
  change();
  return real_->create_dirs(dir);
}
std::expected<std::unique_ptr<FileLock>, base::OsError> HeadlessFiles::lock(const Path& path,
                                                                            LockKind kind,
                                                                            bool wait) {
  HEADLESS_FAIL(Op::kLock, path);
  return real_->lock(path, kind, wait);
}
std::expected<std::uint64_t, base::OsError> HeadlessFiles::copy_file(const Path& from,
                                                                     const Path& to) {
  HEADLESS_FAIL(Op::kCopy, from);
  change();
  return real_->copy_file(from, to);
}
std::expected<void, base::OsError> HeadlessFiles::set_modified_ms(const Path& path,
                                                                  std::uint64_t unix_ms) {
  HEADLESS_FAIL(Op::kSetModified, path);
  return real_->set_modified_ms(path, unix_ms);
}
std::expected<std::uint64_t, base::OsError> HeadlessFiles::modified_ms(const Path& path) {
  return real_->modified_ms(path);
}
std::expected<Path, base::OsError> HeadlessFiles::canonical(const Path& path) {
  return real_->canonical(path);
}
std::expected<std::uint64_t, base::OsError> HeadlessFiles::free_space(const Path& path) {
  HEADLESS_FAIL(Op::kFreeSpace, path);
  {
    std::lock_guard lock(mutex_);
    if (free_space_) return *free_space_;
  }
  return real_->free_space(path);
}
std::expected<void, base::OsError> HeadlessFiles::remove_file(const Path& path) {
  HEADLESS_FAIL(Op::kRemove, path);
  change();
  return real_->remove_file(path);
}

#undef HEADLESS_FAIL

// ---------------------------------------------------------------- system

void HeadlessSystem::set_env(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  env_[name] = std::move(value);
}

void HeadlessSystem::set_locale(std::string name) {
  std::lock_guard lock(mutex_);
  locale_ = std::move(name);
}

bool HeadlessSystem::kept_awake() const {
  std::lock_guard lock(mutex_);
  return awake_;
}

std::optional<std::string> HeadlessSystem::env(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = env_.find(name); it != env_.end()) return it->second;
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::uint32_t HeadlessSystem::process_id() { return real_->process_id(); }
bool HeadlessSystem::process_running(std::uint32_t pid) { return real_->process_running(pid); }

std::string HeadlessSystem::locale_name() {
  std::lock_guard lock(mutex_);
  return locale_;
}

std::string HeadlessSystem::os_version() { return "Headless 1.0"; }

void HeadlessSystem::keep_awake(bool on) {
  std::lock_guard lock(mutex_);
  awake_ = on;
}

std::optional<std::string> HeadlessSystem::downloads_dir() {
  return posix::xdg_downloads_dir([this](const std::string& name) { return env(name); });
}

std::optional<std::string> HeadlessSystem::default_local_data_dir() {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return xdg;
  if (auto home = env("HOME"); home && !home->empty()) return *home + "/.local/share";
  return std::nullopt;
}

// ---------------------------------------------------------------- protector

namespace {
constexpr std::string_view kSealPrefix = "headless-protected\x01";
std::string scramble(std::string bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(bytes[i] ^ (0x5A + i % 7));
  return bytes;
}
}  // namespace

void HeadlessProtector::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void HeadlessProtector::fail_for(std::optional<std::string> plain_part) {
  std::lock_guard lock(mutex_);
  fail_for_ = std::move(plain_part);
}

std::expected<std::string, std::string> HeadlessProtector::protect(const std::string& plain) {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::kBroken) return std::unexpected(std::string("Schutzdienst nicht verfügbar"));
  if (fail_for_ && plain.find(*fail_for_) != std::string::npos)
    return std::unexpected(std::string("Schutz fehlgeschlagen"));
  return std::string(kSealPrefix) + scramble(plain);
}

std::expected<std::string, std::string> HeadlessProtector::unprotect(const std::string& sealed) {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::kBroken) return std::unexpected(std::string("Schutzdienst nicht verfügbar"));
  if (!sealed.starts_with(kSealPrefix))
    return std::unexpected(std::string("Daten sind nicht geschützt"));
  return scramble(sealed.substr(kSealPrefix.size()));
}

// ---------------------------------------------------------------- keyboard

namespace {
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

std::uint32_t HeadlessKeyboard::key_at_scan(std::uint32_t scan_code) {
  std::lock_guard lock(mutex_);
  for (const auto& key : kKeys) {
    if (key.scan == scan_code) return layout_ == Layout::kUs ? key.us_vk : key.de_vk;
  }
  return 0;
}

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
  std::string out;
  if (shortcut.modifiers & kModShift) out += "shift+";
  if (shortcut.modifiers & kModControl) out += "control+";
  if (shortcut.modifiers & kModAlt) out += "alt+";
  if (shortcut.modifiers & kModSuper) out += "super+";
  return out + shortcut.code;
}

void HeadlessHotKeys::set_taken(const Shortcut& shortcut, bool taken) {
  std::lock_guard lock(mutex_);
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
      if (at && *at >= down->second) held = *at - down->second;
      pressed_at_.erase(down);
    }
  }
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
  std::erase_if(pressed_at_, [&](const auto& entry) { return entry.first == shortcut; });
  return {};
}

bool HeadlessHotKeys::is_registered(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  return std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end();
}

// ---------------------------------------------------------------- windows

void HeadlessWindows::fail_create(const std::string& label, std::string error) {
  std::lock_guard lock(mutex_);
  fail_create_[label] = std::move(error);
}

void HeadlessWindows::set_primary_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}

void HeadlessWindows::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessWindows::set_pointer(std::optional<Point> position) {
  std::lock_guard lock(mutex_);
  pointer_ = position;
}

void HeadlessWindows::minimize(const std::string& label) {
  (void)with_window(label, [](HeadlessWindow& w) {
    w.minimized = true;
    w.focused = false;
  });
}

bool HeadlessWindows::request_close(const std::string& label) {
  std::function<bool(const std::string&, WindowEventKind)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return false;
    handler = event_handler_;
  }
  bool cancelled = false;
  if (handler) on_loop_([&] { cancelled = handler(label, WindowEventKind::kCloseRequested); });
  if (cancelled) return false;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  if (handler) on_loop_([&] { handler(label, WindowEventKind::kDestroyed); });
  return true;
}

std::optional<HeadlessWindow> HeadlessWindows::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<EmittedEvent> HeadlessWindows::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> HeadlessWindows::events_for(const std::string& label,
                                                      const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (e.window == label && e.event == event) out.push_back(e);
  return out;
}

std::shared_ptr<std::promise<HeadlessWindows::Reply>> HeadlessWindows::call_page(
    const std::string& label, const std::string& command, const std::string& args_json,
    std::optional<std::string> origin) {
  auto promise = std::make_shared<std::promise<Reply>>();
  std::function<void(PageCall)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = page_call_handler_;
  }
  if (!handler) {
    promise->set_value({false, "no page call handler"});
    return promise;
  }
  auto answered = std::make_shared<std::once_flag>();
  handler(PageCall{label, command, args_json,
                   [promise, answered](bool ok, std::string body) {
                     std::call_once(*answered, [&] { promise->set_value({ok, std::move(body)}); });
                   },
                   origin.value_or(own_origin())});
  return promise;
}

std::expected<void, std::string> HeadlessWindows::create(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (auto it = fail_create_.find(options.label); it != fail_create_.end()) {
    std::string error = it->second;
    fail_create_.erase(it);
    return std::unexpected(error);
  }
  if (windows_.contains(options.label))
    return std::unexpected("a window with the label `" + options.label + "` already exists");
  HeadlessWindow w;
  w.options = options;
  w.visible = options.visible;
  w.focused = options.visible && options.focused && options.focusable;
  double scale = monitor_ ? monitor_->scale : 1.0;
  w.bounds = {0, 0, options.width * scale, options.height * scale};
  if (options.centered && monitor_) {
    w.bounds.x = monitor_->work_area.x + (monitor_->work_area.width - w.bounds.width) / 2;
    w.bounds.y = monitor_->work_area.y + (monitor_->work_area.height - w.bounds.height) / 2;
  }
  if (w.focused)
    for (auto& [_, other] : windows_) other.focused = false;
  windows_[options.label] = w;
  return {};
}

std::expected<void, std::string> HeadlessWindows::with_window(
    const std::string& label, const std::function<void(HeadlessWindow&)>& f) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found: " + label);
  f(it->second);
  return {};
}

bool HeadlessWindows::exists(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::expected<void, std::string> HeadlessWindows::show(const std::string& label) {
  return with_window(label, [](HeadlessWindow& w) { w.visible = true; });
}

std::expected<void, std::string> HeadlessWindows::hide(const std::string& label) {
  return with_window(label, [](HeadlessWindow& w) {
    w.visible = false;
    w.focused = false;
  });
}

std::expected<void, std::string> HeadlessWindows::focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found: " + label);
  if (!it->second.options.focusable || !it->second.visible || it->second.minimized) return {};
  for (auto& [_, other] : windows_) other.focused = false;
  it->second.focused = true;
  return {};
}

std::expected<void, std::string> HeadlessWindows::unminimize(const std::string& label) {
  return with_window(label, [](HeadlessWindow& w) { w.minimized = false; });
}

std::expected<bool, std::string> HeadlessWindows::is_visible(const std::string& label) {
  bool visible = false;
  auto r = with_window(label, [&](HeadlessWindow& w) { visible = w.visible; });
  if (!r) return std::unexpected(r.error());
  return visible;
}

std::expected<bool, std::string> HeadlessWindows::is_focused(const std::string& label) {
  bool focused = false;
  auto r = with_window(label, [&](HeadlessWindow& w) { focused = w.focused; });
  if (!r) return std::unexpected(r.error());
  return focused;
}

std::expected<void, std::string> HeadlessWindows::set_ignore_cursor(const std::string& label,
                                                                    bool ignore) {
  return with_window(label, [&](HeadlessWindow& w) { w.ignore_cursor = ignore; });
}

std::expected<void, std::string> HeadlessWindows::set_bounds(const std::string& label,
                                                             const Rect& physical) {
  return with_window(label, [&](HeadlessWindow& w) { w.bounds = physical; });
}

std::expected<Rect, std::string> HeadlessWindows::bounds(const std::string& label) {
  Rect r;
  auto found = with_window(label, [&](HeadlessWindow& w) { r = w.bounds; });
  if (!found) return std::unexpected(found.error());
  return r;
}

std::expected<void, std::string> HeadlessWindows::emit(const std::string& label,
                                                       const std::string& event,
                                                       const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected("window not found: " + label);
  events_.push_back({label, event, payload_json});
  if (service_) service_->deliver(label, event, payload_json);
  return {};
}

std::expected<void, std::string> HeadlessWindows::show_note(const std::string& label,
                                                            const std::string& text,
                                                            const std::string& button) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected("window not found: " + label);
  notes_.emplace_back(label, text);
  // A note with a button stays beside later ones.
  if (!button.empty()) note_buttons_[label] = button;
  return {};
}

std::string HeadlessWindows::note_button(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = note_buttons_.find(label);
  return it == note_buttons_.end() ? std::string() : it->second;
}

void HeadlessWindows::press_note_button(const std::string& label) {
  std::function<bool(const std::string&, WindowEventKind)> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = note_buttons_.find(label);
    if (it == note_buttons_.end() || it->second.empty()) return;
    handler = event_handler_;
  }
  if (handler) on_loop_([&] { handler(label, WindowEventKind::kNoteButton); });
}

std::vector<std::pair<std::string, std::string>> HeadlessWindows::notes() const {
  std::lock_guard lock(mutex_);
  return notes_;
}

std::optional<Monitor> HeadlessWindows::primary_monitor() {
  std::lock_guard lock(mutex_);
  return monitor_;
}

std::optional<Monitor> HeadlessWindows::monitor_at(const Point& physical) {
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_) {
    if (rect_holds(m.area, physical)) return m;
  }
  return std::nullopt;
}

std::optional<Point> HeadlessWindows::pointer_position() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

void HeadlessWindows::set_event_handler(
    std::function<bool(const std::string& label, WindowEventKind)> handler) {
  std::lock_guard lock(mutex_);
  event_handler_ = std::move(handler);
}

void HeadlessWindows::set_page_call_handler(std::function<void(PageCall)> handler) {
  std::lock_guard lock(mutex_);
  page_call_handler_ = std::move(handler);
}

void HeadlessWindows::set_page_source(PageSource source) {
  std::lock_guard lock(mutex_);
  page_source_ = std::move(source);
}

void HeadlessWindows::deliver_page_call(PageCall call) {
  std::function<void(PageCall)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = page_call_handler_;
  }
  if (!handler) {
    call.reply(false, "\"no page call handler\"");
    return;
  }
  on_loop_([&] { handler(std::move(call)); });
}

void HeadlessWindows::set_window_service(std::unique_ptr<WindowService> service) {
  std::lock_guard lock(mutex_);
  service_ = std::move(service);
}

HeadlessWindows::HeadlessWindows() = default;
HeadlessWindows::~HeadlessWindows() = default;

std::optional<PageFile> HeadlessWindows::page_file(const std::string& path) const {
  PageSource source;
  {
    std::lock_guard lock(mutex_);
    source = page_source_;
  }
  if (!source) return std::nullopt;
  return source(path);
}

// ---------------------------------------------------------------- tray

void HeadlessTray::fail_create(std::string error) {
  std::lock_guard lock(mutex_);
  fail_create_ = std::move(error);
}

std::optional<HeadlessTray::Icon> HeadlessTray::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

std::vector<TrayItem> HeadlessTray::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

void HeadlessTray::click(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(menu_.begin(), menu_.end(),
                           [&](const TrayItem& i) { return i.id == item_id; });
    if (it == menu_.end() || !it->enabled) return;
    handler = click_handler_;
  }
  if (handler) on_loop_([&] { handler(item_id); });
}

void HeadlessTray::set_host(bool present) {
  std::lock_guard lock(mutex_);
  host_ = present;
}

bool HeadlessTray::has_host() {
  std::lock_guard lock(mutex_);
  return host_;
}

std::expected<void, std::string> HeadlessTray::create(const std::string& id, const TrayImage& image,
                                                      const std::string& tooltip,
                                                      const std::vector<TrayItem>& menu) {
  std::lock_guard lock(mutex_);
  if (fail_create_) {
    std::string error = *fail_create_;
    fail_create_.reset();
    return std::unexpected(error);
  }
  if (image.png.empty()) return std::unexpected(std::string("tray image is empty"));
  icon_ = Icon{id, image.png, tooltip, image};
  menu_ = menu;
  return {};
}

bool HeadlessTray::exists(const std::string& id) {
  std::lock_guard lock(mutex_);
  return icon_ && icon_->id == id;
}

std::expected<void, std::string> HeadlessTray::set_image(const std::string& id,
                                                         const TrayImage& image) {
  std::lock_guard lock(mutex_);
  if (!icon_ || icon_->id != id) return std::unexpected("tray icon not found: " + id);
  icon_->image = image.png;
  icon_->full = image;
  return {};
}

std::expected<void, std::string> HeadlessTray::set_tooltip(const std::string& id,
                                                           const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  if (!icon_ || icon_->id != id) return std::unexpected("tray icon not found: " + id);
  icon_->tooltip = tooltip;
  return {};
}

std::expected<void, std::string> HeadlessTray::set_item_text(const std::string& item_id,
                                                             const std::string& text) {
  std::lock_guard lock(mutex_);
  for (auto& item : menu_) {
    if (item.id == item_id) {
      item.text = text;
      return {};
    }
  }
  if (auto it = detached_.find(item_id); it != detached_.end()) {
    it->second.text = text;
    return {};
  }
  return std::unexpected("menu item not found: " + item_id);
}

std::expected<void, std::string> HeadlessTray::set_item_enabled(const std::string& item_id,
                                                                bool enabled) {
  std::lock_guard lock(mutex_);
  for (auto& item : menu_) {
    if (item.id == item_id) {
      item.enabled = enabled;
      return {};
    }
  }
  return std::unexpected("menu item not found: " + item_id);
}

std::optional<std::size_t> HeadlessTray::item_index(const std::string& item_id) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < menu_.size(); ++i)
    if (menu_[i].id == item_id) return i;
  return std::nullopt;
}

std::expected<void, std::string> HeadlessTray::insert_item(std::size_t index,
                                                           const TrayItem& item) {
  std::lock_guard lock(mutex_);
  if (index > menu_.size()) return std::unexpected(std::string("menu position out of range"));
  TrayItem placed = item;
  if (auto it = detached_.find(item.id); it != detached_.end()) detached_.erase(it);
  menu_.insert(menu_.begin() + static_cast<std::ptrdiff_t>(index), placed);
  return {};
}

std::expected<void, std::string> HeadlessTray::remove_item(const std::string& item_id) {
  std::lock_guard lock(mutex_);
  auto it =
      std::find_if(menu_.begin(), menu_.end(), [&](const TrayItem& i) { return i.id == item_id; });
  if (it == menu_.end()) return std::unexpected("menu item not found: " + item_id);
  detached_[item_id] = *it;
  menu_.erase(it);
  return {};
}

void HeadlessTray::set_click_handler(std::function<void(const std::string& item_id)> handler) {
  std::lock_guard lock(mutex_);
  click_handler_ = std::move(handler);
}

// ---------------------------------------------------------------- event loop

int HeadlessLoop::run() {
  std::unique_lock lock(mutex_);
  main_ = std::this_thread::get_id();
  running_ = true;
  for (;;) {
    cv_.wait(lock, [&] { return !jobs_.empty() || exit_code_.has_value(); });
    if (exit_code_ && jobs_.empty()) break;
    if (exit_code_) {
      // Jobs posted before the quit still run, in order.
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
    ++done_;
    cv_.notify_all();
  }
  running_ = false;
  ended_ = true;
  cv_.notify_all();
  return *exit_code_;
}

void HeadlessLoop::quit(int code) {
  std::lock_guard lock(mutex_);
  if (!exit_code_) exit_code_ = code;
  cv_.notify_all();
}

std::expected<void, std::string> HeadlessLoop::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (ended_) return std::unexpected(std::string("the event loop has ended"));
  jobs_.push_back(std::move(job));
  ++posted_;
  cv_.notify_all();
  return {};
}

bool HeadlessLoop::on_main_thread() {
  std::lock_guard lock(mutex_);
  return running_ && std::this_thread::get_id() == main_;
}

bool HeadlessLoop::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void HeadlessLoop::run_and_wait(const std::function<void()>& job) {
  if (!running() || on_main_thread()) {
    job();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!post([&job, done] {
        job();
        done->set_value();
      })) {
    job();
    return;
  }
  future.wait();
}

bool HeadlessLoop::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::uint64_t target = posted_;
  return cv_.wait_for(lock, limit, [&] { return done_ >= target || ended_; });
}

// ---------------------------------------------------------------- autostart, urls

void HeadlessAutostart::set_failing(bool query_fails, bool enable_fails) {
  std::lock_guard lock(mutex_);
  query_fails_ = query_fails;
  enable_fails_ = enable_fails;
}

std::expected<bool, std::string> HeadlessAutostart::is_enabled(const std::string& name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("query " + name);
  if (query_fails_) return std::unexpected(std::string("autostart query failed"));
  return enabled_.contains(name);
}

std::expected<void, std::string> HeadlessAutostart::enable(const std::string& name,
                                                           const std::vector<std::string>&) {
  std::lock_guard lock(mutex_);
  calls_.push_back("enable " + name);
  if (enable_fails_) return std::unexpected(std::string("autostart entry cannot be written"));
  enabled_.insert(name);
  return {};
}

std::expected<void, std::string> HeadlessAutostart::disable(const std::string& name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("disable " + name);
  enabled_.erase(name);
  return {};
}

std::vector<std::string> HeadlessAutostart::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<std::string> HeadlessUrls::planned_failure() {
  std::lock_guard lock(mutex_);
  return std::exchange(fail_, std::nullopt);
}

void HeadlessUrls::fail_next(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(error);
}

std::expected<void, std::string> HeadlessUrls::open_folder(const std::string& folder) {
  if (auto failed = planned_failure()) return std::unexpected(*failed);
  std::lock_guard lock(mutex_);
  folders_.push_back(folder);
  return {};
}

std::expected<void, std::string> HeadlessUrls::reveal_file(const std::string& file) {
  if (auto failed = planned_failure()) return std::unexpected(*failed);
  std::error_code ec;
  // A file manager cannot select a file that is not there.
  if (!std::filesystem::is_regular_file(file, ec))
    return std::unexpected("Die Datei gibt es nicht: " + file);
  std::lock_guard lock(mutex_);
  revealed_.push_back(file);
  return {};
}

std::vector<std::string> HeadlessUrls::folders() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

std::vector<std::string> HeadlessUrls::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

std::expected<void, std::string> HeadlessUrls::open_url(const std::string& url) {
  if (auto failed = planned_failure()) return std::unexpected(*failed);
  std::function<void(const std::string&)> browser;
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    browser = browser_;
  }
  if (browser) browser(url);
  return {};
}

std::vector<std::string> HeadlessUrls::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void HeadlessUrls::on_open(std::function<void(const std::string&)> browser) {
  std::lock_guard lock(mutex_);
  browser_ = std::move(browser);
}

void HeadlessDialogs::answer_next(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(path));
}

std::vector<HeadlessDialogs::Request> HeadlessDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<std::string> HeadlessDialogs::pick_file(const std::string& title,
                                                      const std::vector<FileFilter>& filters,
                                                      const std::string& owner_window) {
  std::lock_guard lock(mutex_);
  requests_.push_back({title, filters, owner_window});
  if (answers_.empty()) return std::nullopt;
  auto answer = answers_.front();
  answers_.pop_front();
  return answer;
}

// ---------------------------------------------------------------- backend

void HeadlessInstaller::fail_next(InstallError error, int times) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
  failures_left_ = times;
}

std::vector<std::string> HeadlessInstaller::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

int HeadlessInstaller::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// The desktop the program was written for, so manifests and feeds read as they do there.
PackageKind HeadlessInstaller::package_kind() { return {"windows", "x86_64", "nsis", "Windows"}; }

std::expected<void, InstallError> HeadlessInstaller::install(const std::filesystem::path& package) {
  std::lock_guard lock(mutex_);
  if (failures_left_ > 0) {
    --failures_left_;
    return std::unexpected(*failure_);
  }
  std::ifstream in(package, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    return std::unexpected(InstallError{InstallError::Kind::kFailed, "Paket fehlt."});
  }
  installed_.push_back(std::move(bytes));
  return {};
}

std::expected<void, std::string> HeadlessInstaller::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
  return {};
}

HeadlessBackend::HeadlessBackend() : single_instance_(posix::make_single_instance(loop_)) {
  auto on_loop = [this](const std::function<void()>& job) { loop_.run_and_wait(job); };
  windows_.on_loop_ = on_loop;
  tray_.on_loop_ = on_loop;
}

HeadlessBackend& install() {
  auto backend = std::make_shared<HeadlessBackend>();
  auto& ref = *backend;
  set_backend(backend);
  return ref;
}

}  // namespace wendrova::platform::headless
