#include "audio/resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace wendrova::audio {
namespace {

// Filter length per input rate: 5.5 taps for every 2 kHz of input rate keeps the transition
// band narrow at any rate.
constexpr double kTapsPerRate = 5.5 / 2000.0;
constexpr double kCutoffHz = 8000.0;

// Filter outputs computed together; each keeps its own sum in tap order, so blocking changes
// nothing in the result and lets the compiler use vector registers.
constexpr std::size_t kBlock = 8;

void run_fir(const std::vector<float>& taps, const float* window, std::size_t count, float* out) {
  const std::size_t n = taps.size();
  std::size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    std::array<float, kBlock> acc;
    acc.fill(-0.0f);
    for (std::size_t j = 0; j < n; ++j) {
      const float t = taps[j];
      const float* p = window + i + j;
      for (std::size_t k = 0; k < kBlock; ++k) acc[k] += p[k] * t;
    }
    std::memcpy(out + i, acc.data(), sizeof acc);
  }
  for (; i < count; ++i) {
    float y = -0.0f;
    for (std::size_t j = 0; j < n; ++j) y += window[i + j] * taps[j];
    out[i] = y;
  }
}

}  // namespace

Resampler make_resampler(std::uint32_t input_rate) {
  Resampler r;
  r.rate = std::max<std::uint32_t>(input_rate, 1);
  if (input_rate <= kSampleRate) {
    r.taps = {1.0f};
  } else {
    const auto d = static_cast<std::uint64_t>(std::ceil(kTapsPerRate * r.rate));
    const std::uint64_t n = d | 1;
    const double mid = static_cast<double>((n - 1) / 2);
    const double fc = kCutoffHz / r.rate;
    const double pi = std::numbers::pi;
    std::vector<double> taps(n);
    double sum = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
      const double x = static_cast<double>(j) - mid;
      const double h = x == 0.0 ? 2.0 * fc : std::sin(2.0 * pi * fc * x) / (pi * x);
      const double phase = static_cast<double>(j) / static_cast<double>(n - 1);
      const double w = 0.42 - 0.5 * std::cos(2.0 * pi * phase) + 0.08 * std::cos(4.0 * pi * phase);
      taps[j] = w * h;
      sum += taps[j];
    }
    r.taps.clear();
    for (double t : taps) r.taps.push_back(static_cast<float>(t / sum));
  }
  r.history.assign(r.taps.size() - 1, 0.0f);
  r.skip = (r.taps.size() - 1) / 2;
  return r;
}

std::vector<float> resample_push(Resampler& r, std::span<const float> input) {
  if (r.rate == kSampleRate) return {input.begin(), input.end()};

  std::vector<float> window(r.history);
  window.insert(window.end(), input.begin(), input.end());
  std::vector<float> fir(input.size());
  run_fir(r.taps, window.data(), input.size(), fir.data());
  const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(r.skip, fir.size()));
  r.skip -= dropped;
  r.filtered.insert(r.filtered.end(), fir.begin() + static_cast<std::ptrdiff_t>(dropped),
                    fir.end());
  r.history.assign(window.end() - static_cast<std::ptrdiff_t>(r.taps.size() - 1), window.end());

  // The step between outputs is rate / 16000 filtered samples, added as whole and remainder.
  const std::uint64_t whole_step = r.rate / kSampleRate;
  const std::uint32_t frac_step = r.rate % kSampleRate;
  std::vector<float> out;
  out.reserve(
      static_cast<std::size_t>(static_cast<double>(r.filtered.size()) * kSampleRate / r.rate + 2));
  while (r.position + 1 < r.filtered.size()) {
    const auto h = static_cast<std::size_t>(r.position);
    const auto frac = static_cast<float>(static_cast<double>(r.position_frac) / kSampleRate);
    out.push_back((1.0f - frac) * r.filtered[h] + frac * r.filtered[h + 1]);
    r.position_frac += frac_step;
    r.position += whole_step;
    if (r.position_frac >= kSampleRate) {
      r.position_frac -= kSampleRate;
      r.position += 1;
    }
  }
  const std::uint64_t consumed = std::min<std::uint64_t>(r.position, r.filtered.size());
  r.filtered.erase(r.filtered.begin(), r.filtered.begin() + static_cast<std::ptrdiff_t>(consumed));
  r.position -= consumed;
  return out;
}

std::vector<std::vector<float>> decode_wav_channels(std::string_view frames, std::uint32_t rate,
                                                    std::uint16_t channels) {
  const std::size_t width = std::size_t{2} * std::max<std::uint16_t>(channels, 1);
  const std::size_t n = frames.size() / width;
  std::vector<std::vector<float>> result(std::max<std::uint16_t>(channels, 1));
  // One filter design serves every channel.
  const bool resample = rate != kSampleRate && n > 0;
  Resampler prototype = resample ? make_resampler(rate) : Resampler{};
  for (std::size_t k = 0; k < result.size(); ++k) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(frames.data() + i * width + 2 * k);
      const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0]) |
                                                   static_cast<std::uint16_t>(p[1] << 8));
      samples[i] = static_cast<float>(value) * (1.0f / 32768.0f);
    }
    if (!resample) {
      result[k] = std::move(samples);
      continue;
    }
    Resampler r = prototype;
    std::vector<float> out = resample_push(r, samples);
    const std::vector<float> flush((r.taps.size() - 1) / 2 + 2, 0.0f);
    std::vector<float> tail = resample_push(r, flush);
    out.insert(out.end(), tail.begin(), tail.end());
    const auto limit = static_cast<std::size_t>(
        std::floor(static_cast<double>(n) * kSampleRate / static_cast<double>(rate)));
    if (out.size() > limit) out.resize(limit);
    result[k] = std::move(out);
  }
  return result;
}

std::vector<float> mix_to_mono(const std::vector<std::vector<float>>& channels, std::size_t n,
                               float divisor) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    float sum = -0.0f;
    for (const auto& channel : channels) sum += channel[i];
    out[i] = sum / divisor;
  }
  return out;
}

}  // namespace wendrova::audio
