// The desktop program's dictation path in the benchmark's own process, on the headless platform:
// a data folder of its own, the scripted microphone, the hidden recording bar, Core with the
// given settings and server, and the shell around it with the dictation hot key's service.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/client.h"
#include "api/install.h"
#include "base/clock.h"
#include "core/core.h"
#include "core/windows.h"
#include "dictation/hotkey_worker.h"
#include "platform/headless/headless.h"
#include "shell/app.h"
#include "storage/data_dir.h"
#include "support/dictation_shell.h"
#include "support/support.h"

namespace wendrova::bench {

// Polls the condition every poll until it holds or the limit passes. A loop that asks without
// a pause can keep the threads it watches from the locks it takes to ask.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                       std::chrono::microseconds poll = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

class HeadlessDesktop {
 public:
  // Sounds off, as a benchmark measures the path and not the tones; adjust changes the rest.
  HeadlessDesktop(const std::string& api_url,
                  const std::function<void(storage::Settings&)>& adjust = {}) {
    testing::set_env("LOCALAPPDATA", dir_.path().string());
    testing::set_env("XDG_RUNTIME_DIR", dir_.path().string());
    hl_ = &platform::headless::install();
    testing::add_microphone(*hl_);
    // The installation's record goes there at the first request, whichever comes first.
    std::filesystem::create_directories(storage::data_dir());
    storage::Settings settings = storage::default_settings();
    settings.sounds = false;
    if (adjust) adjust(settings);
    auto made = testing::start_dictation_shell(settings, api_url, base::default_clock().now());
    if (!made) std::abort();
    core_ = std::move(made->core);
    app_.emplace(std::move(made->app));
    handle_ = app_->handle();
  }

  ~HeadlessDesktop() {
    handle_.runtime().shutdown();
    app_.reset();
  }

  HeadlessDesktop(const HeadlessDesktop&) = delete;
  HeadlessDesktop& operator=(const HeadlessDesktop&) = delete;

  shell::AppHandle& app() { return handle_; }
  core::Core& core() { return *core_; }
  platform::headless::HeadlessBackend& backend() { return *hl_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  core::DictationState dictation_state() { return core_->state.lock()->dictation_state; }

 private:
  testing::TempDir dir_;
  platform::headless::HeadlessBackend* hl_ = nullptr;
  std::shared_ptr<core::Core> core_;
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
};

// The benchmarks of a file that share one rig, made once before the first and gone after the
// last; Rig points at it meanwhile.
template <class Rig>
int run_with_rig(int argc, char** argv, Rig*& slot) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Rig rig;
    slot = &rig;
    benchmark::RunSpecifiedBenchmarks();
    slot = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace wendrova::bench
