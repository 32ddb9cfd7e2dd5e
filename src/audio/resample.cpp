#include "audio/resample.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace wendrova::audio {
namespace {

// Filter length per input rate: 5.5 taps for every 2 kHz of input rate keeps the transition
// band narrow at any rate.
constexpr double kTapsPerRate = 5.5 / 2000.0;
constexpr double kCutoffHz = 8000.0;

// Inputs beyond this size (or not numbers) may make a filter output overflow; only then can
// the sample after an output at a whole position change that output (0 * inf), so only then
// is it computed for such outputs.
constexpr float kSafeMagnitude = 1e37f;
constexpr std::size_t kLanes = 8;
constexpr std::size_t kPieceSamples = std::size_t{1} << 16;

// Compares magnitudes as bit patterns, where infinities and NaNs sort above every number.
bool all_moderate(std::span<const float> samples) {
  const auto limit = std::bit_cast<std::int32_t>(kSafeMagnitude);
  std::array<std::int32_t, kLanes> beyond{};
  std::size_t i = 0;
  for (; i + kLanes <= samples.size(); i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      beyond[l] |= (std::bit_cast<std::int32_t>(samples[i + l]) & 0x7fffffff) > limit;
    }
  }
  for (; i < samples.size(); ++i) {
    beyond[0] |= (std::bit_cast<std::int32_t>(samples[i]) & 0x7fffffff) > limit;
  }
  return std::ranges::none_of(beyond, [](std::int32_t b) { return b != 0; });
}

// One filter output: the window times the taps, summed in tap order from -0.0.
float fir_at(const float* window, const float* taps, std::size_t n) {
  float y = -0.0f;
  for (std::size_t j = 0; j < n; ++j) y += window[j] * taps[j];
  return y;
}

// The kernels below compute many filter outputs at once, each in a lane of its own with the
// same order of operations as fir_at, so they change nothing in the result.

// out[k] = fir_at(in + k) for k < count: consecutive outputs side by side.
void dense_portable(const float* in, const float* taps, std::size_t n, std::size_t count,
                    float* out) {
  std::size_t k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    std::array<float, kLanes> acc;
    acc.fill(-0.0f);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t l = 0; l < kLanes; ++l) acc[l] += in[k + j + l] * taps[j];
    }
    std::memcpy(out + k, acc.data(), sizeof acc);
  }
  for (; k < count; ++k) out[k] = fir_at(in + k, taps, n);
}

// lanes holds kLanes interleaved streams (lanes[kLanes * a + l] is sample a of stream l);
// out[kLanes * i + l] = the filter output of stream l whose window starts at starts[i].
void lanes_portable(const float* lanes, const float* taps, std::size_t n,
                    std::span<const std::uint32_t> starts, float* out) {
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::array<float, kLanes> acc;
    acc.fill(-0.0f);
    const float* p = lanes + kLanes * starts[i];
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t l = 0; l < kLanes; ++l) acc[l] += p[kLanes * j + l] * taps[j];
    }
    std::memcpy(out + kLanes * i, acc.data(), sizeof acc);
  }
}

