#include "platform/linux/gtk_loop.h"

#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <future>

#include "platform/linux/session.h"

namespace wendrova::platform::linuxdesk {

GtkLoop::GtkLoop()
    : ui_thread_(std::this_thread::get_id()),
      loop_(g_main_loop_new(nullptr, FALSE)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Posting wakes the loop through a file of our own: a source added from another thread
  // wakes the loop while that thread still holds the context's lock, and the woken loop then
  // sleeps on the lock a second time. Without the file, jobs go through idle sources.
  if (wake_fd_ >= 0) {
    wake_source_ =
        g_unix_fd_add_full(G_PRIORITY_DEFAULT, wake_fd_, G_IO_IN, &GtkLoop::woken, this, nullptr);
  }
}

GtkLoop::~GtkLoop() {
  if (wake_source_ != 0) g_source_remove(wake_source_);
  if (wake_fd_ >= 0) close(wake_fd_);
  g_main_loop_unref(loop_);
}

gboolean GtkLoop::dispatch(gpointer self) {
  static_cast<GtkLoop*>(self)->run_pending();
  return G_SOURCE_REMOVE;
}

gboolean GtkLoop::woken(gint fd, GIOCondition, gpointer self) {
  std::uint64_t count = 0;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  static_cast<GtkLoop*>(self)->run_pending();
  return G_SOURCE_CONTINUE;
}

void GtkLoop::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(jobs_);
    scheduled_ = false;
  }
  for (auto& job : batch) job();
}

int GtkLoop::run() {
  g_main_loop_run(loop_);
  // Jobs posted before the quit still run, in order; later ones are refused.
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        ended_ = true;
        break;
      }
    }
    run_pending();
  }
  std::vector<std::function<void()>> end_jobs;
  {
    std::lock_guard lock(mutex_);
    end_jobs.swap(end_jobs_);
  }
  for (auto& job : end_jobs) job();
  std::lock_guard lock(mutex_);
  return code_.value_or(0);
}

void GtkLoop::at_end(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  end_jobs_.push_back(std::move(job));
}

void GtkLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (code_) return;
    code_ = code;
  }
  quit_loop(loop_);  // also when the loop has not begun its run yet
}

std::expected<void, std::string> GtkLoop::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return std::unexpected(std::string("the event loop has ended"));
    jobs_.push_back(std::move(job));
    if (scheduled_) return {};
    scheduled_ = true;
  }
  // After letting go of the lock: the main thread woken takes the lock at once to run the jobs
  // and would otherwise wake only to block on it. Jobs posted meanwhile see the wake-up
  // scheduled and are run by it.
  if (wake_source_ != 0) {
    const std::uint64_t one = 1;
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkLoop::dispatch, this, nullptr);
  }
  return {};
}

bool GtkLoop::on_main_thread() { return std::this_thread::get_id() == ui_thread_; }

void GtkLoop::on_ui(std::function<void()> job) {
  if (on_main_thread()) {
    job();
  } else {
    (void)post(std::move(job));
  }
}

bool GtkLoop::run_on_ui_and_wait(const std::function<void()>& job) {
  if (on_main_thread()) {
    job();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([&job, done] {
        job();
        done->set_value();
      })) {
    return false;
  }
  finished.wait();
  return true;
}

}  // namespace wendrova::platform::linuxdesk
