// The capture loop on scripted devices. A step clock lets the test run the loop one cycle at a
// time: the loop's sleep returns only when the test says so, and time then jumps to the sleep's
// end, so minutes of recording, silence and sleep pass in milliseconds and every bound is hit
// exactly.
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/devices.h"
#include "audio/segments.h"
#include "base/clock.h"
#include "platform/headless/headless.h"
#include "platform/thread.h"
#include "support/support.h"

namespace wendrova::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioFormat;
using platform::DeviceKind;
using platform::SampleType;
using platform::headless::HeadlessFiles;
using platform::headless::SampleData;

// How long a test waits in real time for the capture threads; only a stuck loop takes this
// long, a loaded machine (two cores running the asan build) can take seconds.
constexpr std::chrono::seconds kPatience{15};

// Waits of the capture-loop thread are held until step(); every other wait passes at once.
class StepClock : public base::Clock {
 public:
  std::uint64_t wall_ms() override { return 1'700'000'000'000 + elapsed_ms(); }
  base::Instant now() override {
    std::lock_guard g(mutex_);
    return now_;
  }
  std::uint64_t boot_ms() override {
    std::lock_guard g(mutex_);
    return 3'600'000 + ms(now_ - base::Instant(std::chrono::hours(1))) + slept_ms_;
  }

  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  base::Instant deadline, const std::function<bool()>& pred) override {
    if (pred()) return true;
    if (platform::current_thread_name() != "capture-loop") {
      if (deadline == base::Instant::max()) {
        while (!pred()) cv.wait_for(lock, 1ms);
        return true;
      }
      std::lock_guard g(mutex_);
      now_ = std::max(now_, deadline);
      return pred();
    }
    std::uint64_t generation = 0;
    {
      std::lock_guard g(mutex_);
      ++entered_;
      waiting_ = &cv;
      generation = generation_;
    }
    while (!pred()) {
      {
        std::lock_guard g(mutex_);
        if (generation_ != generation) {
          now_ = std::max(now_, deadline);
          waiting_ = nullptr;
          return pred();
        }
      }
      cv.wait_for(lock, 1ms);
    }
    std::lock_guard g(mutex_);
    waiting_ = nullptr;
    return true;
  }

  std::uint64_t entered() {
    std::lock_guard g(mutex_);
    return entered_;
  }
  // Waits until the loop has gone to sleep for the n-th time.
  void wait_entered(std::uint64_t n) {
    testing::wait_until([&] { return entered() >= n; }, kPatience);
    ASSERT_GE(entered(), n) << "the capture loop did not reach its sleep";
  }
  // Ends the loop's current sleep and waits until it sleeps again after one cycle.
  void step() {
    const auto before = entered();
    release();
    wait_entered(before + 1);
  }
  // Ends the loop's current sleep without waiting for the next one (the loop may end).
  void release() {
    testing::wait_until([&] { return sleeping(); }, kPatience);
    std::lock_guard g(mutex_);
    ++generation_;
    if (waiting_ != nullptr) waiting_->notify_all();
  }
  // The computer slept: the tick moves, the monotonic clock does not.
  void suspend(base::Duration d) {
    std::lock_guard g(mutex_);
    slept_ms_ += ms(d);
  }
  base::Duration since_start() { return now() - base::Instant(std::chrono::hours(1)); }

 private:
  static std::uint64_t ms(base::Duration d) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  std::uint64_t elapsed_ms() { return boot_ms() - 3'600'000; }
  bool sleeping() {
    std::lock_guard g(mutex_);
    return waiting_ != nullptr;
  }

  std::mutex mutex_;
  base::Instant now_{std::chrono::hours(1)};
  std::uint64_t slept_ms_ = 0;
  std::uint64_t entered_ = 0;
  std::uint64_t generation_ = 0;
  std::condition_variable_any* waiting_ = nullptr;
};

constexpr std::size_t kCycleSamples = 4000;  // 250 ms at 16 kHz

