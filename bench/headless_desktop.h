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
    ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    hl_ = &platform::headless::install();
    hl_->files_.set_free_space(std::uint64_t{100} << 30);
    hl_->audio_.add_device({"mic", "Mikrofon", platform::DeviceKind::kRecording,
                            platform::AudioFormat{16000, 1, platform::SampleType::kF32}});
    hl_->audio_.set_default_input("mic");
    platform::WindowOptions bar;
    bar.label = core::kBarWindow;
    bar.page = "overlay.html";
    bar.visible = false;
    bar.focused = false;
    bar.focusable = false;
    if (!platform::windows().create(bar)) std::abort();

    // The installation's record goes there at the first request, whichever comes first.
    std::filesystem::create_directories(storage::data_dir());
    storage::Settings settings = storage::default_settings();
    settings.sounds = false;
    if (adjust) adjust(settings);
    api::InstallStore store;
    store.data_dir = storage::data_dir();
    store.records = storage::ProtectedStore{storage::data_dir(), false};
    auto client = api::make_api_client(api_url);
    if (!client) std::abort();
    core_ = std::make_shared<core::Core>(std::move(store), std::move(*client), settings,
                                         base::default_clock().now());
    shell::Builder builder;
    builder.service(shell::global_hotkey_service(dictation::on_hotkey));
    builder.manage(core_);
    auto built = builder.build();
    if (!built) std::abort();
    app_.emplace(std::move(*built));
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
