/*
 * Keeps the process-wide backend behind a mutex; asking for it before one is installed aborts the
 * process.
 */
#include "platform/platform.h"

#include <cstdio>
#include <mutex>

#include "base/clock.h"
#include "platform/clock.h"

namespace wendrova::platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<Backend> g_backend;

}  // namespace

Backend& backend() {
  std::lock_guard lock(g_mutex);
  if (!g_backend) {
    std::fputs("platform: no backend installed\n", stderr);
    std::abort();
  }
  // The lock covers only the pointer, so the reference lasts no longer than the backend's owners
  // keep it.
  return *g_backend;
}

void set_backend(std::shared_ptr<Backend> backend) {
  base::set_boot_tick(&boot_time_ms);
  std::lock_guard lock(g_mutex);
  g_backend = std::move(backend);
}

bool has_backend() {
  std::lock_guard lock(g_mutex);
  return g_backend != nullptr;
}

}  // namespace wendrova::platform
