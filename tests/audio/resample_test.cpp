/*
 * Checks the conversion of audio to 16 kHz, which runs a low-pass filter and then interpolates
 * linearly between filtered samples. A `Resampler` keeps history and position between pushes, so
 * many tests feed the same signal in different chunks and compare the joined output.
 * `plain_resample` computes the expected samples the slow, direct way, and the parameterised suite
 * holds each filter kernel to it bit by bit. The remaining tests cover gain, rejection of high
 * frequencies, decoding of WAV frames and mixing to mono.
 */
#include "audio/resample.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>

namespace wendrova::audio::resample_test {
namespace {

std::vector<float> sine(double hz, double rate, std::size_t n, float amplitude = 0.5f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / rate));
  }
  return out;
}

// Joins the output of successive pushes into one resampler. `chunk` must be above 0 or the loop
// doesn't advance; the last chunk may be shorter. There is no final flush, so samples still
// waiting for later input are missing from the result.
std::vector<float> push_in_chunks(std::uint32_t rate, const std::vector<float>& input,
                                  std::size_t chunk) {
  Resampler r = make_resampler(rate);
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    const std::size_t n = std::min(chunk, input.size() - at);
    auto part = resample_push(r, std::span(input).subspan(at, n));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Sums in double so that 48000 small squares don't lose precision. The span must not be empty,
// since 0 / 0 would give NaN.
double rms(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(Resampler, FilterLengthFollowsTheInputRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t taps;
  };
  // Above 16 kHz the length is odd, so there is a middle tap: 133 taps at 48 kHz give position 66
  // and 132 samples of history. At or below 16 kHz a single tap leaves the signal unfiltered, and
  // rate 0 is raised to 1. Taps summing to 1 keep a constant level unchanged.
  for (const auto& c : {Case{48000, 133}, Case{44100, 123}, Case{16001, 45}, Case{96000, 265},
                        Case{16000, 1}, Case{8000, 1}, Case{0, 1}}) {
    SCOPED_TRACE(c.rate);
    const Resampler r = make_resampler(c.rate);
    ASSERT_EQ(r.taps.size(), c.taps);
    EXPECT_EQ(r.position, (c.taps - 1) / 2);
    EXPECT_EQ(r.history.size(), c.taps - 1);
    EXPECT_NEAR(std::accumulate(r.taps.begin(), r.taps.end(), 0.0), 1.0, 1e-6);
    EXPECT_EQ(r.rate, std::max<std::uint32_t>(c.rate, 1));
  }
}

TEST(Resampler, SixteenKilohertzPassesThroughUnchanged) {
  Resampler r = make_resampler(16000);
  // 3.5 lies outside the usual range of -1 to 1 and must come through without clipping.
  const std::vector<float> input = {0.25f, -1.0f, 0.0f, 3.5f};
  EXPECT_EQ(resample_push(r, input), input);
}

TEST(Resampler, OutputZeroIsCentredOnInputZero) {
  Resampler r = make_resampler(48000);
  std::vector<float> impulse(600, 0.0f);
  impulse[0] = 1.0f;
  const auto out = resample_push(r, impulse);
  ASSERT_GT(out.size(), 150u);
  // Output 0 is the filter's middle tap applied to the impulse; output 1 lies 3 inputs later.
  EXPECT_EQ(out[0], r.taps[66]);
  // The window for output 1 spans inputs -63 to 69, so the impulse at input 0 meets tap 63.
  EXPECT_EQ(out[1], r.taps[66 - 3]);
}

TEST(Resampler, ConstantInputComesOutAtUnity) {
  Resampler r = make_resampler(48000);
  const auto out = resample_push(r, std::vector<float>(4800, 1.0f));
  ASSERT_EQ(out.size(), 4800u / 3 - 22);  // the last 66 inputs wait for their right half
  // Output m reads inputs 3m - 66 to 3m + 66. Below m = 22 that range still reaches into the zeros
  // before the signal, so those outputs aren't at full level yet.
  for (std::size_t i = 23; i < out.size(); ++i) EXPECT_NEAR(out[i], 1.0f, 1e-5f) << i;
}

TEST(Resampler, LowRatesAreOnlyInterpolated) {
  Resampler r = make_resampler(8000);
  // The step is half an input sample. Three inputs give positions 0, 0.5, 1 and 1.5; position 2
  // has to wait because interpolation needs the sample after it. The next push supplies that
  // sample and yields positions 2 and 2.5.
  EXPECT_EQ(resample_push(r, std::vector<float>{0.0f, 1.0f, 0.0f}),
            (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}));
  EXPECT_EQ(resample_push(r, std::vector<float>{0.0f}), (std::vector<float>{0.0f, 0.0f}));
}