std::vector<float> tone(std::size_t n, float amplitude, std::size_t from = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] =
        amplitude * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(from + i) / 16000.0f);
  }
  return out;
}

// -80 dB, far below the -60 dB of "sound", but not digital silence and not filtered away.
std::vector<float> hiss() {
  std::vector<float> out(kCycleSamples);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (i % 2 == 0) ? 1e-4f : -1e-4f;
  return out;
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    base::set_default_clock(&clock_);
    set_mic_preference("");
    hl_->files_.set_free_space(std::uint64_t{100} << 30);
  }
  void TearDown() override {
    handle_.reset();
    base::set_default_clock(nullptr);
  }

  void add_mic(const std::string& id, AudioFormat format = {16000, 1, SampleType::kF32}) {
    hl_->audio_.add_device({id, id, DeviceKind::kRecording, format});
  }
  void add_output(const std::string& id) {
    hl_->audio_.add_device(
        {id, id, DeviceKind::kPlayback, AudioFormat{16000, 1, SampleType::kF32}});
  }

  std::filesystem::path folder() { return dir_ / "rec"; }

  void start(bool meeting = false, std::optional<std::filesystem::path> where = std::nullopt) {
    const auto before = clock_.entered();
    auto handle = start_capture(where.value_or(folder()), meeting);
    ASSERT_TRUE(handle) << handle.error();
    handle_.emplace(std::move(*handle));
    clock_.wait_entered(before + 1);
  }

  // One cycle, with this audio delivered before it.
  void cycle(const std::string& device, const SampleData& block) {
    hl_->audio_.feed(device, block);
    clock_.step();
  }
  void cycles(int n, const std::string& device, const std::vector<float>& block) {
    for (int i = 0; i < n; ++i) cycle(device, block);
  }

  CaptureStatus status() { return capture_status(*handle_); }

  static void wait_for(const std::function<bool()>& condition) {
    testing::wait_until(condition, kPatience);
  }

  platform::headless::HeadlessBackend* hl_ = nullptr;
  StepClock clock_;
  testing::TempDir dir_;
  std::optional<CaptureHandle> handle_;
};