// lanes[kLanes * a + l] = stream l's sample a, stream l starting `shift` * l after `from`.
void interleave_portable(const float* from, std::size_t shift, std::size_t span, float* lanes) {
  for (std::size_t l = 0; l < kLanes; ++l) {
    const float* stream = from + shift * l;
    for (std::size_t a = 0; a < span; ++a) lanes[kLanes * a + l] = stream[a];
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define WENDROVA_RESAMPLE_AVX2 1

// Eight samples of each stream at a time, turned by an 8 x 8 transposition in registers.
__attribute__((target("avx2"))) void interleave_avx2(const float* from, std::size_t shift,
                                                     std::size_t span, float* lanes) {
  std::size_t a = 0;
  for (; a + kLanes <= span; a += kLanes) {
    __m256 r[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) r[l] = _mm256_loadu_ps(from + shift * l + a);
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    float* to = lanes + kLanes * a;
    _mm256_storeu_ps(to + 0 * kLanes, _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_storeu_ps(to + 1 * kLanes, _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_storeu_ps(to + 2 * kLanes, _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_storeu_ps(to + 3 * kLanes, _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_storeu_ps(to + 4 * kLanes, _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_storeu_ps(to + 5 * kLanes, _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_storeu_ps(to + 6 * kLanes, _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_storeu_ps(to + 7 * kLanes, _mm256_permute2f128_ps(u3, u7, 0x31));
  }
  for (; a < span; ++a) {
    for (std::size_t l = 0; l < kLanes; ++l) lanes[kLanes * a + l] = from[shift * l + a];
  }
}

// Multiplications and additions stay separate instructions: a fused one rounds once and would
// give other samples, so only "avx2" is enabled here, never "fma".
__attribute__((target("avx2"))) void dense_avx2(const float* in, const float* taps, std::size_t n,
                                                std::size_t count, float* out) {
  std::size_t k = 0;
  for (; k + 4 * kLanes <= count; k += 4 * kLanes) {
    __m256 a0 = _mm256_set1_ps(-0.0f), a1 = a0, a2 = a0, a3 = a0;
    const float* p = in + k;
    for (std::size_t j = 0; j < n; ++j) {
      const __m256 t = _mm256_broadcast_ss(taps + j);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(p + j), t));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(p + j + 8), t));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(p + j + 16), t));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(p + j + 24), t));
    }
    _mm256_storeu_ps(out + k, a0);
    _mm256_storeu_ps(out + k + 8, a1);
    _mm256_storeu_ps(out + k + 16, a2);
    _mm256_storeu_ps(out + k + 24, a3);
  }
  for (; k + kLanes <= count; k += kLanes) {
    __m256 a = _mm256_set1_ps(-0.0f);
    for (std::size_t j = 0; j < n; ++j) {
      a = _mm256_add_ps(a,
                        _mm256_mul_ps(_mm256_loadu_ps(in + k + j), _mm256_broadcast_ss(taps + j)));
    }
    _mm256_storeu_ps(out + k, a);
  }
  for (; k < count; ++k) out[k] = fir_at(in + k, taps, n);
}

// Eight windows at a time: eight independent sums keep the adder busy despite its latency.
__attribute__((target("avx2"))) void lanes_avx2(const float* lanes, const float* taps,
                                                std::size_t n,
                                                std::span<const std::uint32_t> starts, float* out) {
  std::size_t i = 0;
  for (; i + 8 <= starts.size(); i += 8) {
    const float* p0 = lanes + kLanes * starts[i];
    const float* p1 = lanes + kLanes * starts[i + 1];
    const float* p2 = lanes + kLanes * starts[i + 2];
    const float* p3 = lanes + kLanes * starts[i + 3];
    const float* p4 = lanes + kLanes * starts[i + 4];
    const float* p5 = lanes + kLanes * starts[i + 5];
    const float* p6 = lanes + kLanes * starts[i + 6];
    const float* p7 = lanes + kLanes * starts[i + 7];
    __m256 a0 = _mm256_set1_ps(-0.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
           a7 = a0;
    for (std::size_t j = 0, at = 0; j < n; ++j, at += kLanes) {
      const __m256 t = _mm256_broadcast_ss(taps + j);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(p0 + at), t));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(p1 + at), t));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(p2 + at), t));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(p3 + at), t));
      a4 = _mm256_add_ps(a4, _mm256_mul_ps(_mm256_loadu_ps(p4 + at), t));
      a5 = _mm256_add_ps(a5, _mm256_mul_ps(_mm256_loadu_ps(p5 + at), t));
      a6 = _mm256_add_ps(a6, _mm256_mul_ps(_mm256_loadu_ps(p6 + at), t));
      a7 = _mm256_add_ps(a7, _mm256_mul_ps(_mm256_loadu_ps(p7 + at), t));
    }
    float* o = out + kLanes * i;
    _mm256_storeu_ps(o, a0);
    _mm256_storeu_ps(o + 8, a1);
    _mm256_storeu_ps(o + 16, a2);
    _mm256_storeu_ps(o + 24, a3);
    _mm256_storeu_ps(o + 32, a4);
    _mm256_storeu_ps(o + 40, a5);
    _mm256_storeu_ps(o + 48, a6);
    _mm256_storeu_ps(o + 56, a7);
  }
  for (; i < starts.size(); ++i) {
    const float* p = lanes + kLanes * starts[i];
    __m256 a = _mm256_set1_ps(-0.0f);
    for (std::size_t j = 0; j < n; ++j) {
      a = _mm256_add_ps(
          a, _mm256_mul_ps(_mm256_loadu_ps(p + kLanes * j), _mm256_broadcast_ss(taps + j)));
    }
    _mm256_storeu_ps(out + kLanes * i, a);
  }
}

