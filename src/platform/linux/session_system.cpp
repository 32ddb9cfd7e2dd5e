#include <sys/utsname.h>

#include <fstream>
#include <optional>

#include "platform/linux/session.h"
#include "platform/posix/posix.h"

namespace wendrova::platform::linuxdesk {
namespace {

constexpr const char* kScreenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInhibitApplication = "Wendrova";
constexpr const char* kInhibitReason = "Aufnahme läuft";

// PRETTY_NAME of /etc/os-release, unquoted; empty when the file or the key is missing.
std::string os_release_name() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    return unescaped;
  }
  return "";
}

// The POSIX facts, plus the distribution's name and keep-awake through the desktop's screen
// saver service. The bus calls run on a worker of their own, so a missing or slow service
// never holds up the recording that asked for it.
class SessionSystem : public System {
 public:
  SessionSystem() : worker_([this] { work(); }) {}

  ~SessionSystem() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  std::optional<std::string> env(const std::string& name) override { return posix_->env(name); }
  std::uint32_t process_id() override { return posix_->process_id(); }
  bool process_running(std::uint32_t pid) override { return posix_->process_running(pid); }
  std::string locale_name() override { return posix_->locale_name(); }
  std::optional<std::string> default_local_data_dir() override {
    return posix_->default_local_data_dir();
  }
  std::optional<std::string> downloads_dir() override { return posix_->downloads_dir(); }

  std::string os_version() override {
    std::string name = os_release_name();
    struct utsname u;
    std::string kernel = ::uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : "Linux";
    return name.empty() ? kernel : name + " (" + kernel + ")";
  }

  void keep_awake(bool on) override {
    {
      std::lock_guard lock(mutex_);
      wanted_ = on;
    }
    cv_.notify_all();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || wanted_ != applied_; });
      if (stop_) break;
      applied_ = wanted_;
      const bool on = applied_;
      lock.unlock();
      if (on) {
        inhibit();
      } else {
        uninhibit();
      }
      lock.lock();
    }
    lock.unlock();
    uninhibit();
  }

  void inhibit() {
    if (cookie_) return;
    Deadline deadline(kBusTimeout);
    auto bus = connect_session_bus(deadline);
    if (!bus) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus->get(), kScreenSaverName, kScreenSaverPath, kScreenSaverName, "Inhibit",
        g_variant_new("(ss)", kInhibitApplication, kInhibitReason), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(kBusTimeout.count()),
        deadline.cancellable(), &error);
    if (reply == nullptr) {
      // No screen saver service on this desktop: the recording goes on without it.
      g_clear_error(&error);
      return;
    }
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    cookie_ = cookie;
    // The service drops the inhibition when our connection closes, so it stays open while held.
    bus_ = std::move(*bus);
  }

  void uninhibit() {
    if (!cookie_ || !bus_) return;
    Deadline deadline(kBusTimeout);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), kScreenSaverName, kScreenSaverPath, kScreenSaverName, "UnInhibit",
        g_variant_new("(u)", *cookie_), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(kBusTimeout.count()), deadline.cancellable(), &error);
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
    cookie_.reset();
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    bus_.reset();
  }

  std::unique_ptr<System> posix_ = posix::make_system();
  std::mutex mutex_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool applied_ = false;
  bool stop_ = false;
  // Only the worker touches these.
  GPtr<GDBusConnection> bus_;
  std::optional<guint32> cookie_;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<System> make_session_system() { return std::make_unique<SessionSystem>(); }

}  // namespace wendrova::platform::linuxdesk
