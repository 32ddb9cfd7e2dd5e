/*
 * Combines one cycle of microphone samples with the computer's sound. align_system cuts the queued
 * computer sound to the microphone's length, then mix_meeting_audio goes through both in 10 ms
 * blocks, lowering the microphone where it is no louder than the computer's sound would explain
 * and raising quiet speech while the computer is silent. Levels, gate and gain live in
 * MeetingMixer and carry over, so one recording needs one mixer and its chunks in order.
 */
#include "audio/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace wendrova::audio {
namespace {

constexpr std::size_t kBlockSamples = 160;          // 10 ms
constexpr std::size_t kMicSilentAbove = 8000;       // 0.5 s of computer sound without microphone
constexpr std::size_t kQueueKeptWhenSilent = 4000;  // left queued when the silent stand-in runs
constexpr std::size_t kQueueLimit = 16000;          // 1 s of computer sound at most
constexpr std::size_t kCouplingLimit = 3000;
constexpr std::size_t kCouplingMinimum = 50;       // entries before the median replaces the default
constexpr std::uint32_t kQuietBlocksForGain = 30;  // 0.3 s without computer sound

constexpr float kActiveSystemDb = -50.0f;
constexpr float kPeakFallDb = 0.3f;
constexpr float kMicCountsDb = -90.0f;
constexpr float kGateMarginDb = 6.0f;
constexpr float kGateLowered = 0.25f;
constexpr float kGateClosing = 0.5f;
constexpr float kGateOpening = 0.1f;
constexpr float kFloorRiseDb = 0.01f;
constexpr float kSpeechMinDb = -65.0f;
constexpr float kSpeechAboveFloorDb = 12.0f;
constexpr float kSpeechTargetDb = -26.0f;
constexpr float kMaxGainDb = 12.0f;
constexpr float kGainRise = 0.04f;

// Full scale gives 0 dB and pure zeros give -100. `n` must not be 0, which the block loop ensures.
float level_db(const float* samples, std::size_t n) {
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += samples[i] * samples[i];
  const float mean = sum / static_cast<float>(n);
  return std::max(10.0f * std::log10(std::max(mean, 1e-10f)), -100.0f);
}

// IEEE total order, so a stray NaN cannot break the sort.
bool total_less(float a, float b) {
  auto key = [](float x) {
    // Flipping the lower 31 bits of negative values reverses their order, so that -2 sorts before
    // -1.
    auto bits = std::bit_cast<std::int32_t>(x);
    return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
  };
  return key(a) < key(b);
}

std::vector<float> align_system(MeetingMixer& m, std::vector<float>& mic,
                                const std::optional<std::vector<float>>& system) {
  std::vector<float> aligned;
  // No stream: leftover sound would otherwise be mixed in late once a stream is open again.
  if (!system) {
    m.system_queue.clear();
    return aligned;
  }
  m.system_queue.insert(m.system_queue.end(), system->begin(), system->end());
  std::size_t take = 0;
  if (!mic.empty()) {
    take = mic.size();
  } else if (m.system_queue.size() > kMicSilentAbove) {
    take = m.system_queue.size() - kQueueKeptWhenSilent;
    mic.assign(take, 0.0f);
  }
  aligned.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    // The queue ran short: 4,000 microphone samples against 3,000 queued ones end in 1,000 zeros.
    if (m.system_queue.empty()) {
      aligned.push_back(0.0f);
    } else {
      aligned.push_back(m.system_queue.front());
      m.system_queue.pop_front();
    }
  }
  while (m.system_queue.size() > kQueueLimit) m.system_queue.pop_front();
  return aligned;
}

}  // namespace

// Values up to 0.7 pass unchanged; beyond that the curve bends towards 1.0, so 1.0 becomes about
// 0.93.
float soft_clip(float x) {
  const float a = std::fabs(x);
  if (!(a > 0.7f)) return x;
  const float bent = 0.7f + 0.3f * std::tanh((a - 0.7f) / 0.3f);
  return x < 0.0f ? -bent : bent;
}