bool has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
bool has_avx2() { return false; }
#endif

std::atomic<FilterKernel>& kernel_in_use() {
  static std::atomic<FilterKernel> kernel{has_avx2() ? FilterKernel::kAvx2
                                                     : FilterKernel::kPortable};
  return kernel;
}

void run_dense(const float* in, const float* taps, std::size_t n, std::size_t count, float* out) {
#ifdef WENDROVA_RESAMPLE_AVX2
  if (kernel_in_use().load(std::memory_order_relaxed) == FilterKernel::kAvx2) {
    return dense_avx2(in, taps, n, count, out);
  }
#endif
  dense_portable(in, taps, n, count, out);
}

void run_interleave(const float* from, std::size_t shift, std::size_t span, float* lanes) {
#ifdef WENDROVA_RESAMPLE_AVX2
  if (kernel_in_use().load(std::memory_order_relaxed) == FilterKernel::kAvx2) {
    return interleave_avx2(from, shift, span, lanes);
  }
#endif
  interleave_portable(from, shift, span, lanes);
}

void run_lanes(const float* lanes, const float* taps, std::size_t n,
               std::span<const std::uint32_t> starts, float* out) {
#ifdef WENDROVA_RESAMPLE_AVX2
  if (kernel_in_use().load(std::memory_order_relaxed) == FilterKernel::kAvx2) {
    return lanes_avx2(lanes, taps, n, starts, out);
  }
#endif
  lanes_portable(lanes, taps, n, starts, out);
}

// Output = (1 - frac) * first + frac * second. At a whole position that is the first filter
// output itself unless it is -0.0 or the second is not finite, so the second is only computed
// for those.
struct Combine {
  const float* window;  // history, for the second outputs computed on demand
  const float* taps;
  std::size_t n;
  bool moderate;  // all inputs finite and small enough that no filter output overflows

  bool needs_second(float frac) const { return frac != 0.0f || !moderate; }

  float operator()(std::uint64_t start, float frac, float first, const float* second) const {
    if (frac == 0.0f && moderate) {
      if (first != 0.0f || !std::signbit(first)) return first;
      const float next = fir_at(window + start + 1, taps, n);
      return (1.0f - frac) * first + frac * next;
    }
    return (1.0f - frac) * first + frac * *second;
  }
};

std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
  while (b != 0) a = std::exchange(b, a % b);
  return a;
}

float frac_of(std::uint64_t sixteenths) {
  const auto rest = static_cast<std::uint32_t>(sixteenths % kSampleRate);
  return rest == 0 ? 0.0f : static_cast<float>(static_cast<double>(rest) / kSampleRate);
}

// The outputs of one call: output k's window starts at (first + k * rate) / 16000 in history,
// at the fraction (first + k * rate) % 16000 / 16000 between two filter outputs.
struct Outputs {
  std::uint64_t first;  // in 16000ths of an input sample
  std::uint64_t rate;
  std::size_t count;
  std::uint64_t start(std::size_t k) const { return (first + k * rate) / kSampleRate; }
  float frac(std::size_t k) const { return frac_of(first + k * rate); }
};

template <class T>
std::unique_ptr<T[]> buffer(std::size_t n) {
  return std::make_unique_for_overwrite<T[]>(n);
}

// Outputs [from, to) through consecutive filter outputs.
void produce_dense(const Combine& combine, const Outputs& outputs, std::size_t from, float* out) {
  const std::size_t to = outputs.count;
  if (from == to) return;
  const std::uint64_t lo = outputs.start(from);
  const auto count = static_cast<std::size_t>(outputs.start(to - 1) + 2 - lo);
  auto fir = buffer<float>(count);
  run_dense(combine.window + lo, combine.taps, combine.n, count, fir.get());
  for (std::size_t k = from; k < to; ++k) {
    const std::uint64_t start = outputs.start(k);
    const float* f = fir.get() + (start - lo);
    out[k] = combine(start, outputs.frac(k), f[0], f + 1);
  }
}

