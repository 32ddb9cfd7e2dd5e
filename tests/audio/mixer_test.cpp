#include "audio/mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace wendrova::audio::mixer_test {
namespace {

// A constant signal has exactly the level 20 log10(value).
std::vector<float> dc_at_db(float db, std::size_t n) {
  return std::vector<float>(n, std::pow(10.0f, db / 20.0f));
}

std::vector<float> sine(double hz, float amplitude, std::size_t n, std::size_t offset = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude *
             static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * (i + offset) / 16000.0));
  }
  return out;
}

TEST(SoftClip, BendsOnlyAboveSevenTenths) {
  const float bent = static_cast<float>(0.7 + 0.3 * std::tanh(5.0 / 3.0));
  EXPECT_NEAR(soft_clip(1.2f), bent, 1e-6f);
  EXPECT_NEAR(bent, 0.97933f, 1e-5f);
  EXPECT_NEAR(soft_clip(-1.2f), -bent, 1e-6f);
  EXPECT_EQ(soft_clip(0.7f), 0.7f);
  EXPECT_EQ(soft_clip(-0.3f), -0.3f);
  EXPECT_LE(soft_clip(1e6f), 1.0f);
  EXPECT_GE(soft_clip(-1e6f), -1.0f);
}

TEST(MeetingMixer, WithoutComputerSoundTheMixIsTheMicrophone) {
  MeetingMixer m;
  // Speech at -20 dB is above the target level: no gain, the gate stays open.
  const auto mic = sine(300, 0.14f, 3200);
  const auto out = mix_meeting_audio(m, mic, std::nullopt);
  EXPECT_EQ(out.mic, mic);
  EXPECT_TRUE(out.system.empty());
  EXPECT_EQ(out.mix, mic);
  EXPECT_EQ(m.gate, 1.0f);
  EXPECT_EQ(m.gain, 0.0f);
}

TEST(MeetingMixer, LiftsAQuietMicrophoneByAtMostTwelveDecibels) {
  MeetingMixer m;
  // A sine at -46 dB mean square.
  const float amplitude = std::sqrt(2.0f * std::pow(10.0f, -4.6f));
  MeetingMix last;
  for (int chunk = 0; chunk < 100; ++chunk) {
    // 500 Hz fits whole periods into every 10-ms block, so each block is exactly -46 dB.
    last = mix_meeting_audio(m, sine(500, amplitude, 1600, chunk * 1600u), std::nullopt);
  }
  EXPECT_NEAR(m.speech_level, -46.0f, 0.1f);
  EXPECT_NEAR(m.gain, 12.0f, 0.05f);
  const float factor = std::pow(10.0f, 12.0f / 20.0f);
  EXPECT_NEAR(last.mix[808] / last.mic[808], factor, 0.01f);

  // Once it has settled, a rising gain closes 4 % of the remaining gap per block.
  MeetingMixer rising;
  rising.speech_level = -46.0f;
  rising.noise_floor = -70.0f;
  mix_meeting_audio(rising, sine(500, amplitude, 160), std::nullopt);
  EXPECT_NEAR(rising.gain, 12.0f * 0.04f, 0.01f);
}

TEST(MeetingMixer, ComputerSoundDropsTheGainAtOnce) {
  MeetingMixer m;
  m.gain = 12.0f;
  m.speech_level = -46.0f;
  mix_meeting_audio(m, dc_at_db(-46.0f, 160), dc_at_db(-20.0f, 160));
  EXPECT_EQ(m.quiet_blocks, 0u);
  EXPECT_EQ(m.gain, 0.0f);
}

TEST(MeetingMixer, GateOpensOnlyForAMicrophoneClearlyAboveTheEcho) {
  struct Case {
    float mic_db;
    float gate_after;
  };
  // Threshold: peak (-20) + coupling (-30) + 6 = -44 dB.
  for (const auto& c : {Case{-45.0f, 0.625f}, Case{-43.0f, 1.0f}}) {
    SCOPED_TRACE(c.mic_db);
    MeetingMixer m;
    auto out = mix_meeting_audio(m, dc_at_db(c.mic_db, 160), dc_at_db(-20.0f, 160));
    EXPECT_FLOAT_EQ(m.gate, c.gate_after);
    EXPECT_FLOAT_EQ(m.applied, c.gate_after);
    ASSERT_EQ(out.mix.size(), 160u);
    // The factor ramps within the block from 1.0 to the new gate.
    const float mic = out.mic[159];
    EXPECT_NEAR(out.mix[159], c.gate_after * mic + out.system[159], 1e-6f);
  }
}

