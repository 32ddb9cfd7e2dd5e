/*
 * Synthesises a short note sequence and plays it through the default output device. play_tones
 * computes the samples up front at the device's rate, and the stream's callback then copies them
 * out through fill, under the Player's mutex. The calling thread sleeps for the length of the
 * notes and keeps the stream alive meanwhile; play_tones_in_background moves that wait to a
 * detached thread.
 */
#include "audio/tones.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <type_traits>
#include <variant>

#include "audio/volume.h"
#include "base/clock.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "shell/runtime.h"

namespace wendrova::audio {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr std::uint32_t kTailMs = 120;

// The finished samples and the read position, shared with the stream's thread.
struct Player {
  std::vector<float> samples;
  std::mutex mutex;
  std::size_t position = 0;
};

std::int16_t to_i16(float v) {
  // 1.0 scales to 32768, one more than the type holds, so the clamp brings it to 32767; the cast
  // drops the fraction, turning 0.1 into 3276.
  return static_cast<std::int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
}

void fill(Player& player, std::size_t channels, const platform::OutputBlock& block) {
  const std::size_t frame = std::max<std::size_t>(channels, 1);
  std::lock_guard lock(player.mutex);
  std::visit(
      [&](const auto& out) {
        using T = typename std::decay_t<decltype(out)>::value_type;
        for (std::size_t at = 0; at < out.size(); at += frame) {
          const float v =
              player.position < player.samples.size() ? player.samples[player.position] : 0.0f;
          // Counts on past the last sample, so later blocks are filled with silence until the
          // stream ends.
          ++player.position;
          T sample{};
          if constexpr (std::is_same_v<T, float>) {
            sample = v;
          } else if constexpr (std::is_same_v<T, std::int16_t>) {
            sample = to_i16(v);
          }
          const std::size_t n = std::min(frame, out.size() - at);
          for (std::size_t i = 0; i < n; ++i) out[at + i] = sample;
        }
      },
      block);
}

void sleep_ms(std::uint32_t ms) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  base::default_clock().wait_for(cv, lock, std::chrono::milliseconds(ms), [] { return false; });
}

}  // namespace

std::vector<float> synthesize_tones(std::span<const Note> notes, float rate, float volume) {
  std::vector<float> out;
  const float fade_in = 0.004f * rate;
  const float fade_out = 0.01f * rate;
  for (const Note& note : notes) {
    const float length = static_cast<float>(note.duration_ms) * rate / 1000.0f;
    const std::size_t n = length > 0.0f ? static_cast<std::size_t>(length) : 0;
    // The note decays to exp(-4), about 2 %, by its end. A 90 ms note at 48000 Hz has n = 4320 and
    // tau = 1080.
    const float tau = static_cast<float>(n) * 0.25f;
    for (std::size_t k = 0; k < n; ++k) {
      const float kf = static_cast<float>(k);
      const float r = static_cast<float>(n - 1 - k);
      const float theta = note.frequency * kf * kTwoPi / rate;
      // Dividing by 1.25, the sum of both amplitudes, keeps the result within volume. The fades
      // bring the first and last sample of a note to zero, so notes join without a click although
      // the phase restarts at each.
      const float sample =
          std::exp(-kf / tau) *
          (std::sin(theta) + 0.25f * std::sin(2.0f * theta) * std::exp(-3.0f * kf / tau)) / 1.25f *
          std::min(kf / fade_in, 1.0f) * std::min(r / fade_out, 1.0f) * volume;
      out.push_back(sample);
    }
  }
  return out;
}

void play_tones(std::span<const Note> notes, float volume) {
  auto& audio = platform::audio();
  auto device = audio.default_output_device();
  if (!device) return;
  auto format = device->default_output_format();
  if (!format) return;
  const float rate = static_cast<float>(format->rate);

  auto player = std::make_shared<Player>();
  player->samples = synthesize_tones(notes, rate, volume);
  // For kStartTones this is 90 + 180 + 120 = 390 ms; fill supplies silence during the tail.
  const std::uint32_t wait_ms =
      std::accumulate(notes.begin(), notes.end(), kTailMs,
                      [](std::uint32_t sum, const Note& n) { return sum + n.duration_ms; });

  if (format->type != platform::SampleType::kF32 && format->type != platform::SampleType::kI16) {
    return;
  }
  const std::uint16_t channels = format->channels;
  auto stream = audio.build_output_stream(
      *device, {channels, format->rate, format->type},
      [player, channels](const platform::OutputBlock& block) { fill(*player, channels, block); },
      [](const std::string&) {});
  if (!stream) return;
  if (!(*stream)->start()) return;
  // The stream is a local and goes away on return, so returning sooner would cut the notes off.
  sleep_ms(wait_ms);
}

void play_tones_in_background(std::span<const Note> notes) {
  // The span only borrows the notes, and their owner may be gone before the thread reads them.
  std::vector<Note> copy(notes.begin(), notes.end());
  auto thread = shell::Runtime::spawn_thread(
      "tones", [copy = std::move(copy)] { play_tones(copy, kToneVolume); });
  if (thread) thread->detach();
}

}  // namespace wendrova::audio
