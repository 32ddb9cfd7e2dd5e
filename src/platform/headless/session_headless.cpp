/*
 * Simulates the system queries, data protection, autostart and URL opening of a desktop, with
 * results and failures that a test sets beforehand. Process questions go to the real system, and
 * environment variables do so unless the test has overridden them. The autostart and URL classes
 * record what they were asked, so the test can compare it afterwards. Each class locks its own
 * mutex, which is not recursive, so methods that call another locking method do so without holding
 * it.
 */
#include "platform/headless/session_headless.h"

#include <cstdlib>
#include <utility>

namespace wendrova::platform::headless {

// ---------------------------------------------------------------- system

void HeadlessSystem::set_env(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  // An empty value is stored too, not erased: env() then reports the variable as unset even if the
  // real environment has it.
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

// An override wins, even one without a value; only names the test has not set reach the real
// environment.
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
  // Looks variables up through env(), so overrides count here too. env() takes mutex_, which
  // therefore must not be held here.
  return posix::xdg_downloads_dir([this](const std::string& name) { return env(name); });
}

std::optional<std::string> HeadlessSystem::default_local_data_dir() {
  // A variable that is set but empty counts as missing, so the next choice is tried. With only
  // HOME=/home/test the result is /home/test/.local/share.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return xdg;
  if (auto home = env("HOME"); home && !home->empty()) return *home + "/.local/share";
  return std::nullopt;
}

// ---------------------------------------------------------------- protector

namespace {
constexpr std::string_view kSealPrefix = "headless-protected\x01";
// XOR with a key that depends on the position, 0x5A to 0x60 in turn, so a second run restores the
// bytes: 'A' (0x41) at index 0 becomes 0x1B and then 0x41 again. Positions count from 0, so the
// prefix has to be cut off before undoing it.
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

// The prefix is added after scrambling and stays readable, which lets unprotect() tell sealed data
// from anything else and refuse the rest. fail_for_ makes only texts that contain the given part
// fail, while Mode::kBroken fails both directions.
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

// The command line is ignored; only the name is kept. The call is logged before the planned
// failure, so a refused attempt shows up in calls() but not in enabled_.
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
  // Erasing a name that is not there does nothing, so disabling twice succeeds, and set_failing
  // has no effect on it.
  enabled_.erase(name);
  return {};
}

std::vector<std::string> HeadlessAutostart::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Taking the error also clears it, so one plan fails one call, whichever of open_folder,
// reveal_file and open_url comes next. It locks mutex_ itself, so callers ask before they lock.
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
  // The plan is used up even if the file is missing as well. Neither failure is recorded in
  // revealed_.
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

// The URL is recorded before the browser reaction runs, and that runs without the lock, so it can
// already find the URL in opened() or open another one.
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

}  // namespace wendrova::platform::headless
