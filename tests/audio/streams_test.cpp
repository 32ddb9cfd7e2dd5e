// Input streams on the scripted devices of the headless backend: the sample conversions of the
// data callback, the opening errors, the bounded wait for a silent driver, and the buffer.
#include "audio/streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/devices.h"
#include "platform/headless/headless.h"

namespace wendrova::audio {
namespace {

using platform::AudioFormat;
using platform::DeviceKind;
using platform::SampleType;
using platform::headless::HeadlessBackend;
using platform::headless::SampleData;
using platform::headless::ScriptedDevice;

// Gives the block a StreamShared of its own, so every expectation starts from an empty buffer and
// sees just what one callback appended. Callers must name T, because it cannot be deduced from a
// braced list.
template <class T>
std::vector<float> converted(std::uint16_t channels, std::vector<T> block) {
  StreamShared shared;
  on_input_data(shared, channels, std::span<const T>(block));
  return shared.buffer;
}

TEST(InputData, ConvertsEachSampleTypeAndAveragesFrames) {
  // Signed 16-bit values are divided by 32768, so 16384 and -16384 become 0.5 and -0.5 and average
  // to 0. Two samples of 32767 stay just below 1.
  EXPECT_EQ(converted<std::int16_t>(2, {16384, -16384, 32767, 32767}),
            (std::vector<float>{0.0f, 32767.0f / 32768.0f}));
  // An odd count ends with a frame of its one remaining sample.
  EXPECT_EQ(converted<std::int16_t>(2, {16384, 16384, -8192}), (std::vector<float>{0.5f, -0.25f}));
  // No channels at all count as one.
  EXPECT_EQ(converted<std::int16_t>(0, {16384, -16384}), (std::vector<float>{0.5f, -0.5f}));
  // Unsigned samples have their zero at 32768: (0 - 32768) / 32768 is -1, and (65535 - 32768) /
  // 32768 is 32767/32768.
  EXPECT_EQ(converted<std::uint16_t>(1, {32768, 0, 65535}),
            (std::vector<float>{0.0f, -1.0f, 32767.0f / 32768.0f}));
  // 2147483647 rounds up to 2^31 as f32.
  EXPECT_EQ(converted<std::int32_t>(1, {2147483647, -1073741824}),
            (std::vector<float>{1.0f, -0.5f}));
  // The full frame gives (0.25 + 0.5 + 0.75) / 3 = 0.5. The lone last sample is divided by 1 and
  // not by the channel count, so it stays -1.
  EXPECT_EQ(converted<float>(3, {0.25f, 0.5f, 0.75f, -1.0f}), (std::vector<float>{0.5f, -1.0f}));
}

TEST(InputData, AveragesFromNegativeZero) {
  // -0.0 + -0.0 stays -0.0; a sum started from +0.0 would not.
  auto out = converted<float>(2, {-0.0f, -0.0f});
  // The size check has to stop the test on failure, since out[0] is read next.
  ASSERT_EQ(out.size(), 1u);
  // EXPECT_EQ could not tell the two zeros apart, because -0.0f == 0.0f holds, so the sign bit is
  // read instead.
  EXPECT_TRUE(std::signbit(out[0]));
}

class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    set_mic_preference("");
  }

  // The id doubles as the display name, which is why a stream opened on "mic" reports "mic" as its
  // device name.
  void add(const std::string& id, DeviceKind kind, std::optional<AudioFormat> format) {
    hl_->audio_.add_device(ScriptedDevice{id, id, kind, format});
  }

  // Polls for at most 500 rounds of 5 ms, about 2.5 s, and returns the same way whether or not the
  // condition came true. Callers must check the condition again afterwards.
  static void wait_for(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  HeadlessBackend* hl_ = nullptr;
};

TEST_F(Streams, OpeningErrorsNameTheirCause) {
  struct Case {
    const char* what;
    std::function<void(HeadlessBackend&)> script;
    std::string expected;
  };
  const AudioFormat ok{16000, 1, SampleType::kF32};
  // Each script prepares the backend up to the step that is meant to fail. The lambdas that
  // capture by reference use ok, so they may run only while this test body does.
  const std::vector<Case> cases = {
      {"no device", [](HeadlessBackend&) {}, kNoMicrophone},
      {"format unreadable",
       [](HeadlessBackend& hl) {
         hl.audio_.add_device({"m", "Mic", DeviceKind::kRecording, std::nullopt});
         hl.audio_.set_default_input("m");
       },
       kMicrophoneNotOpened},
      {"default is a playback device",
       [&](HeadlessBackend& hl) {
         hl.audio_.add_device({"m", "Speakers", DeviceKind::kPlayback, ok});
         hl.audio_.set_default_input("m");
       },
       kMicrophoneNotOpened},
      {"unknown sample type",
       [](HeadlessBackend& hl) {
         hl.audio_.add_device(
             {"m", "Mic", DeviceKind::kRecording, AudioFormat{48000, 2, SampleType::kOther}});
         hl.audio_.set_default_input("m");
       },
       kMicrophoneFormatUnknown},
      {"stream cannot be built",
       [&](HeadlessBackend& hl) {
         hl.audio_.add_device({"m", "Mic", DeviceKind::kRecording, ok});
         hl.audio_.set_default_input("m");
         hl.audio_.fail_build("m");
       },
       kMicrophoneNotOpened},
      {"stream cannot be started",
       [&](HeadlessBackend& hl) {
         hl.audio_.add_device({"m", "Mic", DeviceKind::kRecording, ok});
         hl.audio_.set_default_input("m");
         hl.audio_.fail_start("m");
       },
       kMicrophoneNotStarted},
  };
  for (const auto& c : cases) {
    // A fresh backend per case keeps the device "m" and its scripted failures from reaching the
    // next one. The script must get this reference and not hl_, which was taken from the install
    // in SetUp.
    auto& hl = platform::headless::install();
    c.script(hl);
    auto stream = open_stream(open_mic_stream);
    ASSERT_FALSE(stream) << c.what;
    EXPECT_EQ(stream.error(), c.expected) << c.what;
    // Holds for the late failures too: a stream that was built but could not be started must not
    // stay behind as a running input.
    EXPECT_EQ(hl.audio_.running_inputs("m"), 0u) << c.what;
  }
}

TEST_F(Streams, TheComputerSoundNeedsADefaultPlaybackDevice) {
  add("mic", DeviceKind::kRecording, AudioFormat{16000, 1, SampleType::kF32});
  hl_->audio_.set_default_input("mic");
  auto none = open_stream(open_system_stream);
  ASSERT_FALSE(none);
  // The computer sound shares the microphone's error texts. The default input set above does not
  // count here, as the lookup goes by the default output.
  EXPECT_EQ(none.error(), kNoMicrophone);

  // A recording device set as the output default is of the wrong kind.
  hl_->audio_.set_default_output("mic");
  auto wrong = open_stream(open_system_stream);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kMicrophoneNotOpened);
}

