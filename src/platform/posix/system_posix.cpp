/*
 * Answers questions about the process and its user from environment variables, uname and kill.
 * PosixSystem passes its own env lookup to the free functions for the locale and the download
 * folder, so these work on whatever environment the caller supplies. Where a folder or a locale is
 * chosen, an empty variable counts as unset. Nothing is cached: each call looks again.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "platform/posix/posix.h"

namespace wendrova::platform::posix {
namespace {

class PosixSystem : public System {
 public:
  std::optional<std::string> env(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::uint32_t process_id() override { return static_cast<std::uint32_t>(::getpid()); }

  bool process_running(std::uint32_t pid) override {
    // kill takes 0 as the caller's own process group, and a number above pid_t's maximum would
    // turn negative in the cast and address a group as well.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
      return false;
    }
    // Signal 0 delivers nothing and only checks the target; EPERM means the process exists but may
    // not be signalled by this user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }

  std::string locale_name() override {
    return regional_locale([this](const std::string& name) { return env(name); });
  }

  std::string os_version() override {
    struct utsname u;
    if (::uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + " " + u.release;
  }

  void keep_awake(bool) override {}

  std::optional<std::string> default_local_data_dir() override {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return xdg;
    if (auto home = env("HOME"); home && !home->empty()) return *home + "/.local/share";
    return std::nullopt;
  }

  std::optional<std::string> downloads_dir() override {
    return xdg_downloads_dir([this](const std::string& name) { return env(name); });
  }
};

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs: a quoted path, "$HOME/" standing for the
// home folder.
std::optional<std::string> user_dirs_entry(const std::string& file, const std::string& home) {
  std::ifstream in(file);
  std::string line;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    // The first line with the key decides: a malformed value ends the search, and
    // xdg_downloads_dir falls back to ~/Downloads. The size check rejects a lone quote, which is
    // both front and back.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    // Position 5 is the slash after $HOME, so "$HOME/Musik" with home /home/a gives /home/a/Musik.
    if (value.starts_with("$HOME/")) return home + value.substr(5);
    if (value.starts_with("/")) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> xdg_downloads_dir(
    const std::function<std::optional<std::string>(const std::string&)>& env) {
  if (auto dir = env("XDG_DOWNLOAD_DIR"); dir && !dir->empty()) return dir;
  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  std::string config = *home + "/.config";
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) config = *xdg;
  if (auto entry = user_dirs_entry(config + "/user-dirs.dirs", *home)) return entry;
  return *home + "/Downloads";
}

std::string regional_locale(
    const std::function<std::optional<std::string>(const std::string&)>& env) {
  for (const char* name : {"LC_ALL", "LC_TIME", "LC_NUMERIC", "LC_MONETARY", "LANG"}) {
    if (auto value = env(name); value && !value->empty()) return *value;
  }
  return "";
}

std::unique_ptr<System> make_system() { return std::make_unique<PosixSystem>(); }

void end_abruptly() {
  ::kill(::getpid(), SIGKILL);
  std::abort();  // not reached: SIGKILL cannot be caught
}

}  // namespace wendrova::platform::posix
