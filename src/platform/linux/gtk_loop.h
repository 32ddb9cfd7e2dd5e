// The GTK main loop as the program's event loop: the thread that opened GTK is the UI thread,
// and every GTK or WebKit call of the desktop services happens there.
#pragma once

#include <glib.h>

#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"

namespace wendrova::platform::linuxdesk {

class GtkLoop : public EventLoop {
 public:
  // On the thread that opened GTK.
  GtkLoop();
  ~GtkLoop() override;

  int run() override;
  void quit(int code) override;
  std::expected<void, std::string> post(std::function<void()> job) override;
  bool on_main_thread() override;

  // Runs job at once on the UI thread, else posts it there; a job for a loop that has ended is
  // dropped (its windows are gone with it).
  void on_ui(std::function<void()> job);
  // Runs job on the UI thread and waits for it; false when the loop has ended before.
  bool run_on_ui_and_wait(const std::function<void()>& job);
  // Runs job on the UI thread once the loop has ended, before run() returns: the process ends
  // right after without destructors, so what must not outlive it is cleared here.
  void at_end(std::function<void()> job);

 private:
  static gboolean dispatch(gpointer self);
  static gboolean woken(gint fd, GIOCondition condition, gpointer self);
  void run_pending();

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::function<void()>> end_jobs_;
  bool scheduled_ = false;
  bool ended_ = false;
  std::optional<int> code_;
  std::thread::id ui_thread_;
  GMainLoop* loop_;
  int wake_fd_;
  guint wake_source_ = 0;
};

}  // namespace wendrova::platform::linuxdesk
