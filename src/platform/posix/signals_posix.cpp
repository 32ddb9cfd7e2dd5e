/*
 * Runs a handler on SIGTERM or SIGINT outside signal context: the signal handler only writes a
 * byte to a pipe, and a detached thread reads it and calls the latest handler.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace wendrova::platform {
namespace {

int g_pipe[2] = {-1, -1};
std::mutex g_handler_mutex;
std::function<void()> g_handler;

void on_signal(int) {
  // Only async-signal-safe calls are allowed here, so no lock and no std::function.
  char byte = 1;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
}

}  // namespace

void on_quit_signal(std::function<void()> handler) {
  std::lock_guard lock(g_handler_mutex);
  bool first = !g_handler;
  g_handler = std::move(handler);
  if (!first) return;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  std::thread([] {
    char byte;
    while (::read(g_pipe[0], &byte, 1) == 1) {
      std::function<void()> handler;
      {
        std::lock_guard lock(g_handler_mutex);
        // Copied so the call runs unlocked; the handler may itself call on_quit_signal.
        handler = g_handler;
      }
      if (handler) handler();
    }
  }).detach();
}

}  // namespace wendrova::platform
