// The time the user waits after releasing the hot key until the text is typed: from the finish
// of a 5 s and a 60 s dictation to the Ctrl+V of the paste, on the headless desktop with the
// stand-in answering at once. Counters split it at the moment the text reaches the clipboard:
// what comes after is paste_text's fixed 60 ms wait and the key strokes. Beside it, in the same
// run, the floor: the capture's 120 ms after the release, the same audio read from its folder
// and sent to the stand-in by the same request, and the paste's 60 ms wait; what the program
// adds to that is its own cost.
// Run it beside a load (e.g. `stress-ng --cpu 4`) to see what the files' flushes add.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/install.h"
#include "api/request.h"
#include "audio/capture.h"
#include "audio/segments.h"
#include "base/clock.h"
#include "dictation/dictation.h"
#include "headless_desktop.h"
#include "standin/server.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrova;
using bench::wait_until;

constexpr std::size_t kRate = 16000;
constexpr std::size_t kFeedBlock = kRate / 4;  // what the sound system hands over per 250 ms
// Long enough for the context grab of the start to be over, as in any real dictation.
constexpr auto kShortestRecording = 600ms;
constexpr auto kWaitLimit = 30s;
// The fixed waits of the path: the capture records on for 120 ms after the release, and
// paste_text waits 60 ms between the text on the clipboard and the keys.
constexpr auto kStopDelay = 120ms;
constexpr auto kPasteWait = 60ms;

// A speaking voice as far as the level checks go: a 220 Hz tone with a slow swell.
std::vector<float> voice_block(std::size_t first_sample) {
  std::vector<float> out(kFeedBlock);
  for (std::size_t i = 0; i < kFeedBlock; ++i) {
    const double t = static_cast<double>(first_sample + i) / kRate;
    out[i] =
        static_cast<float>((0.2 + 0.1 * std::sin(t * 3.0)) * std::sin(t * 2.0 * 3.14159 * 220));
  }
  return out;
}

// The desktop program's dictation path on the headless platform, talking to the stand-in.
class Rig {
 public:
  Rig() {
    if (!server_.start()) std::abort();
    {
      std::lock_guard lock(server_.state().mutex);
      server_.state().transcript = "Das ist der diktierte Text.";
    }
    desktop_.emplace(server_.base_url());
    hl_ = &desktop_->backend();
    hl_->foreground_.set(platform::ForegroundWindow{4242, "/usr/bin/gedit", "Brief.txt"});
  }

  ~Rig() {
    desktop_.reset();
    server_.stop();
  }

  struct Times {
    double to_ctrl_v = 0;     // release to Ctrl+V, seconds
    double to_clipboard = 0;  // release to the text on the clipboard
  };

  // One dictation of that many seconds of audio; none when it did not end in a paste.
  std::optional<Times> dictate(std::size_t seconds) {
    const auto started = std::chrono::steady_clock::now();
    dictation::start_dictation(app());
    if (state() != core::DictationState::kRecording) return std::nullopt;
    if (!wait_until([&] { return hl_->audio_.running_inputs("mic") > 0; }, kWaitLimit)) {
      return std::nullopt;
    }
    const std::size_t samples = seconds * kRate;
    for (std::size_t at = 0; at < samples; at += kFeedBlock) {
      hl_->audio_.feed("mic", voice_block(at));
    }
    // The capture writes as the audio comes in; only what a live recording would still have
    // open at the release is left for the finish.
    const double fed = static_cast<double>(samples) / kRate;
    if (!wait_until([&] { return recorded_seconds() >= fed - 0.3; }, kWaitLimit)) {
      return std::nullopt;
    }
    std::this_thread::sleep_until(started + kShortestRecording);

    const std::size_t taps_before = ctrl_v_count();
    const auto released = base::default_clock().now();
    dictation::finish_dictation(app(), false);
    if (!wait_until([&] { return ctrl_v_count() > taps_before; }, kWaitLimit)) return std::nullopt;

    Times times;
    for (const auto& entry : hl_->keys_.log()) {
      if (entry.event == "tap v" && entry.at >= released) {
        times.to_ctrl_v = std::chrono::duration<double>(entry.at - released).count();
        break;
      }
    }
    for (const auto& entry : hl_->clipboard_.log()) {
      if (entry.action == "set" && entry.at >= released) {
        times.to_clipboard = std::chrono::duration<double>(entry.at - released).count();
        break;
      }
    }
    // The paste job restores the clipboard 400 ms after the keys; let it end before the next.
    wait_until([&] { return state() == core::DictationState::kIdle; }, kWaitLimit);
    std::this_thread::sleep_for(500ms);
    std::error_code ec;
    std::filesystem::remove_all(audio::recordings_dir(), ec);
    return times;
  }

