// Conversion of audio at any rate and channel count into the program's one format: mono
// 32-bit float at 16,000 Hz.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace wendrova::audio {

inline constexpr std::uint32_t kSampleRate = 16000;

// A streaming converter from one input rate to 16 kHz: a Blackman-windowed sinc low-pass at
// 8 kHz followed by linear interpolation. It keeps its state between chunks, and its output
// does not depend on how the input is cut into chunks. A default one equals make_resampler(1).
struct Resampler {
  std::vector<float> taps{1.0f};  // odd length N, summing to 1
  // Input from the filter window of the next output onwards, at least N - 1 samples; N - 1
  // zeros at creation.
  std::vector<float> history;
  // Where the next output's filter window starts in history: whole part plus
  // position_frac / 16000. Starting at (N - 1) / 2 drops the filter's delay. Kept exact so that
  // long streams do not drift and chunking cannot change a single output.
  std::uint64_t position = 0;
  std::uint32_t position_frac = 0;
  std::uint32_t rate = 1;  // input rate, at least 1
};

// The instruction sets the filter can run on. The best one the processor has is used; every
// kernel gives the same samples, bit for bit.
enum class FilterKernel { kPortable, kAvx2 };
FilterKernel filter_kernel();
// Switches kernels (to compare them); false when the processor lacks that one.
bool select_filter_kernel(FilterKernel kernel);

Resampler make_resampler(std::uint32_t input_rate);

// Consumes the input and returns the 16 kHz samples that are ready; the rest follows with
// later calls.
std::vector<float> resample_push(Resampler& resampler, std::span<const float> input);
// The same, appended to out, whose memory is reused from call to call.
void resample_append(Resampler& resampler, std::span<const float> input, std::vector<float>& out);

// 16-bit little-endian PCM frames (channels x 2 bytes each) as one list per channel, each
// sample / 32768. channels is at least 1.
std::vector<std::vector<float>> pcm16_channels(std::string_view frames, std::uint16_t channels);
// The same into out, whose lists keep their memory.
void pcm16_channels_into(std::string_view frames, std::uint16_t channels,
                         std::vector<std::vector<float>>& out);

// Turns 16-bit little-endian PCM frames (channels x 2 bytes each) into one 16 kHz list per
// channel. channels is at least 1.
std::vector<std::vector<float>> decode_wav_channels(std::string_view frames, std::uint32_t rate,
                                                    std::uint16_t channels);

// Sample i = (channel 0[i] + channel 1[i] + ...) / divisor for i < n; every channel holds at
// least n samples.
std::vector<float> mix_to_mono(const std::vector<std::vector<float>>& channels, std::size_t n,
                               float divisor);
void mix_to_mono_into(std::span<const std::vector<float>> channels, std::size_t n, float divisor,
                      std::vector<float>& out);

}  // namespace wendrova::audio