struct LaneScratch {
  std::vector<std::uint32_t> jobs;  // window starts, relative to the first output's
  std::vector<std::uint32_t> first_job;
  std::vector<float> fracs;
  std::vector<float> lanes;  // the interleaved input
  std::vector<float> fir;    // the filter outputs, kLanes per job
};

// Outputs [0, kLanes * d), d a whole number of periods of the step: output i + l * d starts
// its window `shift` * l inputs after output i, at the same fraction. Lane l takes the outputs
// l * d ... l * d + d - 1, so every lane follows one pattern and only the filter outputs the
// interpolation uses are computed.
void produce_lanes(const Combine& combine, const Outputs& outputs, std::size_t d, std::size_t shift,
                   float* out) {
  // The working lists stay with the thread, so a long stream does not fault in fresh memory
  // for every piece.
  thread_local LaneScratch scratch;
  const std::uint64_t base = outputs.start(0);
  auto& jobs = scratch.jobs;
  auto& first_job = scratch.first_job;
  auto& fracs = scratch.fracs;
  jobs.clear();
  first_job.resize(d);
  fracs.resize(d);
  for (std::size_t i = 0; i < d; ++i) {
    const auto at = static_cast<std::uint32_t>(outputs.start(i) - base);
    fracs[i] = outputs.frac(i);
    first_job[i] = static_cast<std::uint32_t>(jobs.size());
    jobs.push_back(at);
    if (combine.needs_second(fracs[i])) jobs.push_back(at + 1);
  }
  const std::size_t span = static_cast<std::size_t>(outputs.start(d - 1) - base) + combine.n + 1;
  scratch.lanes.resize(kLanes * span);
  run_interleave(combine.window + base, shift, span, scratch.lanes.data());
  scratch.fir.resize(kLanes * jobs.size());
  run_lanes(scratch.lanes.data(), combine.taps, combine.n, jobs, scratch.fir.data());
  for (std::size_t i = 0; i < d; ++i) {
    const float* f = scratch.fir.data() + kLanes * first_job[i];
    const bool second = combine.needs_second(fracs[i]);
    for (std::size_t l = 0; l < kLanes; ++l) {
      out[l * d + i] = combine(base + jobs[first_job[i]] + shift * l, fracs[i], f[l],
                               second ? f + kLanes + l : nullptr);
    }
  }
}

// One piece of input: everything of resample_push but the pass-through.
void push_piece(Resampler& r, std::span<const float> input, std::vector<float>& result) {
  r.history.insert(r.history.end(), input.begin(), input.end());
  const std::size_t n = r.taps.size();
  const std::size_t length = r.history.size();

  // An output needs the filter outputs at its whole position and the one after it, so its
  // window must start before length - n.
  Outputs outputs{r.position * kSampleRate + r.position_frac, r.rate, 0};
  if (length > n) {
    const std::uint64_t end = static_cast<std::uint64_t>(length - n) * kSampleRate;
    if (outputs.first < end) {
      outputs.count = static_cast<std::size_t>((end - outputs.first + r.rate - 1) / r.rate);
    }
  }

  const std::size_t first_out = result.size();
  result.resize(first_out + outputs.count);
  if (outputs.count > 0) {
    float* out = result.data() + first_out;
    const Combine combine{r.history.data(), r.taps.data(), n, all_moderate(r.history)};
    // Positions repeat their pattern every `period` outputs, period * rate / 16000 inputs on.
    const std::uint64_t period = kSampleRate / gcd(r.rate, kSampleRate);
    const auto d = static_cast<std::size_t>(outputs.count / (kLanes * period) * period);
    if (d > 0) {
      produce_lanes(combine, outputs, d, static_cast<std::size_t>(d * r.rate / kSampleRate), out);
    }
    produce_dense(combine, outputs, kLanes * d, out);
  }

  const std::uint64_t next = outputs.first + outputs.count * r.rate;
  r.position = next / kSampleRate;
  r.position_frac = static_cast<std::uint32_t>(next % kSampleRate);
  // Keep the next output's window and at least the last N - 1 samples.
  const std::uint64_t consumed = std::min<std::uint64_t>(r.position, length - (n - 1));
  r.history.erase(r.history.begin(), r.history.begin() + static_cast<std::ptrdiff_t>(consumed));
  r.position -= consumed;
}

}  // namespace

