// Facts about the process and the user's session.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace wendrova::platform {

class System {
 public:
  virtual ~System() = default;
  // The value of an environment variable; std::nullopt when unset. The raw bytes are
  // returned; callers that need Unicode check them.
  virtual std::optional<std::string> env(const std::string& name) = 0;
  virtual std::uint32_t process_id() = 0;
  // True while a process with this id exists (also one of another user).
  virtual bool process_running(std::uint32_t pid) = 0;
  // The user's locale as the system names it ("de-CH", "de_CH.UTF-8"); empty when unknown.
  virtual std::string locale_name() = 0;
  // The operating system's name and version, as crash reports show it.
  virtual std::string os_version() = 0;
  // Keeps the computer from sleeping while a recording runs; false releases it.
  virtual void keep_awake(bool on) = 0;
  // The user's local application-data folder when the system has one ("~/.local/share").
  virtual std::optional<std::string> default_local_data_dir() = 0;
  // The user's folder for downloaded files; none when the system names none.
  virtual std::optional<std::string> downloads_dir() = 0;
};

// Protection of a byte string for the current user (the secret stays readable only by this
// user on this computer).
class Protector {
 public:
  // What came of asking the user to unlock the place the key is kept.
  enum class Unlock {
    not_asked,  // nothing to unlock, or nothing there that could ask
    unlocked,
    dismissed,
  };

  virtual ~Protector() = default;
  virtual std::expected<std::string, std::string> protect(const std::string& plain) = 0;
  virtual std::expected<std::string, std::string> unprotect(const std::string& sealed) = 0;
  // Asks the user to unlock the locked store of the key, over the window with this native id
  // ("" for none), and waits for the answer. A protector whose key is never locked asks nothing.
  virtual Unlock ask_to_unlock(const std::string& window) {
    (void)window;
    return Unlock::not_asked;
  }
};

}  // namespace wendrova::platform