// The same signal cut into different chunks must give the same samples, bit for bit, also for
// ratios whose step is not a whole number of filtered samples.
TEST(Resampler, OutputDoesNotDependOnChunking) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (std::uint32_t rate : {48000u, 44100u, 22050u, 11025u, 8000u, 96000u, 37800u}) {
    SCOPED_TRACE(rate);
    std::vector<float> input(rate);
    for (std::size_t i = 0; i < input.size(); ++i) {
      input[i] = 0.4f * static_cast<float>(std::sin(0.013 * i)) + noise(gen);
    }
    const auto whole = push_in_chunks(rate, input, input.size());
    ASSERT_GT(whole.size(), 15900u);
    for (std::size_t chunk : {1u, 7u, 160u, 48000u}) {
      SCOPED_TRACE(chunk);
      const auto chunked = push_in_chunks(rate, input, chunk);
      // Sizes are asserted first because the comparison below reads `whole.size()` samples from
      // both buffers.
      ASSERT_EQ(chunked.size(), whole.size());
      EXPECT_EQ(std::memcmp(chunked.data(), whole.data(), whole.size() * sizeof(float)), 0);
    }
  }
}

// The filter computed the plain way: every filter output in order, then the interpolation. The
// resampler must give exactly these samples, whichever kernel runs it.
std::vector<float> plain_resample(std::uint32_t rate, std::span<const float> input) {
  const Resampler fresh = make_resampler(rate);
  // At 16 kHz the input is returned whole. Going through the interpolation would drop the last
  // sample, which has no successor.
  if (fresh.rate == 16000) return {input.begin(), input.end()};
  const std::vector<float>& taps = fresh.taps;
  // The leading zeros stand for the silence before the first input, as a new resampler's history
  // does.
  std::vector<float> window(taps.size() - 1, 0.0f);
  window.insert(window.end(), input.begin(), input.end());
  std::vector<float> filtered;
  // Starts at the middle of the filter so that the first filtered sample is centred on input 0. At
  // 48 kHz that is i = 66, covering inputs -66 to 66.
  for (std::size_t i = (taps.size() - 1) / 2; i < input.size(); ++i) {
    // Adding -0.0 to -0.0 gives -0.0, but starting from +0.0 would turn it positive and change the
    // bits. Float addition also depends on its order, so the taps are summed in ascending order.
    float y = -0.0f;
    for (std::size_t j = 0; j < taps.size(); ++j) y += window[i + j] * taps[j];
    filtered.push_back(y);
  }
  std::vector<float> out;
  for (std::uint64_t m = 0;; ++m) {
    // Integer arithmetic keeps the position exact however long the signal is. At 44100 Hz, m = 1
    // gives h = 2 with remainder 12100, so frac is 0.75625.
    const std::uint64_t h = m * fresh.rate / 16000;
    if (h + 1 >= filtered.size()) break;
    const auto frac = static_cast<float>(static_cast<double>(m * fresh.rate % 16000) / 16000.0);
    // The second term is computed even when frac is 0. It then adds a signed zero, or NaN if the
    // next filtered sample is infinite, so skipping it could give a different result.
    out.push_back((1.0f - frac) * filtered[h] + frac * filtered[h + 1]);
  }
  return out;
}

