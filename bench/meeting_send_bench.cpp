// Sending a stored meeting from disk: every batch of ten 10-second parts with its overlap part
// to the stand-in, which answers at once, then the protocol. A 10-minute and a 2-hour meeting,
// with the time of the whole send and the peak memory the process grew by while sending. The
// stand-in runs as a program of its own, so its memory is not counted. Beside them, in the
// same run: the time to read every part file once, and the size of one batch's parts, the
// least a sender that holds a batch needs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/request.h"
#include "audio/recordings.h"
#include "audio/segments.h"
#include "dictation/send.h"
#include "platform/headless/headless.h"
#include "standin_process.h"
#include "support/figures.h"
#include "support/support.h"

namespace {

using namespace wendrova;

constexpr double kPartSeconds = 10.0;
constexpr std::uint64_t kBatchParts = 10 + 1;  // ten parts and the overlap part

// The peak resident memory since the last reset, in KiB (VmHWM of /proc/self/status).
std::uint64_t peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::filesystem::path store_meeting(const std::filesystem::path& recordings, std::uint32_t parts) {
  audio::Meta meta;
  meta.id = "1700000000000-0000beef";
  meta.kind = audio::RecordingKind::kMeeting;
  meta.state = audio::RecordingState::kPending;
  meta.created_at = 1'700'000'000'000;
  meta.language = "de";
  const auto folder = recordings / meta.id;
  std::filesystem::create_directories(folder);
  std::vector<float> samples(static_cast<std::size_t>(kPartSeconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 64 < 32) ? 0.2f : -0.2f;
  const std::string wav = audio::write_wav(samples);
  std::ofstream list(folder / "segments.txt", std::ios::binary);
  for (std::uint32_t n = 0; n < parts; ++n) {
    std::ofstream(folder / audio::segment_file_name(n, false), std::ios::binary) << wav;
    list << audio::segment_line(n, kPartSeconds);
  }
  (void)audio::write_meta(folder, meta);
  return folder;
}

void BM_SendStoredMeeting(benchmark::State& state) {
  platform::headless::install();
  const auto parts = static_cast<std::uint32_t>(state.range(0));
  bench::StandinProcess server;
  if (!server.start()) return state.SkipWithError("stand-in did not start");
  testing::TempDir dir;
  api::ProcessingService service;
  service.client = *api::make_api_client(server.base_url);
  service.store.data_dir = dir.path();
  service.store.records = storage::ProtectedStore{dir.path(), false};
  service.store.name = "install-cli";
  service.data_dir = dir.path();

  std::uint64_t grown = 0;
  double read_seconds = 0.0;
  std::uint64_t batch_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir.path() / "recordings");
    const auto folder = store_meeting(dir.path() / "recordings", parts);
    const auto read_start = std::chrono::steady_clock::now();
    std::uint64_t part_bytes = 0;
    for (std::uint32_t n = 0; n < parts; ++n) {
      part_bytes = testing::read_file(folder / audio::segment_file_name(n, false)).size();
    }
    read_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - read_start).count();
    batch_bytes = kBatchParts * part_bytes;
    reset_peak();
    const std::uint64_t before = peak_kib();
    state.ResumeTiming();
    dictation::SendResult result;
    do {
      result = dictation::send_stored_recording(folder, service, api::now_millis());
    } while (result && *result == dictation::SendOutcome::batch_sent);
    state.PauseTiming();
    if (!result || *result != dictation::SendOutcome::finished) {
      state.SkipWithError("the meeting was not sent");
    }
    grown = testing::growth(before, peak_kib());
    state.ResumeTiming();
  }
  state.counters["parts"] = parts;
  state.counters["peak_growth_mib"] = static_cast<double>(grown) / 1024.0;
  state.counters["batch_mib"] = static_cast<double>(batch_bytes) / 1048576.0;
  state.counters["read_parts_ms"] =
      state.iterations() > 0 ? 1000.0 * read_seconds / static_cast<double>(state.iterations()) : 0;
}

BENCHMARK(BM_SendStoredMeeting)->Arg(60)->Arg(720)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
