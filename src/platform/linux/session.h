// The session group's parts, each made on its own (open_session puts them together; the tests
// reach the pieces that have no other way in).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/system.h"

namespace wendrova::platform::linuxdesk {

// Calls to the session bus never wait longer than this: a hung service must not hold up a
// recording or the start.
inline constexpr std::chrono::milliseconds kBusTimeout{2000};

// A GCancellable that cancels itself when the limit passes, for GLib calls whose own time-out
// does not cover every step (connecting, proxies loading properties).
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

// Ends the run of loop from another thread. The quit goes through the loop's own context, so
// it also ends a run that the other thread has not begun yet (a plain g_main_loop_quit before
// g_main_loop_run is lost, and the run never ends).
void quit_loop(GMainLoop* loop);

// Owns one GObject reference.
template <typename T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

// A private connection to the session bus of $DBUS_SESSION_BUS_ADDRESS (not GLib's shared one,
// so each opening sees the environment of its moment). A German text when there is none.
std::expected<GPtr<GDBusConnection>, std::string> connect_session_bus(const Deadline& deadline);

// Shows a notice through the desktop's notification service; false when there is none.
bool notify_user(const std::string& summary, const std::string& body);

std::unique_ptr<System> make_session_system();
std::unique_ptr<Protector> make_secret_protector();
std::unique_ptr<Autostart> make_xdg_autostart();
std::unique_ptr<UrlOpener> make_xdg_url_opener();

// The program's path from the link /proc/self/exe: when its file was replaced while it ran (a
// package update), the link reads "<path> (deleted)" and the new program is at <path>.
std::string program_path_from_link(const std::string& link);

// The Exec= value of a desktop entry that runs program with args, quoted by the Desktop Entry
// rules (each argument in double quotes, then the string escapes of the file format).
std::string desktop_exec_value(const std::string& program, const std::vector<std::string>& args);

}  // namespace wendrova::platform::linuxdesk