// The microphone hears the loudspeaker 30 dB down. The echo alone is held at a quarter; the
// user's own voice opens the gate again.
TEST(MeetingMixer, EchoGateOnSyntheticSignals) {
  MeetingMixer m;
  std::size_t at = 0;
  auto run = [&](bool talking, int chunks) {
    MeetingMix out;
    for (int i = 0; i < chunks; ++i, at += 800) {
      auto system = sine(440, 0.3f, 800, at);
      std::vector<float> mic(system.size());
      const auto voice = sine(1000, 0.2f, 800, at);
      for (std::size_t k = 0; k < mic.size(); ++k) {
        mic[k] = 0.0316f * system[k] + (talking ? voice[k] : 0.0f);
      }
      out = mix_meeting_audio(m, mic, system);
    }
    return out;
  };
  run(false, 40);
  EXPECT_NEAR(m.coupling, -30.0f, 0.5f);  // learned from the blocks with computer sound
  EXPECT_NEAR(m.gate, 0.25f, 1e-3f);
  EXPECT_EQ(m.gain, 0.0f);

  const auto talking = run(true, 20);
  EXPECT_NEAR(m.gate, 1.0f, 1e-3f);
  for (std::size_t k = 0; k < talking.mix.size(); ++k) {
    const float expected = soft_clip(talking.mic[k] + talking.system[k]);
    ASSERT_NEAR(talking.mix[k], expected, 1e-3f) << k;
  }
  for (float v : talking.mix) ASSERT_LE(std::fabs(v), 1.0f);
}

TEST(MeetingMixer, AlignsComputerSoundToTheMicrophone) {
  {
    MeetingMixer m;
    auto out = mix_meeting_audio(m, {}, std::vector<float>(10000, 0.1f));
    EXPECT_EQ(out.mic, std::vector<float>(6000, 0.0f));
    EXPECT_EQ(out.system.size(), 6000u);
    EXPECT_EQ(out.mix.size(), 6000u);
    EXPECT_EQ(m.system_queue.size(), 4000u);
  }
  {
    MeetingMixer m;
    auto out = mix_meeting_audio(m, {}, std::vector<float>(8000, 0.1f));
    EXPECT_TRUE(out.mic.empty() && out.system.empty() && out.mix.empty());
    EXPECT_EQ(m.system_queue.size(), 8000u);
  }
  {
    // More microphone than queued computer sound: the rest is silence.
    MeetingMixer m;
    std::vector<float> system = {0.5f, 0.25f};
    auto out = mix_meeting_audio(m, std::vector<float>(4, 0.0f), system);
    EXPECT_EQ(out.system, (std::vector<float>{0.5f, 0.25f, 0.0f, 0.0f}));
  }
  {
    // Computer sound arriving faster than the microphone is capped at one second.
    MeetingMixer m;
    for (int i = 0; i < 10; ++i) {
      mix_meeting_audio(m, std::vector<float>(160, 0.0f), std::vector<float>(4000, 0.1f));
      EXPECT_LE(m.system_queue.size(), 16000u);
    }
    EXPECT_EQ(m.system_queue.size(), 16000u);
  }
  {
    // Without a computer-sound stream the queue is emptied.
    MeetingMixer m;
    m.system_queue.assign(500, 0.1f);
    mix_meeting_audio(m, std::vector<float>(160, 0.0f), std::nullopt);
    EXPECT_TRUE(m.system_queue.empty());
  }
}

TEST(MeetingMixer, CouplingIsTheMedianOnceFiftyBlocksAreKnown) {
  MeetingMixer m;
  for (int i = 0; i < 49; ++i) m.coupling_history.push_back(static_cast<float>(-i));
  mix_meeting_audio(m, {}, std::nullopt);
  EXPECT_EQ(m.coupling, -30.0f);

  m.coupling_history.push_back(-100.0f);
  mix_meeting_audio(m, {}, std::nullopt);
  // Ascending: -100, -48, ..., 0; position 25 holds -24.
  EXPECT_EQ(m.coupling, -24.0f);
}

}  // namespace
}  // namespace wendrova::audio::mixer_test