// Stricter than `==` on floats: 0.0 and -0.0 differ here, and NaNs match if their bits are the
// same.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The kernel choice lives outside the `Resampler` objects, so each test puts back what it found.
// `kernel_before_` is read while the fixture is constructed, before `SetUp` changes the selection.
class EveryKernel : public ::testing::TestWithParam<FilterKernel> {
 protected:
  void SetUp() override {
    if (!select_filter_kernel(GetParam())) GTEST_SKIP() << "the processor lacks this kernel";
  }
  void TearDown() override { select_filter_kernel(kernel_before_); }

 private:
  FilterKernel kernel_before_ = filter_kernel();
};

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernel,
                         ::testing::Values(FilterKernel::kPortable, FilterKernel::kAvx2));

// Signals that reach the corner cases of the arithmetic: noise, digital silence, runs of -0.0
// (which the sum from -0.0 keeps negative), full scale, and values that overflow the filter.
std::vector<float> hard_signal(std::size_t n, std::uint32_t seed) {
  // Needs n of at least 1050, or the run of 700 negative zeros would pass the end of the vector.
  // That run is longer than the 265 taps used at 96 kHz, so whole filter windows fall inside it.
  // The fixed seed makes a failure repeatable.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = noise(gen);
  for (std::size_t i = n / 5; i < n / 4; ++i) x[i] = 0.0f;
  for (std::size_t i = n / 3; i < n / 3 + 700; ++i) x[i] = -0.0f;
  for (std::size_t i = n / 2; i < n / 2 + 50; ++i) x[i] = (i % 2) ? 1.0f : -1.0f;
  return x;
}

TEST_P(EveryKernel, GivesExactlyThePlainFilterAndInterpolation) {
  for (std::uint32_t rate : {8000u, 11025u, 16001u, 22050u, 24000u, 32000u, 37800u, 44100u, 48000u,
                             88200u, 96000u, 192000u}) {
    SCOPED_TRACE(rate);
    const auto input = hard_signal(rate / 2 + 777, rate);
    const auto expected = plain_resample(rate, input);
    // A chunk of 7 is shorter than the filter at the rates above 16 kHz, so one window spans many
    // pushes; the full input in one push is the opposite extreme.
    for (std::size_t chunk :
         {std::size_t{7}, std::size_t{333}, std::size_t{rate / 4}, input.size()}) {
      SCOPED_TRACE(chunk);
      EXPECT_TRUE(same_bits(push_in_chunks(rate, input, chunk), expected));
    }
  }
}

TEST_P(EveryKernel, GivesExactlyThePlainResultForInputsThatOverflowTheFilter) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    auto input = hard_signal(20000, 3);
    // The special values lie thousands of samples apart, far more than the filter length, so each
    // disturbs its own stretch of output. With chunks of 4000, the NaN at 12000 is the first
    // sample of a chunk.
    input[5000] = inf;
    input[9000] = -inf;
    input[12000] = nan;
    input[15000] = 3e38f;
    input[15001] = 3e38f;
    const auto expected = plain_resample(rate, input);
    const auto got = push_in_chunks(rate, input, 4000);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The sign and payload bits of a NaN may vary with how it was computed, so NaNs are matched
      // as a class and the rest by bits.
      if (std::isnan(expected[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i]))
            << i;
      }
    }
  }
}

// A window of signed zeros matched to the taps' signs makes a filter output of -0.0, whose
// interpolation at a whole position depends on the next filter output.
TEST_P(EveryKernel, KeepsTheSignOfAZeroAsThePlainArithmeticGivesIt) {
  for (std::uint32_t rate : {48000u, 96000u, 8000u}) {
    SCOPED_TRACE(rate);
    const Resampler fresh = make_resampler(rate);
    const std::size_t n = fresh.taps.size();
    std::vector<float> input(4000, 0.25f);
    // Output 500 at 48 kHz starts its window 1500 inputs after output 0's.
    const std::size_t at = 500 * (rate / 16000) + (n - 1) / 2 - (n - 1);
    // A tap of at least 0 meets -0.0 and a negative tap meets +0.0, so each product is -0.0 and so
    // is the sum. The n samples after that keep the next window free of the 0.25 fill. At 8 kHz
    // the integer division gives 0 and the pattern starts at the first input.
    for (std::size_t j = 0; j < n; ++j) {
      input[at + j] = fresh.taps[j] >= 0.0f ? -0.0f : 0.0f;
      input[at + n + j] = -0.0f;
    }
    const auto expected = plain_resample(rate, input);
    EXPECT_TRUE(same_bits(push_in_chunks(rate, input, input.size()), expected));
    EXPECT_TRUE(same_bits(push_in_chunks(rate, input, 100), expected));
  }
}