MeetingMix mix_meeting_audio(MeetingMixer& m, std::vector<float> mic,
                             const std::optional<std::vector<float>>& system) {
  MeetingMix result;
  result.system = align_system(m, mic, system);
  result.mix.reserve(mic.size());

  for (std::size_t start = 0; start < mic.size(); start += kBlockSamples) {
    const std::size_t n = std::min(kBlockSamples, mic.size() - start);
    const bool has_system = start < result.system.size();
    const std::size_t system_n = has_system ? std::min(n, result.system.size() - start) : 0;

    const float mic_db = level_db(mic.data() + start, n);
    const float system_db = has_system ? level_db(result.system.data() + start, system_n) : -100.0f;

    const bool active = has_system && system_db > kActiveSystemDb;
    if (active) {
      // Counts blocks since the last computer sound and stops at the maximum, as wrapping to 0
      // would look like fresh sound.
      m.quiet_blocks = 0;
    } else if (m.quiet_blocks < std::numeric_limits<std::uint32_t>::max()) {
      ++m.quiet_blocks;
    }

    // The peak rises at once and falls 0.3 dB per block, so -20 dB is still -23 after ten silent
    // blocks.
    const float fallen = m.peak - kPeakFallDb;
    m.peak = fallen > system_db ? fallen : system_db;

    // Zeros measure -100 dB and are left out; they would pull the median down.
    if (active && mic_db > kMicCountsDb) {
      m.coupling_history.push_back(mic_db - system_db);
      if (m.coupling_history.size() > kCouplingLimit) m.coupling_history.pop_front();
    }

    float gate_target = 1.0f;
    // With a peak of -20 and a coupling of -15, the microphone must exceed -29 dB to pass in full.
    // The gate halves its distance when closing (1.0, 0.625, 0.4375) but opens by a tenth per
    // block.
    if (m.quiet_blocks < kQuietBlocksForGain) {
      gate_target = mic_db > (m.peak + m.coupling) + kGateMarginDb ? 1.0f : kGateLowered;
    }
    m.gate += (gate_target - m.gate) * (m.gate > gate_target ? kGateClosing : kGateOpening);

    // Follows quieter blocks at once and climbs only 1 dB per second, so speech hardly lifts it.
    if (mic_db < m.noise_floor) {
      m.noise_floor = mic_db;
    } else {
      m.noise_floor += kFloorRiseDb;
    }

    float gain_target = 0.0f;
    if (m.quiet_blocks >= kQuietBlocksForGain) {
      if (mic_db > kSpeechMinDb && mic_db > m.noise_floor + kSpeechAboveFloorDb) {
        m.speech_level += (mic_db - m.speech_level) * (mic_db > m.speech_level ? 0.5f : 0.1f);
      }
      // A speech level of -40 dB asks for 14 dB and gets 12. Once the computer is heard again the
      // target is 0, and the gain drops there without a ramp.
      gain_target = std::min(std::max(kSpeechTargetDb - m.speech_level, 0.0f), kMaxGainDb);
    }
    if (gain_target < m.gain) {
      m.gain = gain_target;
    } else {
      m.gain += (gain_target - m.gain) * kGainRise;
    }

    const float desired = m.gate * std::pow(10.0f, m.gain / 20.0f);
    // Spreads the change over the block, since a jump in volume would click.
    const float step = (desired - m.applied) / static_cast<float>(n);
    for (std::size_t i = 0; i < n; ++i) {
      m.applied += step;
      const float computer = i < system_n ? result.system[start + i] : 0.0f;
      result.mix.push_back(soft_clip(m.applied * mic[start + i] + computer));
    }
    // Removes the rounding error the added steps leave behind.
    m.applied = desired;
  }

  // The median keeps single blocks in which someone spoke over the computer from shifting the
  // value. It takes effect with the next call.
  if (m.coupling_history.size() >= kCouplingMinimum) {
    std::vector<float> sorted(m.coupling_history.begin(), m.coupling_history.end());
    std::ranges::sort(sorted, total_less);
    m.coupling = sorted[sorted.size() / 2];
  }
  // Handed back unprocessed, including any zeros put in for a silent microphone.
  result.mic = std::move(mic);
  return result;
}

}  // namespace wendrova::audio
