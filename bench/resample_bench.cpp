// 48 kHz and 44.1 kHz stereo to 16 kHz mono for one minute of audio, through our resampler
// and, for comparison, through libsoxr; plus the stop band and the passband each of them
// reaches, and what is left of the image a 7 kHz tone at 44.1 kHz makes at 5.1 kHz (the
// interpolation's image at 44.1 - 7 kHz, folded by the 16 kHz output).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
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

// Speech-like test material: two tones and some noise, slightly different per channel.
const std::vector<float>& interleaved_stereo(std::uint32_t rate) {
  static std::map<std::uint32_t, std::vector<float>> made;
  auto& out = made[rate];
  if (!out.empty()) return out;
  const std::size_t frames = std::size_t{rate} * kSeconds;
  out.resize(frames * 2);
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const float tone = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220 * t)) +
                       0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 3100 * t));
    out[2 * i] = tone + noise(gen);
    out[2 * i + 1] = 0.8f * tone + noise(gen);
  }
  return out;
}

void downmix(std::span<const float> stereo, std::vector<float>& mono) {
  mono.resize(stereo.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
  }
}

// Argument: the input rate.
void BM_Wendrova_StereoTo16kMono(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto& input = interleaved_stereo(rate);
  const std::size_t frames = input.size() / 2;
  const std::size_t chunk = rate / 4;  // one 250-ms capture cycle
  std::vector<float> mono;
  for (auto _ : state) {
    auto r = wendrova::audio::make_resampler(rate);
    std::size_t produced = 0;
    for (std::size_t at = 0; at < frames; at += chunk) {
      downmix(std::span(input).subspan(2 * at, 2 * std::min(chunk, frames - at)), mono);
      produced += wendrova::audio::resample_push(r, mono).size();
    }
    benchmark::DoNotOptimize(produced);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Wendrova_StereoTo16kMono)
    ->ArgName("rate")
    ->Arg(48000)
    ->Arg(44100)
    ->Unit(benchmark::kMillisecond);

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

// The level (dB) at `image` Hz of the 16 kHz output of a 2-second sine of `tone` Hz at `rate`,
// relative to the tone's own level in the output. Both lie on whole cycles of the one settled
// second that is measured, so a plain DFT sees neither leak into the other.
template <class Convert>
double image_db(Convert convert, double tone, double image) {
  const std::uint32_t rate = 44100;
  std::vector<float> in(2 * rate);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * tone * i / rate));
  }
  const std::vector<float> out = convert(rate, in);
  const std::size_t from = 4000, count = 16000;
  if (out.size() < from + count) return 0.0;
  auto amplitude = [&](double hz) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0;
      re += out[from + i] * std::cos(phase);
      im += out[from + i] * std::sin(phase);
    }
    return std::hypot(re, im);
  };
  return 20.0 * std::log10(std::max(amplitude(image), 1e-300) / amplitude(tone));
}

void BM_Wendrova_Image44k(benchmark::State& state) {
  double db = 0.0;
  for (auto _ : state) {
    db = image_db(
        [](std::uint32_t rate, const std::vector<float>& in) {
          auto r = wendrova::audio::make_resampler(rate);
          return wendrova::audio::resample_push(r, in);
        },
        7000, 5100);
  }
  state.counters["image_db_7k_at_5k1"] = db;
}
BENCHMARK(BM_Wendrova_Image44k)->Iterations(1)->Unit(benchmark::kMillisecond);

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
  std::vector<float> out(in.size() / 2 + 64);  // room for any input rate from 32 kHz up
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

soxr_t make_soxr(unsigned long recipe, std::uint32_t rate = kInputRate) {
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  soxr_t soxr = soxr_create(rate, wendrova::audio::kSampleRate, 1, &error, &io, &quality, nullptr);
  return error ? nullptr : soxr;
}

// Arguments: the quality recipe, the input rate.
void BM_Soxr_StereoTo16kMono(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  const auto& input = interleaved_stereo(rate);
  const std::size_t frames = input.size() / 2;
  const std::size_t chunk = rate / 4;
  std::vector<float> mono;
  for (auto _ : state) {
    soxr_t soxr = make_soxr(static_cast<unsigned long>(state.range(0)), rate);
    if (soxr == nullptr) {
      state.SkipWithError("soxr_create failed");
      return;
    }
    std::size_t produced = 0;
    for (std::size_t at = 0; at < frames; at += chunk) {
      downmix(std::span(input).subspan(2 * at, 2 * std::min(chunk, frames - at)), mono);
      produced += soxr_convert(soxr, mono, at + chunk >= frames).size();
    }
    soxr_delete(soxr);
    benchmark::DoNotOptimize(produced);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Soxr_StereoTo16kMono)
    ->ArgNames({"quality", "rate"})
    ->ArgsProduct({{SOXR_QQ, SOXR_LQ, SOXR_MQ, SOXR_HQ}, {48000, 44100}})
    ->Unit(benchmark::kMillisecond);

void BM_Soxr_Image44k(benchmark::State& state) {
  double db = 0.0;
  for (auto _ : state) {
    db = image_db(
        [&](std::uint32_t rate, const std::vector<float>& in) {
          soxr_t soxr = make_soxr(static_cast<unsigned long>(state.range(0)), rate);
          auto out = soxr_convert(soxr, in, true);
          soxr_delete(soxr);
          return out;
        },
        7000, 5100);
  }
  state.counters["image_db_7k_at_5k1"] = db;
}
BENCHMARK(BM_Soxr_Image44k)
    ->ArgName("quality")
    ->Arg(SOXR_HQ)
    ->Iterations(1)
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