TEST(Resampler, PassesSpeechAndRejectsWhatWouldAlias) {
  constexpr std::size_t kSkip = 200;  // filter settling
  auto gain_db = [&](double hz) {
    Resampler r = make_resampler(48000);
    const auto in = sine(hz, 48000, 48000);
    const auto out = resample_push(r, in);
    return 20.0 * std::log10(rms(std::span(out).subspan(kSkip)) / rms(in));
  };
  EXPECT_NEAR(gain_db(1000), 0.0, 0.05);
  EXPECT_NEAR(gain_db(5000), 0.0, 0.1);
  // These lie above 8 kHz, half the output rate, and would fold back into the audible band: 9500
  // Hz would appear as 6500 Hz. -70 dB leaves about 1/3160 of the amplitude.
  for (double hz : {9500.0, 12000.0, 16000.0, 20000.0, 23000.0}) {
    SCOPED_TRACE(hz);
    EXPECT_LT(gain_db(hz), -70.0);
  }
}

TEST(DecodeWavChannels, ConvertsSamplesAndResamplesEachChannel) {
  // Stereo frames: left -32768, right 16384.
  std::string frames;
  // Samples are little-endian 16-bit, so bytes 00 80 are 0x8000 or -32768. The explicit length 4
  // is needed because the literal starts with a zero byte.
  for (int i = 0; i < 44100; ++i) frames += std::string("\x00\x80\x00\x40", 4);
  const auto channels = decode_wav_channels(frames, 44100, 2);
  ASSERT_EQ(channels.size(), 2u);
  // One second in gives one full second out. A bare push of 44100 samples would stop at 15978, so
  // decoding must also produce the end that a push holds back.
  ASSERT_EQ(channels[0].size(), 16000u);
  ASSERT_EQ(channels[1].size(), 16000u);
  EXPECT_NEAR(channels[0][8000], -1.0f, 1e-5f);
  EXPECT_NEAR(channels[1][8000], 0.5f, 1e-5f);

  // Division is by 32768, so -32768 becomes exactly -1 and the largest positive sample stays just
  // below 1.
  const auto at16k = decode_wav_channels(std::string("\x00\x80\xff\x7f", 4), 16000, 1);
  EXPECT_EQ(at16k, (std::vector<std::vector<float>>{{-1.0f, 32767.0f / 32768.0f}}));

  // One frame at 48 kHz is a third of an output sample, so both channels come out empty, but there
  // are still two of them.
  const auto one_frame = decode_wav_channels(std::string("\x01\x00\x02\x00", 4), 48000, 2);
  EXPECT_EQ(one_frame, (std::vector<std::vector<float>>{{}, {}}));
}

TEST(MixToMono, AveragesChannelsSampleBySample) {
  const std::vector<std::vector<float>> channels = {{0.5f, 1.0f, 9.0f}, {-0.5f, 0.0f}};
  // The second argument is the output length and the third the divisor: (0.5 - 0.5) / 2 = 0 and
  // (1.0 + 0.0) / 2 = 0.5. The extra 9.0 in the longer channel lies past that length and has no
  // effect.
  EXPECT_EQ(mix_to_mono(channels, 2, 2.0f), (std::vector<float>{0.0f, 0.5f}));
  EXPECT_EQ(mix_to_mono({{0.25f, -0.75f}}, 2, 1.0f), (std::vector<float>{0.25f, -0.75f}));
}

}  // namespace
}  // namespace wendrova::audio::resample_test
