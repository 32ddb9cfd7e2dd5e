// 48 kHz stereo to 16 kHz mono for one minute of audio, through our resampler and, for
// comparison, through libsoxr; plus the stop band and the passband each of them reaches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "audio/resample.h"

#ifdef WENDROVA_HAVE_SOXR
#include <soxr.h>
#endif

namespace {

constexpr std::uint32_t kInputRate = 48000;
constexpr std::size_t kSeconds = 60;
constexpr std::size_t kFrames = kInputRate * kSeconds;
constexpr std::size_t kChunkFrames = kInputRate / 4;  // one 250-ms capture cycle

// Speech-like test material: two tones and some noise, slightly different per channel.
const std::vector<float>& interleaved_stereo() {
  static const std::vector<float> samples = [] {
    std::vector<float> out(kFrames * 2);
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (std::size_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(i) / kInputRate;
      const float tone = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220 * t)) +
                         0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 3100 * t));
      out[2 * i] = tone + noise(gen);
      out[2 * i + 1] = 0.8f * tone + noise(gen);
    }
    return out;
  }();
  return samples;
}

void downmix(std::span<const float> stereo, std::vector<float>& mono) {
  mono.resize(stereo.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
  }
}

void BM_Wendrova_48kStereoTo16kMono(benchmark::State& state) {
  const auto& input = interleaved_stereo();
  std::vector<float> mono;
  for (auto _ : state) {
    auto r = wendrova::audio::make_resampler(kInputRate);
    std::size_t produced = 0;
    for (std::size_t at = 0; at < kFrames; at += kChunkFrames) {
      downmix(std::span(input).subspan(2 * at, 2 * kChunkFrames), mono);
      produced += wendrova::audio::resample_push(r, mono).size();
    }
    benchmark::DoNotOptimize(produced);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Wendrova_48kStereoTo16kMono)->Unit(benchmark::kMillisecond);

// The gain (dB) of a half-second 48 kHz sine of the given frequency, from the output's RMS
// once the filter has settled.
template <class Convert>
double gain_db(Convert& convert, double hz) {
  std::vector<float> in(kInputRate / 2);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / kInputRate));
  }
  const std::vector<float> out = convert(in);
  const std::size_t settle = 400;
  double in_sum = 0.0, out_sum = 0.0;
  for (float v : in) in_sum += static_cast<double>(v) * v;
  for (std::size_t i = settle; i + settle < out.size(); ++i) {
    out_sum += static_cast<double>(out[i]) * out[i];
  }
  const double in_rms = std::sqrt(in_sum / static_cast<double>(in.size()));
  const double out_rms = std::sqrt(out_sum / static_cast<double>(out.size() - 2 * settle));
  return 20.0 * std::log10(std::max(out_rms, 1e-12) / in_rms);
}

// The worst gain (dB) of a 48 kHz sine between 9 kHz and 23.9 kHz, all of which would alias
// into the 16 kHz output.
template <class Convert>
double worst_stopband_db(Convert convert) {
  double worst = -300.0;
  for (double hz = 9000; hz < 24000; hz += 100) worst = std::max(worst, gain_db(convert, hz));
  return worst;
}

// The passband, from tones every 50 Hz: the largest deviation from 0 dB up to 3.4 kHz (the
// band speech needs) and up to 6 kHz, and the highest tone still within 1 dB and 3 dB.
template <class Convert>
void passband(benchmark::State& state, Convert convert) {
  double ripple_speech = 0.0, ripple_6k = 0.0, edge_1db = 0.0, edge_3db = 0.0;
  bool within_1db = true, within_3db = true;
  for (double hz = 50; hz < 8000; hz += 50) {
    const double g = gain_db(convert, hz);
    if (hz <= 3400) ripple_speech = std::max(ripple_speech, std::fabs(g));
    if (hz <= 6000) ripple_6k = std::max(ripple_6k, std::fabs(g));
    within_1db = within_1db && g > -1.0;
    within_3db = within_3db && g > -3.0;
    if (within_1db) edge_1db = hz;
    if (within_3db) edge_3db = hz;
  }
  state.counters["ripple_db_to_3k4"] = ripple_speech;
  state.counters["ripple_db_to_6k"] = ripple_6k;
  state.counters["edge_hz_1db"] = edge_1db;
  state.counters["edge_hz_3db"] = edge_3db;
}