TEST_F(Capture, FortySecondsOfToneBecomeTwoSegments) {
  add_mic("mic");
  hl_->audio_.set_default_input("mic");
  start();
  const std::size_t total = 40 * 16000;
  for (std::size_t at = 0; at < total; at += kCycleSamples) {
    cycle("mic", tone(kCycleSamples, 0.5f, at));
  }
  EXPECT_DOUBLE_EQ(status().seconds, 40.0);
  EXPECT_EQ(status().segment, 1u);

  auto result = stop_capture(*handle_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_DOUBLE_EQ(result->total_seconds, 40.0);
  EXPECT_DOUBLE_EQ(result->voiced_seconds, 40.0);
  // The high-pass overshoots a little where the tone sets in.
  EXPECT_GT(result->peak, 0.49f);
  EXPECT_LT(result->peak, 0.6f);
  EXPECT_EQ(testing::read_file(folder() / "segments.txt"), "0 35.000\n1 5.000\n");
  // The stream's own thread lets go of the device right after the stop.
  wait_for([&] { return hl_->audio_.running_inputs("mic") == 0; });
  EXPECT_EQ(hl_->audio_.running_inputs("mic"), 0u);

  // The join handle is gone now.
  auto again = stop_capture(*handle_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kCaptureAborted);
}

TEST_F(Capture, AFortyEightKilohertzStereoDeviceGivesTheSameSegments) {
  add_mic("usb", AudioFormat{48000, 2, SampleType::kI16});
  hl_->audio_.set_default_input("usb");
  start();
  // The resampler holds back its filter delay (66 input frames at 48 kHz) until more input
  // comes, so those frames are sent after the forty seconds.
  const std::size_t frames = 40 * 48000 + 66;
  const std::size_t per_cycle = 12000;
  for (std::size_t at = 0; at < frames; at += per_cycle) {
    std::vector<std::int16_t> block;
    for (std::size_t f = at; f < std::min(frames, at + per_cycle); ++f) {
      const auto s = static_cast<std::int16_t>(
          16000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(f) / 48000.0));
      block.push_back(s);
      block.push_back(s);
    }
    cycle("usb", block);
  }
  auto result = stop_capture(*handle_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_DOUBLE_EQ(result->total_seconds, 40.0);
  EXPECT_EQ(testing::read_file(folder() / "segments.txt"), "0 35.000\n1 5.000\n");
}

TEST_F(Capture, LowDiskNoticeAtItsBound) {
  const std::vector<std::pair<std::uint64_t, std::optional<std::string>>> cases = {
      {524'288'000, std::nullopt},
      {524'287'999, "Speicher fast voll: noch Platz für etwa 273 Minuten"},
      {9'600'000, "Speicher fast voll: noch Platz für etwa 5 Minuten"},
      {1'919'999, "Speicher fast voll: noch Platz für etwa 0 Minuten"},
  };
  add_mic("mic");
  hl_->audio_.set_default_input("mic");
  for (const auto& [free, expected] : cases) {
    hl_->files_.set_free_space(free);
    start();  // the first cycle checks the disk at once
    EXPECT_EQ(status().notice, expected) << free;
    // It wins over the silent-microphone notice.
    cycles(22, "mic", std::vector<float>(kCycleSamples, 0.0f));
    if (expected) {
      EXPECT_EQ(status().notice, expected) << free;
    }
    handle_.reset();
  }
}

TEST_F(Capture, AMicrophoneThatDeliversOnlyZerosIsReportedAfterFiveSeconds) {
  add_mic("mic");
  hl_->audio_.set_default_input("mic");
  start();
  const std::vector<float> zeros(kCycleSamples, 0.0f);
  cycle("mic", zeros);  // the run of zeros starts here
  cycles(19, "mic", zeros);
  EXPECT_EQ(status().notice, std::nullopt);
  cycle("mic", zeros);
  EXPECT_EQ(status().notice, "Kein Ton vom Mikrofon. Ist es erlaubt?");

  // A cycle without any samples changes nothing; one non-zero sample ends the run.
  clock_.step();
  EXPECT_EQ(status().notice, "Kein Ton vom Mikrofon. Ist es erlaubt?");
  auto one = zeros;
  one[100] = 0.001f;
  cycle("mic", one);
  EXPECT_EQ(status().notice, std::nullopt);
}

TEST_F(Capture, LongSilenceIsCountedInWholeMinutesAfterThreeMinutes) {
  add_mic("mic");
  hl_->audio_.set_default_input("mic");
  start();
  // The last sound, at -49 dB: quiet enough that the filter's ringing after it stays below -60.
  cycle("mic", tone(kCycleSamples, 0.005f));
  const auto loud_at = clock_.since_start();
  const auto quiet = hiss();
  auto run_until = [&](std::chrono::seconds after) {
    while (clock_.since_start() - loud_at < after) cycle("mic", quiet);
  };
  run_until(180s);
  EXPECT_EQ(status().notice, std::nullopt);
  run_until(181s);
  EXPECT_EQ(status().notice, "Seit 3 Minuten kein Ton vom Mikrofon");
  run_until(299s);
  EXPECT_EQ(status().notice, "Seit 4 Minuten kein Ton vom Mikrofon");
  run_until(300s);
  EXPECT_EQ(status().notice, "Seit 5 Minuten kein Ton vom Mikrofon");
  cycle("mic", tone(kCycleSamples, 0.5f));
  EXPECT_EQ(status().notice, std::nullopt);
}

TEST_F(Capture, SleepReopensTheStreamsOrPausesTheCapture) {
  add_mic("mic");
  add_output("out");
  hl_->audio_.set_default_input("mic");
  hl_->audio_.set_default_output("out");
  start(true);
  EXPECT_TRUE(hl_->system_.kept_awake());
  EXPECT_FALSE(status().no_system_sound);
  auto both = [&] {
    hl_->audio_.feed("out", std::vector<float>(kCycleSamples, 0.1f));
    cycle("mic", tone(kCycleSamples, 0.3f));
  };
  both();
  ASSERT_EQ(hl_->audio_.input_streams_built("mic"), 1u);
  ASSERT_EQ(hl_->audio_.input_streams_built("out"), 1u);

  clock_.suspend(9s);
  both();
  EXPECT_EQ(hl_->audio_.input_streams_built("mic"), 1u);
  EXPECT_EQ(hl_->audio_.input_streams_built("out"), 1u);

  clock_.suspend(10s);
  both();
  EXPECT_EQ(hl_->audio_.input_streams_built("mic"), 2u);
  EXPECT_EQ(hl_->audio_.input_streams_built("out"), 2u);
  clock_.suspend(300s);
  both();  // what came before the sleep is still written
  const double at_pause = status().seconds;
  EXPECT_DOUBLE_EQ(at_pause, 1.0);
  EXPECT_TRUE(handle_->paused());
  EXPECT_TRUE(status().paused);
  EXPECT_TRUE(status().paused_after_sleep);
  EXPECT_EQ(status().notice, std::nullopt);
  EXPECT_FALSE(hl_->system_.kept_awake());
  wait_for(
      [&] { return hl_->audio_.running_inputs("mic") + hl_->audio_.running_inputs("out") == 0; });
  EXPECT_EQ(hl_->audio_.running_inputs("mic"), 0u);
  EXPECT_EQ(hl_->audio_.running_inputs("out"), 0u);
  both();
  EXPECT_DOUBLE_EQ(status().seconds, at_pause);

  const auto seen = clock_.entered();
  resume_capture(*handle_);
  clock_.wait_entered(seen + 1);
  EXPECT_FALSE(status().paused);
  EXPECT_FALSE(status().paused_after_sleep);
  EXPECT_TRUE(hl_->system_.kept_awake());
  EXPECT_EQ(hl_->audio_.input_streams_built("mic"), 3u);
  EXPECT_EQ(hl_->audio_.input_streams_built("out"), 3u);

  ASSERT_TRUE(stop_capture(*handle_));
  EXPECT_FALSE(hl_->system_.kept_awake());
}

TEST_F(Capture, AForcedReopenLosesNoSampleOfEitherStream) {
  // What was written, as read back from the segments, against what it must be.
  auto expect_written = [&](const std::filesystem::path& rec, const std::vector<float>& want) {
    auto got = load_segment_audio(rec, 0, std::numeric_limits<std::uint32_t>::max());
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), want.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < want.size(); ++i) {
      worst = std::max(worst, std::fabs((*got)[i] - want[i]));
    }
    EXPECT_LT(worst, 1e-4f);  // 16-bit files
  };
  constexpr int kCycles = 8;
  constexpr int kSleepBefore = 4;  // the cycle after this sleep reopens both streams

  add_mic("mic");
  add_output("out");
  hl_->audio_.set_default_input("mic");
  hl_->audio_.set_default_output("out");

  // A dictation: the microphone, high-passed.
  start(false, dir_ / "dictation");
  std::vector<float> said;
  for (int i = 0; i < kCycles; ++i) {
    if (i == kSleepBefore) clock_.suspend(10s);
    const auto block = tone(kCycleSamples, 0.5f, said.size());
    said.insert(said.end(), block.begin(), block.end());
    cycle("mic", block);
  }
  EXPECT_EQ(hl_->audio_.input_streams_built("mic"), 2u);
  ASSERT_TRUE(stop_capture(*handle_));
  HighPass filter;
  filter.run(said);
  expect_written(dir_ / "dictation", said);
  handle_.reset();

  // A meeting with a silent microphone: the mix is the computer's sound as it came.
  start(true, dir_ / "meeting");
  std::vector<float> heard;
  for (int i = 0; i < kCycles; ++i) {
    if (i == kSleepBefore) clock_.suspend(10s);
    const auto block = tone(kCycleSamples, 0.3f, heard.size());
    heard.insert(heard.end(), block.begin(), block.end());
    hl_->audio_.feed("out", block);
    cycle("mic", std::vector<float>(kCycleSamples, 0.0f));
  }
  EXPECT_EQ(hl_->audio_.input_streams_built("out"), 2u);
  ASSERT_TRUE(stop_capture(*handle_));
  expect_written(dir_ / "meeting", heard);
}