  // A recording of that many seconds as the capture leaves it, for the floor.
  std::filesystem::path stored_recording(std::size_t seconds) {
    const auto folder = desktop_->dir() / "floor" / std::to_string(seconds);
    std::filesystem::create_directories(folder);
    auto writer = audio::open_segment_writer(folder);
    if (!writer) std::abort();
    for (std::size_t at = 0; at < seconds * kRate; at += kFeedBlock) {
      if (!audio::write_samples(*writer, voice_block(at))) std::abort();
    }
    if (!audio::finish_segments(std::move(*writer))) std::abort();
    return folder;
  }

  // Seconds for the fixed waits and the request alone: the recording's audio sent as the
  // dictation's own send does, without the program's steps around it.
  std::expected<double, std::string> floor(const std::filesystem::path& folder,
                                           std::uint32_t segments) {
    api::ProcessingService service;
    core::Core& core = desktop_->core();
    service.settings = core.state.lock()->settings;
    service.client = core.api;
    service.store = core.install;
    service.data_dir = core.install.data_dir;
    audio::Meta meta;
    meta.id = "1700000000000-0000f100";
    meta.kind = audio::RecordingKind::kDictation;
    meta.state = audio::RecordingState::kPending;
    meta.language = "de";
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kStopDelay);
    auto upload = api::streamed_wav_upload(folder, 0, segments);
    if (!upload) return std::unexpected(upload.error());
    if (auto sent = api::send_dictation(*upload, meta, service); !sent)
      return std::unexpected(sent.error().text);
    std::this_thread::sleep_for(kPasteWait);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

 private:
  shell::AppHandle& app() { return desktop_->app(); }
  core::DictationState state() { return desktop_->dictation_state(); }

  double recorded_seconds() {
    auto state = desktop_->core().state.lock();
    if (!state->dictation) return 0.0;
    return audio::capture_status(state->dictation->capture).seconds;
  }

  std::size_t ctrl_v_count() {
    std::size_t n = 0;
    for (const auto& entry : hl_->keys_.log()) n += entry.event == "tap v" ? 1 : 0;
    return n;
  }

  standin::Server server_;
  std::optional<bench::HeadlessDesktop> desktop_;
  platform::headless::HeadlessBackend* hl_ = nullptr;
};

Rig* rig = nullptr;

void BM_ReleaseToCtrlV(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  double clipboard = 0, after_clipboard = 0;
  for (auto _ : state) {
    auto times = rig->dictate(seconds);
    if (!times) {
      state.SkipWithError("the dictation did not end in a paste");
      break;
    }
    state.SetIterationTime(times->to_ctrl_v);
    clipboard += times->to_clipboard;
    after_clipboard += times->to_ctrl_v - times->to_clipboard;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["to_clipboard_ms"] = n > 0 ? 1000 * clipboard / n : 0;
  state.counters["clipboard_to_ctrl_v_ms"] = n > 0 ? 1000 * after_clipboard / n : 0;
}

void BM_FloorWaitsAndRequest(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  const auto folder = rig->stored_recording(seconds);
  const auto segments = static_cast<std::uint32_t>(audio::read_segments(folder).size());
  for (auto _ : state) {
    auto taken = rig->floor(folder, segments);
    if (!taken) {
      state.SkipWithError(taken.error().c_str());
      break;
    }
    state.SetIterationTime(*taken);
  }
}

BENCHMARK(BM_FloorWaitsAndRequest)
    ->Arg(5)
    ->Arg(60)
    ->Iterations(1)
    ->Repetitions(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

BENCHMARK(BM_ReleaseToCtrlV)
    ->Arg(5)
    ->Arg(60)
    ->Iterations(1)
    ->Repetitions(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return bench::run_with_rig(argc, argv, rig); }
