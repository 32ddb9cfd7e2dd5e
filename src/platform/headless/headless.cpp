/*
 * Builds the in-process backend, runs the jobs of its windows and tray on its one event loop, and
 * installs a new instance as the current backend.
 */
#include "platform/headless/headless.h"

#include <memory>

#include "platform/posix/posix.h"

namespace wendrova::platform::headless {

// loop_ is declared before single_instance_, so it is already constructed when it is passed on
// here.
HeadlessBackend::HeadlessBackend() : single_instance_(posix::make_single_instance(loop_)) {
  auto on_loop = [this](const std::function<void()>& job) { loop_.run_and_wait(job); };
  windows_.on_loop_ = on_loop;
  tray_.on_loop_ = on_loop;
}

HeadlessBackend& install() {
  auto backend = std::make_shared<HeadlessBackend>();
  auto& ref = *backend;
  set_backend(backend);
  return ref;
}

}  // namespace wendrova::platform::headless