TEST_F(Capture, AStopWhilePausedKeepsWhatWasWrittenBefore) {
  add_mic("mic");
  hl_->audio_.set_default_input("mic");
  start();
  cycles(4, "mic", tone(kCycleSamples, 0.5f));  // 1 s
  pause_capture(*handle_);
  hl_->audio_.feed("mic", tone(kCycleSamples, 0.5f));  // drained at the pause
  clock_.step();
  EXPECT_TRUE(status().paused);
  EXPECT_DOUBLE_EQ(status().seconds, 1.25);
  // The open part was closed at the pause.
  EXPECT_EQ(read_segments(folder()), (std::vector<SegmentEntry>{{0, 1.25}}));
  clock_.step();

  auto result = stop_capture(*handle_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_DOUBLE_EQ(result->total_seconds, 1.25);
  EXPECT_FALSE(status().paused);
  EXPECT_EQ(read_segments(folder()), (std::vector<SegmentEntry>{{0, 1.25}}));
}

TEST_F(Capture, AFailedWriteStopsTheCaptureWithItsReasonAndKeepsTheResult) {
  struct Case {
    std::optional<std::uint64_t> free;  // none: the query fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {500'000,
       "Kein Speicherplatz mehr. Die Aufnahme wurde gestoppt, alles bis hierher ist "
       "gespeichert."},
      {2'000'000,
       "Die Aufnahme ließ sich nicht mehr speichern. Die Aufnahme wurde gestoppt, "
       "alles bis hierher ist gespeichert."},
      {std::nullopt,
       "Die Aufnahme ließ sich nicht mehr speichern. Die Aufnahme wurde gestoppt, "
       "alles bis hierher ist gespeichert."},
  };
  add_mic("mic");
  hl_->audio_.set_default_input("mic");
  int round = 0;
  for (const auto& c : cases) {
    const auto rec = dir_ / ("rec" + std::to_string(round++));
    hl_->files_.set_free_space(c.free.value_or(0));
    if (!c.free) hl_->files_.fail(HeadlessFiles::Op::kFreeSpace, rec.string(), EIO, 1000);
    // The second segment cannot be created: the disk is full.
    hl_->files_.fail(HeadlessFiles::Op::kCreateTruncate, "seg-00001.part", ENOSPC);
    start(false, rec);
    const std::size_t full = 35 * 16000;
    for (std::size_t at = 0; at < full; at += kCycleSamples) {
      cycle("mic", tone(kCycleSamples, 0.5f, at));
    }
    EXPECT_EQ(status().error, std::nullopt);
    hl_->audio_.feed("mic", tone(kCycleSamples, 0.5f, full));
    clock_.release();
    wait_for([&] { return status().error.has_value(); });
    EXPECT_EQ(status().error, c.error);
    auto result = stop_capture(*handle_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_DOUBLE_EQ(result->total_seconds, 35.0);
    EXPECT_EQ(read_segments(rec), (std::vector<SegmentEntry>{{0, 35.0}}));
    handle_.reset();
  }
}

TEST_F(Capture, FailingStallingAndChangedMicrophonesAreReopened) {
  add_mic("a");
  add_mic("b");
  hl_->audio_.set_default_input("a");
  start();
  const auto sound = tone(kCycleSamples, 0.5f);
  cycle("a", sound);

  // A stream that stops delivering is replaced once it has been silent for 3 s.
  hl_->audio_.stall("a");
  cycles(11, "a", sound);
  EXPECT_EQ(hl_->audio_.input_streams_built("a"), 1u);
  cycles(2, "a", sound);
  EXPECT_EQ(hl_->audio_.input_streams_built("a"), 2u);

  // A stream that reports an error is replaced within 2 s.
  hl_->audio_.break_streams("a");
  cycles(8, "a", sound);
  EXPECT_EQ(hl_->audio_.input_streams_built("a"), 3u);

  // A change to a microphone that cannot be opened keeps the healthy old one and retries at
  // the next device check.
  hl_->audio_.fail_build("b", 1);
  set_mic_preference("b");
  cycles(8, "a", sound);
  EXPECT_EQ(hl_->audio_.input_streams_built("b"), 0u);
  EXPECT_EQ(hl_->audio_.running_inputs("a"), 1u);
  cycles(8, "a", sound);
  EXPECT_EQ(hl_->audio_.running_inputs("b"), 1u);
  wait_for([&] { return hl_->audio_.running_inputs("a") == 0; });
  EXPECT_EQ(hl_->audio_.running_inputs("a"), 0u);
  cycle("b", sound);

  const double before = status().seconds;
  auto result = stop_capture(*handle_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_DOUBLE_EQ(result->total_seconds, before);
  EXPECT_EQ(status().error, std::nullopt);
}

TEST_F(Capture, AMeetingWithoutComputerSoundPicksItUpWhenItAppears) {
  add_mic("mic");
  hl_->audio_.set_default_input("mic");
  start(true);
  EXPECT_TRUE(status().no_system_sound);
  cycles(4, "mic", tone(kCycleSamples, 0.3f));
  EXPECT_TRUE(status().no_system_sound);

  add_output("out");
  hl_->audio_.set_default_output("out");
  cycles(8, "mic", tone(kCycleSamples, 0.3f));  // the next device check finds it
  EXPECT_FALSE(status().no_system_sound);
  EXPECT_EQ(hl_->audio_.running_inputs("out"), 1u);
  ASSERT_TRUE(stop_capture(*handle_));
  // A meeting writes its levels.
  EXPECT_FALSE(testing::read_file(folder() / "levels.bin").empty());
}

TEST_F(Capture, StartFailsWithTheMicrophonesTextAndLeavesNothingOpen) {
  auto none = start_capture(folder(), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Kein Mikrofon gefunden.");
  EXPECT_FALSE(std::filesystem::exists(folder()));

  add_mic("mic");
  hl_->audio_.set_default_input("mic");
  testing::write_file(dir_ / "file", "x");
  auto blocked = start_capture(dir_ / "file" / "rec", false);
  ASSERT_FALSE(blocked);
  wait_for([&] { return hl_->audio_.running_inputs("mic") == 0; });
  EXPECT_EQ(hl_->audio_.running_inputs("mic"), 0u);
}

TEST_F(Capture, DiscardDeletesTheFolder) {
  add_mic("mic");
  hl_->audio_.set_default_input("mic");
  start();
  cycles(2, "mic", tone(kCycleSamples, 0.5f));
  discard_capture(*handle_, folder());
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(Capture, AHandleMovedAwayHasNothingToStop) {
  add_mic("mic");
  hl_->audio_.set_default_input("mic");
  start();
  CaptureHandle moved = std::move(*handle_);
  auto empty = stop_capture(*handle_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kCaptureAborted);
  EXPECT_EQ(capture_status(*handle_), CaptureStatus{});
  EXPECT_TRUE(stop_capture(moved));
}

TEST(HighPassFilter, StartsAtB0AndLetsAConstantDecay) {
  HighPass filter;
  std::vector<float> ones(16000, 1.0f);
  filter.run(ones);
  EXPECT_EQ(ones[0], 0.978030503f);
  EXPECT_LT(std::fabs(ones.back()), 1e-3f);
  filter.reset();
  std::vector<float> again{1.0f};
  filter.run(again);
  EXPECT_EQ(again[0], 0.978030503f);
}

}  // namespace
}  // namespace wendrova::audio
