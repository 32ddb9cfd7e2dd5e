#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>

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

  std::string locale_name() override {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(var);
      if (value != nullptr && *value != '\0') return value;
    }
    return "";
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
};

}  // namespace

std::unique_ptr<System> make_system() { return std::make_unique<PosixSystem>(); }

}  // namespace wendrova::platform::posix
