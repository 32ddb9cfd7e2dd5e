// The feedback tones as the scripted playback device receives them, compared sample for
// sample with the tone formula.
#include "audio/tones.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "api/client.h"
#include "audio/volume.h"
#include "base/clock.h"
#include "core/core.h"
#include "core/sound.h"
#include "platform/headless/headless.h"
#include "shell/app.h"
#include "storage/protected_store.h"
#include "support/support.h"

namespace wendrova::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioFormat;
using platform::DeviceKind;
using platform::SampleType;

// The tone formula, written out step by step in single precision.
std::vector<float> expected_tones(std::span<const Note> notes, float rate, float volume) {
  // The results are compared with ==, so the order of the operations and the use of float
  // throughout matter. An algebraically equal rewrite can differ in the last bit and fail the
  // tests.
  std::vector<float> out;
  for (const Note& note : notes) {
    const float length = static_cast<float>(note.duration_ms) * rate / 1000.0f;
    // The cast drops any fraction of a sample. 90 ms at 44100 Hz give 90 * 44100 / 1000 = 3969
    // samples.
    const auto n = static_cast<std::uint32_t>(length);
    // The decay constant is a quarter of the note, so the note has fallen to about exp(-4), or 2
    // percent, by its end.
    const float tau = static_cast<float>(n) * 0.25f;
    const float fade_in = 0.004f * rate;
    const float fade_out = 0.01f * rate;
    for (std::uint32_t k = 0; k < n; ++k) {
      const float kf = static_cast<float>(k);
      // Samples left after this one. It cannot wrap below zero, because k < n holds inside the
      // loop.
      const float r = static_cast<float>(n - 1 - k);
      const float theta = note.frequency * kf * 6.2831855f / rate;
      const float decay = std::exp(-kf / tau);
      // An overtone at twice the frequency with a quarter of the strength, which dies away three
      // times as fast as the base tone.
      const float harmonic = 0.25f * std::sin(2.0f * theta) * std::exp(-3.0f * kf / tau);
      // Dividing by 1.25, the sum of both peaks (1 + 0.25), keeps the mix within the volume. The
      // fades are 0 at k = 0 and at k = n - 1, so each note starts and ends in silence and notes
      // join without a jump.
      out.push_back(decay * (std::sin(theta) + harmonic) / 1.25f * std::min(kf / fade_in, 1.0f) *
                    std::min(r / fade_out, 1.0f) * volume);
    }
  }
  return out;
}

std::int16_t as_i16(float v) {
  // The upper limit is 32767 because 1.0 * 32768 does not fit into 16 bits. The cast then cuts
  // toward zero: 0.1 gives 3276.8 and so 3276.
  return static_cast<std::int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
}

