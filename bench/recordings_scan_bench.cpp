// What thousands of stored recordings cost the running program, on the headless desktop: the
// main window's view state, an idle outbox cycle and a hot-key press that comes while the main
// window reloads its state (as it does after every pasted dictation). Each at 0 or 10 and at
// 3,000 recordings, in one run; beside them the full read of every meta.json that a scan
// costs without the index (what the view state and every outbox cycle did before).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/client.h"
#include "api/install.h"
#include "audio/recordings.h"
#include "base/clock.h"
#include "bridge/dispatcher.h"
#include "bridge/view_state.h"
#include "core/core.h"
#include "core/hotkey.h"
#include "core/windows.h"
#include "dictation/dictation.h"
#include "dictation/hotkey_worker.h"
#include "outbox/outbox.h"
#include "platform/headless/headless.h"
#include "shell/app.h"
#include "storage/data_dir.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrova;
namespace fs = std::filesystem;

constexpr auto kWaitLimit = 30s;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Recordings of the last hours, younger than any clean-up takes.
const std::uint64_t kFirstCreated = base::default_clock().wall_ms() - 36'000'000;

std::string recording_id(std::size_t n) { return std::to_string(kFirstCreated + n) + "-0000beef"; }

// A done dictation as the history keeps them; every 100th waits for the server.
std::string meta_text(std::size_t n) {
  audio::Meta meta;
  meta.id = recording_id(n);
  meta.kind = audio::RecordingKind::kDictation;
  meta.state = n % 100 == 0 ? audio::RecordingState::kPending : audio::RecordingState::kDone;
  meta.created_at = kFirstCreated + n;
  meta.ended_at = meta.created_at + 8'000;
  meta.language = "de";
  meta.words = {"Wendrova", "Ölpreis", "Quartalsbericht"};
  meta.text = "Sehr geehrte Damen und Herren, anbei der Bericht zum dritten Quartal.";
  meta.failed = n % 100 == 0;  // a waiting one the server refused: listed, never sent
  return audio::meta_json_text(meta);
}

class Rig {
 public:
  Rig() {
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

    storage::Settings settings = storage::default_settings();
    settings.sounds = false;
    settings.duck_music = false;
    api::InstallStore store;
    store.data_dir = storage::data_dir();
    store.records = storage::ProtectedStore{storage::data_dir(), false};
    // Nothing listens there: nothing in these runs talks to the server.
    auto client = api::make_api_client("http://127.0.0.1:9");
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
    // The press comes from the registered key, as the desktop hands it over.
    if (!core::register_hotkey(handle_, "Control+Alt+Space")) std::abort();
    hotkey_ = core_->state.lock()->hotkey->shortcut;
  }

  ~Rig() {
    handle_.runtime().shutdown();
    app_.reset();
  }

  shell::AppHandle& app() { return handle_; }
  fs::path recordings() const { return audio::recordings_dir(storage::data_dir()); }

  // Adds or removes recordings until exactly n are stored.
  void store(std::size_t n) {
    while (stored_ < n) {
      const auto folder = recordings() / recording_id(stored_);
      fs::create_directories(folder);
      testing::write_file(folder / "meta.json", meta_text(stored_));
      testing::write_file(folder / "segments.txt", "seg-00000.wav\t8.0\n");
      ++stored_;
    }
    while (stored_ > n) {
      --stored_;
      fs::remove_all(recordings() / recording_id(stored_));
    }
  }

  // The main window's reload as the shell hands it over, then the press, both from the
  // thread that runs the window's events. Seconds from the press to the running capture.
  std::optional<double> press_during_reload() {
    std::promise<void> answered;
    auto done = answered.get_future();
    shell::Invoke reload{"main", "get_state", base::Json::object(),
                         shell::Reply([&answered](bool, std::string) { answered.set_value(); })};
    const std::size_t inputs_before = hl_->audio_.running_inputs("mic");
    (void)bridge::invoke_handler(handle_, reload);
    const auto pressed = std::chrono::steady_clock::now();
    dictation::on_hotkey(handle_, hotkey_, platform::KeyState::kPressed);
    if (!wait_until([&] { return hl_->audio_.running_inputs("mic") > inputs_before; },
                    kWaitLimit)) {
      return std::nullopt;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    done.wait();
    dictation::on_hotkey(handle_, hotkey_, platform::KeyState::kReleased);
    dictation::discard_dictation(handle_);
    if (!wait_until(
            [&] {
              return core_->state.lock()->dictation_state == core::DictationState::kIdle &&
                     hl_->audio_.running_inputs("mic") == inputs_before;
            },
            kWaitLimit)) {
      return std::nullopt;
    }
    return seconds;
  }

 private:
  testing::TempDir dir_;
  platform::headless::HeadlessBackend* hl_ = nullptr;
  std::shared_ptr<core::Core> core_;
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
  platform::Shortcut hotkey_;
  std::size_t stored_ = 0;
};

Rig* rig = nullptr;

void BM_ViewState(benchmark::State& state) {
  rig->store(static_cast<std::size_t>(state.range(0)));
  (void)bridge::view_state(rig->app());
  for (auto _ : state) benchmark::DoNotOptimize(bridge::view_state(rig->app()));
}

// The reference: every meta.json read and parsed, twice, as the view state did before.
void BM_FullScanReference(benchmark::State& state) {
  rig->store(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(audio::list_recordings(rig->recordings()));
    benchmark::DoNotOptimize(audio::list_unreadable_recordings(rig->recordings()));
  }
}

// Nothing is due: the refused ones wait for the user. The clock moves 5 s a cycle, so the
// archive and share passes come at their own pace as in the running program.
void BM_IdleOutboxCycle(benchmark::State& state) {
  rig->store(static_cast<std::size_t>(state.range(0)));
  outbox::OutboxState cycle;
  std::uint64_t now = base::default_clock().wall_ms();
  (void)outbox::outbox_cycle(rig->app(), cycle, now);
  for (auto _ : state) {
    now += outbox::kOutboxCycleMs;
    benchmark::DoNotOptimize(outbox::outbox_cycle(rig->app(), cycle, now));
  }
}

void BM_PressToCaptureDuringReload(benchmark::State& state) {
  rig->store(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto seconds = rig->press_during_reload();
    if (!seconds) {
      state.SkipWithError("the press did not start a capture");
      break;
    }
    state.SetIterationTime(*seconds);
  }
}

BENCHMARK(BM_ViewState)->Arg(0)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScanReference)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleOutboxCycle)->Arg(10)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PressToCaptureDuringReload)
    ->Arg(0)
    ->Arg(3000)
    ->Iterations(1)
    ->Repetitions(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Rig the_rig;
    rig = &the_rig;
    benchmark::RunSpecifiedBenchmarks();
    rig = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
