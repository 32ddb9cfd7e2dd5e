// What thousands of stored recordings cost the running program, on the headless desktop: the
// main window's view state, an idle outbox cycle, the outbox's hourly clean-up and a hot-key
// press that comes while the main window reloads its state (as it does after every pasted
// dictation). Each at 0 or 10 and at 3,000 recordings, in one run; beside them the full read
// of every meta.json that a scan costs without the index (what the view state and every
// outbox cycle did before).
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

#include "audio/recordings.h"
#include "base/clock.h"
#include "bridge/dispatcher.h"
#include "bridge/view_state.h"
#include "core/hotkey.h"
#include "dictation/dictation.h"
#include "headless_desktop.h"
#include "outbox/outbox.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrova;
using bench::wait_until;
namespace fs = std::filesystem;

constexpr auto kWaitLimit = 30s;
// Short beside the figure measured: the capture starts in milliseconds.
constexpr auto kPoll = 100us;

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
  // Nothing listens there: nothing in these runs talks to the server.
  Rig() : desktop_("http://127.0.0.1:9", [](storage::Settings& s) { s.duck_music = false; }) {
    // The press comes from the registered key, as the desktop hands it over.
    if (!core::register_hotkey(app(), "Control+Alt+Space")) std::abort();
    hotkey_ = desktop_.core().state.lock()->hotkey->shortcut;
  }

  shell::AppHandle& app() { return desktop_.app(); }
  platform::headless::HeadlessAudio& audio() { return desktop_.backend().audio_; }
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
    const std::size_t inputs_before = audio().running_inputs("mic");
    (void)bridge::invoke_handler(app(), reload);
    const auto pressed = std::chrono::steady_clock::now();
    dictation::on_hotkey(app(), hotkey_, platform::KeyState::kPressed);
    if (!wait_until([&] { return audio().running_inputs("mic") > inputs_before; }, kWaitLimit,
                    kPoll)) {
      return std::nullopt;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    done.wait();
    // The capture runs a moment before its dictation is in the state; a discard before that
    // finds nothing to discard and leaves it recording.
    if (!wait_until([&] { return desktop_.dictation_state() == core::DictationState::kRecording; },
                    kWaitLimit, kPoll)) {
      return std::nullopt;
    }
    dictation::on_hotkey(app(), hotkey_, platform::KeyState::kReleased);
    dictation::discard_dictation(app());
    if (!wait_until(
            [&] {
              return desktop_.dictation_state() == core::DictationState::kIdle &&
                     audio().running_inputs("mic") == inputs_before;
            },
            kWaitLimit, kPoll)) {
      return std::nullopt;
    }
    return seconds;
  }

 private:
  bench::HeadlessDesktop desktop_;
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

// The hourly clean-up when nothing is old enough to go, as with recordings of the last hours.
// Its clock stands still: moved by an hour a pass, the recordings would come of age within a
// few hundred passes and go, and the benchmarks after it would find none.
void BM_IdleCleanUpPass(benchmark::State& state) {
  rig->store(static_cast<std::size_t>(state.range(0)));
  const std::uint64_t now = base::default_clock().wall_ms();
  outbox::clean_old_recordings(rig->app(), now);
  for (auto _ : state) outbox::clean_old_recordings(rig->app(), now);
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
BENCHMARK(BM_IdleCleanUpPass)->Arg(10)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PressToCaptureDuringReload)
    ->Arg(0)
    ->Arg(3000)
    ->Iterations(1)
    ->Repetitions(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return bench::run_with_rig(argc, argv, rig); }