FilterKernel filter_kernel() { return kernel_in_use().load(); }

bool select_filter_kernel(FilterKernel kernel) {
  if (kernel == FilterKernel::kAvx2 && !has_avx2()) return false;
  kernel_in_use().store(kernel);
  return true;
}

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
  r.position = (r.taps.size() - 1) / 2;
  return r;
}

void resample_append(Resampler& r, std::span<const float> input, std::vector<float>& out) {
  if (r.rate == kSampleRate) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  out.reserve(out.size() +
              static_cast<std::size_t>(static_cast<double>(input.size()) * kSampleRate / r.rate) +
              2);
  // Long inputs go through in pieces, which keeps the working buffers small; the output does
  // not depend on the cut.
  for (std::size_t at = 0; at < input.size(); at += kPieceSamples) {
    push_piece(r, input.subspan(at, std::min(kPieceSamples, input.size() - at)), out);
  }
}

std::vector<float> resample_push(Resampler& r, std::span<const float> input) {
  std::vector<float> out;
  resample_append(r, input, out);
  return out;
}

void pcm16_channels_into(std::string_view frames, std::uint16_t channels,
                         std::vector<std::vector<float>>& out) {
  const std::size_t count = std::max<std::uint16_t>(channels, 1);
  const std::size_t width = 2 * count;
  const std::size_t n = frames.size() / width;
  out.resize(count);
  for (auto& channel : out) channel.resize(n);
  const auto* p = reinterpret_cast<const unsigned char*>(frames.data());
  for (std::size_t k = 0; k < count; ++k) {
    float* to = out[k].data();
    const unsigned char* from = p + 2 * k;
    for (std::size_t i = 0; i < n; ++i, from += width) {
      const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(from[0]) |
                                                   static_cast<std::uint16_t>(from[1] << 8));
      to[i] = static_cast<float>(value) * (1.0f / 32768.0f);
    }
  }
}

std::vector<std::vector<float>> pcm16_channels(std::string_view frames, std::uint16_t channels) {
  std::vector<std::vector<float>> result;
  pcm16_channels_into(frames, channels, result);
  return result;
}

std::vector<std::vector<float>> decode_wav_channels(std::string_view frames, std::uint32_t rate,
                                                    std::uint16_t channels) {
  std::vector<std::vector<float>> result = pcm16_channels(frames, channels);
  const std::size_t n = result.front().size();
  if (rate == kSampleRate || n == 0) return result;
  // One filter design serves every channel.
  const Resampler prototype = make_resampler(rate);
  const auto limit = static_cast<std::size_t>(
      std::floor(static_cast<double>(n) * kSampleRate / static_cast<double>(rate)));
  for (auto& samples : result) {
    Resampler r = prototype;
    std::vector<float> out = resample_push(r, samples);
    const std::vector<float> flush((r.taps.size() - 1) / 2 + 2, 0.0f);
    std::vector<float> tail = resample_push(r, flush);
    out.insert(out.end(), tail.begin(), tail.end());
    if (out.size() > limit) out.resize(limit);
    samples = std::move(out);
  }
  return result;
}

void mix_to_mono_into(std::span<const std::vector<float>> channels, std::size_t n, float divisor,
                      std::vector<float>& out) {
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    float sum = -0.0f;
    for (const auto& channel : channels) sum += channel[i];
    out[i] = sum / divisor;
  }
}

std::vector<float> mix_to_mono(const std::vector<std::vector<float>>& channels, std::size_t n,
                               float divisor) {
  std::vector<float> out;
  mix_to_mono_into(channels, n, divisor, out);
  return out;
}

}  // namespace wendrova::audio