TEST_F(Streams, ADriverThatNeverAnswersIsGivenUpAfterTheLimit) {
  add("mic", DeviceKind::kRecording, AudioFormat{16000, 1, SampleType::kF32});
  hl_->audio_.set_default_input("mic");
  hl_->audio_.hang_start("mic");

  const auto begin = std::chrono::steady_clock::now();
  // Called directly and not through open_stream so that the limit can be 100 ms.
  auto opened = run_stream_thread(std::make_shared<StreamShared>(), resolve_input_device, false,
                                  std::chrono::milliseconds(100));
  const auto waited = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kMicrophoneNotStarted);
  // A loose bound: it shows that the wait ended by itself, and leaves a slow test machine plenty
  // of room beyond the 100 ms.
  EXPECT_LT(waited, std::chrono::seconds(3));

  // The stuck thread ends once the driver comes back; nothing is left running.
  hl_->audio_.release_starts();
  wait_for([&] { return hl_->audio_.running_inputs("mic") == 0; });
  EXPECT_EQ(hl_->audio_.running_inputs("mic"), 0u);
  // The next attempt works.
  auto again = open_stream(open_mic_stream);
  ASSERT_TRUE(again) << again.error();
  close_stream(*again);
}

TEST_F(Streams, DeliversMonoSamplesAtSixteenKilohertzAndLetsTheDeviceGoOnClose) {
  add("mic", DeviceKind::kRecording, AudioFormat{16000, 2, SampleType::kI16});
  hl_->audio_.set_default_input("mic");
  auto stream = open_stream(open_mic_stream);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->device_name, "mic");
  EXPECT_EQ(stream->resampler.rate, 16000u);
  EXPECT_EQ(hl_->audio_.running_inputs("mic"), 1u);

  // Before the first callback there is no result at all, which differs from a result that holds no
  // samples.
  EXPECT_EQ(take_samples(*stream), std::nullopt);
  // Four values are two stereo frames: (0.5 + 0.5) / 2 = 0.5 and (-0.5 + 0) / 2 = -0.25. The
  // device already runs at 16 kHz, so the resampler leaves them as they are. The 1 counts the
  // streams that were fed.
  ASSERT_EQ(hl_->audio_.feed("mic", std::vector<std::int16_t>{16384, 16384, -16384, 0}), 1u);
  EXPECT_EQ(take_samples(*stream), (std::vector<float>{0.5f, -0.25f}));
  // Taking empties the buffer, so the same samples are not delivered twice.
  EXPECT_EQ(take_samples(*stream), std::nullopt);

  EXPECT_FALSE(stream->failed());
  hl_->audio_.break_streams("mic");
  EXPECT_TRUE(stream->failed());

  close_stream(*stream);
  // Polled, so the test does not rely on the device being released by the time close_stream
  // returns.
  wait_for([&] { return hl_->audio_.running_inputs("mic") == 0; });
  EXPECT_EQ(hl_->audio_.running_inputs("mic"), 0u);
}

TEST_F(Streams, LoopbackRecordsWhatTheDefaultOutputPlaysAtItsRate) {
  add("out", DeviceKind::kPlayback, AudioFormat{48000, 2, SampleType::kF32});
  hl_->audio_.set_default_output("out");
  auto stream = open_stream(open_system_stream);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->resampler.rate, 48000u);
  EXPECT_EQ(stream->resampler.taps.size(), 133u);

  // The first 48 kHz samples fill the filter: a result, but still empty.
  ASSERT_EQ(hl_->audio_.feed("out", std::vector<float>(2 * 60, 0.5f)), 1u);
  auto first = take_samples(*stream);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->empty());
  ASSERT_EQ(hl_->audio_.feed("out", std::vector<float>(2 * 4800, 0.5f)), 1u);
  auto more = take_samples(*stream);
  ASSERT_TRUE(more.has_value());
  // 4800 frames at 48 kHz last 100 ms, which is 1600 samples at 16 kHz. The bound of 1500 leaves
  // room for what the filter holds back.
  EXPECT_GT(more->size(), 1500u);
  close_stream(*stream);
}

}  // namespace
}  // namespace wendrova::audio