void BM_Wendrova_StopBand(benchmark::State& state) {
  double worst = 0.0;
  for (auto _ : state) {
    worst = worst_stopband_db([](const std::vector<float>& in) {
      auto r = wendrova::audio::make_resampler(kInputRate);
      return wendrova::audio::resample_push(r, in);
    });
  }
  state.counters["stopband_db"] = worst;
}
BENCHMARK(BM_Wendrova_StopBand)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Wendrova_PassBand(benchmark::State& state) {
  for (auto _ : state) {
    passband(state, [](const std::vector<float>& in) {
      auto r = wendrova::audio::make_resampler(kInputRate);
      return wendrova::audio::resample_push(r, in);
    });
  }
}
BENCHMARK(BM_Wendrova_PassBand)->Iterations(1)->Unit(benchmark::kMillisecond);

#ifdef WENDROVA_HAVE_SOXR

std::vector<float> soxr_convert(soxr_t soxr, std::span<const float> in, bool last) {
  std::vector<float> out(in.size() / 3 + 64);
  std::size_t done = 0;
  soxr_process(soxr, in.data(), in.size(), nullptr, out.data(), out.size(), &done);
  out.resize(done);
  if (last) {
    std::vector<float> tail(4096);
    std::size_t more = 0;
    soxr_process(soxr, nullptr, 0, nullptr, tail.data(), tail.size(), &more);
    out.insert(out.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(more));
  }
  return out;
}

soxr_t make_soxr(unsigned long recipe) {
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  soxr_t soxr =
      soxr_create(kInputRate, wendrova::audio::kSampleRate, 1, &error, &io, &quality, nullptr);
  return error ? nullptr : soxr;
}

void BM_Soxr_48kStereoTo16kMono(benchmark::State& state) {
  const auto& input = interleaved_stereo();
  std::vector<float> mono;
  for (auto _ : state) {
    soxr_t soxr = make_soxr(static_cast<unsigned long>(state.range(0)));
    if (soxr == nullptr) {
      state.SkipWithError("soxr_create failed");
      return;
    }
    std::size_t produced = 0;
    for (std::size_t at = 0; at < kFrames; at += kChunkFrames) {
      downmix(std::span(input).subspan(2 * at, 2 * kChunkFrames), mono);
      produced += soxr_convert(soxr, mono, at + kChunkFrames >= kFrames).size();
    }
    soxr_delete(soxr);
    benchmark::DoNotOptimize(produced);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Soxr_48kStereoTo16kMono)
    ->ArgName("quality")
    ->Arg(SOXR_QQ)
    ->Arg(SOXR_LQ)
    ->Arg(SOXR_MQ)
    ->Arg(SOXR_HQ)
    ->Unit(benchmark::kMillisecond);

void BM_Soxr_StopBand(benchmark::State& state) {
  double worst = 0.0;
  for (auto _ : state) {
    worst = worst_stopband_db([&](const std::vector<float>& in) {
      soxr_t soxr = make_soxr(static_cast<unsigned long>(state.range(0)));
      auto out = soxr_convert(soxr, in, true);
      soxr_delete(soxr);
      return out;
    });
  }
  state.counters["stopband_db"] = worst;
}
void BM_Soxr_PassBand(benchmark::State& state) {
  for (auto _ : state) {
    passband(state, [&](const std::vector<float>& in) {
      soxr_t soxr = make_soxr(static_cast<unsigned long>(state.range(0)));
      auto out = soxr_convert(soxr, in, true);
      soxr_delete(soxr);
      return out;
    });
  }
}
BENCHMARK(BM_Soxr_PassBand)
    ->ArgName("quality")
    ->Arg(SOXR_HQ)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Soxr_StopBand)
    ->ArgName("quality")
    ->Arg(SOXR_LQ)
    ->Arg(SOXR_MQ)
    ->Arg(SOXR_HQ)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

#endif

}  // namespace

BENCHMARK_MAIN();