class Tones : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    base::set_default_clock(&clock_);
  }
  // clock_ dies with the fixture, so the default clock must not keep pointing at it.
  void TearDown() override { base::set_default_clock(nullptr); }

  void speakers(AudioFormat format) {
    hl_->audio_.add_device({"spk", "Lautsprecher", DeviceKind::kPlayback, format});
    hl_->audio_.set_default_output("spk");
  }

  // Plays the notes on a thread, lets the device pull `frames`, then lets the wait run out.
  platform::headless::PlayedStream play(std::span<const Note> notes, std::size_t frames) {
    // play_tones blocks until its wait on the manual clock is over, so it needs a thread of its
    // own while the test drives the device and the clock.
    std::thread player([&] { play_tones(notes, kToneVolume); });
    for (int i = 0; i < 2000 && hl_->audio_.running_outputs("spk") == 0; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(hl_->audio_.render("spk", frames, 333), 1u);
    EXPECT_EQ(hl_->audio_.running_outputs("spk"), 1u);  // still waiting out the notes
    // Time may advance only once the player is waiting. An earlier advance would pass unnoticed,
    // and join would then hang.
    for (int i = 0; i < 2000 && clock_.waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
    // The 410 ms must cover the wait of the longest sequence played here, or the player never
    // returns. The start tones alone last 90 + 180 = 270 ms.
    clock_.advance(std::chrono::milliseconds(90 + 200 + 120));
    player.join();
    auto played = hl_->audio_.played();
    EXPECT_EQ(played.size(), 1u);
    return played.empty() ? platform::headless::PlayedStream{} : played.back();
  }

  platform::headless::HeadlessBackend* hl_ = nullptr;
  base::ManualClock clock_;
};

TEST_F(Tones, AFloatDeviceGetsTheFormulaSampleForSample) {
  speakers({48000, 1, SampleType::kF32});
  for (const auto& notes : {kStartTones, kDoneTones, kLowTones}) {
    const auto expected = expected_tones(notes, 48000.0f, kToneVolume);
    auto played = play(notes, expected.size() + 100);
    EXPECT_TRUE(played.released);
    const auto& samples = std::get<std::vector<float>>(played.samples);
    // The device pulled 100 frames more than the notes hold; the checks below expect those to be
    // zeros.
    ASSERT_EQ(samples.size(), expected.size() + 100);
    EXPECT_EQ(std::vector<float>(samples.begin(), samples.begin() + expected.size()), expected);
    EXPECT_EQ(std::vector<float>(samples.begin() + expected.size(), samples.end()),
              std::vector<float>(100, 0.0f));
    // play expects exactly one played stream in the backend, so each sequence needs a new one.
    hl_ = &platform::headless::install();
    speakers({48000, 1, SampleType::kF32});
  }
}

TEST_F(Tones, TheStartSequenceHasItsLengthsAndSilentNoteEdges) {
  const auto at48 = synthesize_tones(kStartTones, 48000.0f, kToneVolume);
  // The two notes last 90 ms and 180 ms, so index 4319 ends the first and 4320 begins the second.
  ASSERT_EQ(at48.size(), 4320u + 8640u);
  EXPECT_EQ(at48[0], 0.0f);
  EXPECT_EQ(at48[4319], 0.0f);
  EXPECT_EQ(at48[4320], 0.0f);
  EXPECT_EQ(at48.back(), 0.0f);
  // A sample from inside the first note, since an all-zero result would pass the edge checks
  // above.
  EXPECT_NE(at48[2000], 0.0f);
  EXPECT_EQ(synthesize_tones(std::span(kStartTones).first(1), 44100.0f, 1.0f).size(), 3969u);
  EXPECT_TRUE(synthesize_tones({}, 48000.0f, 1.0f).empty());
}

TEST_F(Tones, AStereoSixteenBitDeviceGetsEachValueOnBothChannels) {
  speakers({44100, 2, SampleType::kI16});
  const auto expected = expected_tones(kLowTones, 44100.0f, kToneVolume);
  auto played = play(kLowTones, expected.size() + 10);
  const auto& samples = std::get<std::vector<std::int16_t>>(played.samples);
  ASSERT_EQ(samples.size(), 2 * (expected.size() + 10));
  std::vector<std::int16_t> want;
  // Stereo samples are interleaved, so each mono value is written twice in a row.
  for (float v : expected) want.insert(want.end(), {as_i16(v), as_i16(v)});
  want.resize(samples.size(), 0);
  EXPECT_EQ(samples, want);
  for (auto s : samples) EXPECT_LE(std::abs(s), 3276);
}

TEST_F(Tones, UnsupportedDevicesPlayNothing) {
  // These calls run on the test's own thread and nobody advances the clock, so merely returning
  // shows that an unusable device causes no wait.
  play_tones(kStartTones, kToneVolume);  // no playback device at all
  speakers({48000, 2, SampleType::kI32});
  play_tones(kStartTones, kToneVolume);
  hl_->audio_.add_device({"spk", "Lautsprecher", DeviceKind::kPlayback, std::nullopt});
  play_tones(kStartTones, kToneVolume);
  EXPECT_TRUE(hl_->audio_.played().empty());
}

// play_sound and the end of a dictation, with a real Core.
class Sounds : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    hl_->audio_.add_device(
        {"spk", "Lautsprecher", DeviceKind::kPlayback, AudioFormat{48000, 1, SampleType::kF32}});
    hl_->audio_.set_default_output("spk");
    auto api = api::make_api_client("http://127.0.0.1:9");
    ASSERT_TRUE(api) << api.error();
    core_ = std::make_shared<core::Core>(
        api::InstallStore{dir_.path(), storage::ProtectedStore{dir_.path()}}, std::move(*api),
        storage::default_settings(), base::Instant{});
    auto app = shell::Builder().manage(core_).build();
    ASSERT_TRUE(app) << app.error();
    app_.emplace(std::move(*app));
    handle_ = app_->handle();
  }

  // Waits up to about 2 s for one stream that was both played and released. The fixture sets no
  // manual clock, so the notes run out in real time. A second stream makes the result false.
  bool one_tone_played() {
    for (int i = 0; i < 2000; ++i) {
      auto played = hl_->audio_.played();
      if (played.size() == 1 && played[0].released) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  platform::headless::HeadlessBackend* hl_ = nullptr;
  // Members are destroyed in reverse order: the handle and the app go before the core, and the
  // folder behind the core's stores goes last.
  testing::TempDir dir_;
  std::shared_ptr<core::Core> core_;
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
};

TEST_F(Sounds, PlayOnlyWhileTheSettingIsOn) {
  // The lock is a temporary that ends with this statement, so it is free again when play_sound
  // runs.
  core_->state.lock()->settings.sounds = false;
  core::play_sound(handle_, kStartTones);
  // Gives a tone started by mistake time to show up before the list is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(hl_->audio_.played().empty());

  core_->state.lock()->settings.sounds = true;
  core::play_sound(handle_, kStartTones);
  EXPECT_TRUE(one_tone_played());
}

TEST_F(Sounds, TheEndOfADictationGivesTheVolumeBackBeforeTheTone) {
  hl_->volume_.set_device("spk", 0.5f);
  hl_->volume_.set_default("spk");
  restore_volume();
  restore_volume_at_start(dir_.path());
  {
    // The inner block frees the state before duck_volume gets the core.
    auto state = core_->state.lock();
    state->dictation_state = core::DictationState::kRecording;
    state->dictation.emplace();
  }
  core::duck_volume(*core_, std::nullopt);
  ASSERT_EQ(hl_->volume_.level("spk"), 0.3f * 0.5f);

  core::restore_volume_and_play(handle_, kDoneTones);
  // Checked without polling: the volume must be back when the call returns, while the tone may
  // still be on its way.
  EXPECT_EQ(hl_->volume_.level("spk"), 0.5f);
  EXPECT_TRUE(one_tone_played());
}

}  // namespace
}  // namespace wendrova::audio
