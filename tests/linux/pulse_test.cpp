// The PulseAudio services against a sound server of the test's own: devices and formats,
// recording a microphone and the computer's sound, the volume, a device that goes away, the
// applications recording, and a server that dies or stops answering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "linux/servers.h"
#include "platform/linux/linux.h"
#include "support/process.h"

namespace wendrova::platform::linuxdesk::pulse_test {
namespace {

using namespace std::chrono_literals;
namespace desktop = wendrova::testing::desktop;

// Everything a stream's handlers saw, as doubles (every sample value is exact in a double).
struct Recorder {
  // Guards the three fields below. The handlers fill them while the test's own thread waits or
  // checks, so tests take this lock before reading them directly.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<double> samples;
  std::size_t blocks = 0;
  std::vector<std::string> errors;

  // The returned handler keeps a pointer to this recorder, so the recorder must outlive the
  // stream. Tests declare it before the stream, which makes the stream go first at scope end.
  InputHandler input() {
    return [this](const InputBlock& block) {
      std::lock_guard lock(mutex);
      ++blocks;
      // The block holds a span of one of several sample types. The generic lambda widens whichever
      // one is there and appends it, so blocks join into one continuous recording.
      std::visit([&](const auto& span) { samples.insert(samples.end(), span.begin(), span.end()); },
                 block);
      cv.notify_all();
    };
  }
  StreamErrorHandler errors_to() {
    // Calls are appended rather than overwritten, so a test can tell one report from two.
    return [this](const std::string& error) {
      std::lock_guard lock(mutex);
      errors.push_back(error);
      cv.notify_all();
    };
  }
  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 5s) {
    // The predicate runs with the mutex held, so it must read the fields directly and not lock
    // again. On a timeout the result is the predicate's last value, not an automatic failure.
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

// Looks for the values as one unbroken run anywhere in the recording. Silence before or after them
// does not matter, but a dropped or altered sample in the middle does.
bool contains_run(const std::vector<double>& haystack, const std::vector<double>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// Returns void because the ASSERT macros need it. A fatal failure here ends only this function;
// the calling test goes on and fails later for lack of samples.
void write_fifo(const std::filesystem::path& fifo, const std::vector<std::int16_t>& samples) {
  // The server keeps the fifo open itself, so opening it for writing never blocks.
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << fifo;
  const auto* bytes = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size() * sizeof(std::int16_t);
  // A write to a pipe may take only part of the data, so the pointer and the remaining byte count
  // advance together until nothing is left. For 4000 samples the count starts at 8000.
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, left);
    ASSERT_GT(n, 0);
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// A recognisable pattern of distinct values.
std::vector<std::int16_t> pattern(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Steps of 37 wrap at 20000: index 0 gives -10000, 1 gives -9963, 540 gives 9980 and 541 gives
    // -9983. As 37 and 20000 share no factor, values repeat only after 20000 samples, and they all
    // fit 16 bits.
    out[i] = static_cast<std::int16_t>(static_cast<int>((i * 37) % 20000) - 10000);
  }
  return out;
}

// A failed listing and a missing device both give null. A device without a name does not match,
// since an empty optional is unequal to any string.
std::shared_ptr<AudioDevice> find_input(Audio& audio, const std::string& name) {
  auto devices = audio.input_devices();
  if (!devices) return nullptr;
  for (auto& d : *devices)
    if (d->name() == name) return d;
  return nullptr;
}

// Points the process at a sound server and puts the old setting back afterwards, so tests
// sharing one process do not see each other's servers.
class ServerVariable {
 public:
  ServerVariable() {
    // Copied into a string at once, because the pointer from getenv may become invalid when the
    // variable is changed.
    if (const char* old = std::getenv("PULSE_SERVER")) old_ = old;
  }
  ~ServerVariable() {
    // An empty old_ means the variable was not set before. It is then removed again, which is
    // different from leaving it set to an empty text.
    if (old_) {
      ::setenv("PULSE_SERVER", old_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  // May be called repeatedly: old_ comes from the constructor alone, so the setting from before
  // the test is still the one restored.
  void set(const std::string& value) { ::setenv("PULSE_SERVER", value.c_str(), 1); }

 private:
  std::optional<std::string> old_;
};

// Gives each test a sound server of its own and the services connected to it. A machine without a
// server skips the test, while a running server that the services cannot open fails it.
class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sound_ = desktop::start_sound_server();
    if (!sound_) GTEST_SKIP() << "no sound server: " << desktop::last_server_error();
    // Must come before open_pulse, which finds its server through this variable.
    server_variable_.set(sound_->server);
    auto services = open_pulse();
    ASSERT_TRUE(services) << services.error();
    audio_ = services->audio;
    volume_ = services->volume;
  }

  // The device name the services report is the server's readable description, which for a pipe
  // source contains the fifo's path. It is not the source name that pactl takes.
  std::string mic_description() const { return "Unix FIFO source " + sound_->mic_fifo.string(); }

  std::string pactl_out(const std::vector<std::string>& args) const {
    auto r = sound_->pactl(args);
    // Not fatal, so the output is returned even after a failed command, and the caller's own
    // checks still run.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Members are destroyed from the last to the first: the services let go before the server object
  // does, and the environment is restored at the very end.
  ServerVariable server_variable_;
  std::unique_ptr<desktop::SoundServer> sound_;
  std::shared_ptr<Audio> audio_;
  std::shared_ptr<Volume> volume_;
};

TEST(PulseOpen, WithoutServerFailsWithText) {
  testing::TempDir dir;
  ServerVariable server_variable;
  // A socket path inside a fresh, empty directory, so no server can be listening there.
  server_variable.set("unix:" + (dir / "none").string());
  auto services = open_pulse();
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error(), "Keine Verbindung zum Tondienst (PulseAudio).");
}

TEST_F(PulseTest, DevicesAndFormats) {
  auto devices = audio_->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> names;
  for (auto& d : *devices) {
    EXPECT_EQ(d->kind(), DeviceKind::kRecording);
    // The placeholder keeps a nameless device visible in the comparison below instead of dropping
    // it.
    names.push_back(d->name().value_or("<none>"));
  }
  // The monitor of the null sink is no microphone.
  EXPECT_EQ(names, std::vector<std::string>{mic_description()});

  auto mic = audio_->default_input_device();
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->name(), mic_description());
  auto mic_format = mic->default_input_format();
  ASSERT_TRUE(mic_format) << mic_format.error();
  // AudioFormat puts the rate first and the channel count second. The stream settings in the tests
  // below have these two the other way round.
  EXPECT_EQ(*mic_format, (AudioFormat{16000, 1, SampleType::kI16}));
  EXPECT_FALSE(mic->default_output_format());

  auto out = audio_->default_output_device();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind(), DeviceKind::kPlayback);
  EXPECT_EQ(out->name(), "Null Output");
  auto out_format = out->default_output_format();
  ASSERT_TRUE(out_format) << out_format.error();
  EXPECT_EQ(*out_format, (AudioFormat{44100, 2, SampleType::kI16}));
  EXPECT_FALSE(out->default_input_format());

  // A server without a microphone makes the monitor its default source: no microphone then.
  pactl_out({"set-default-source", sound_->sink + ".monitor"});
  EXPECT_EQ(audio_->default_input_device(), nullptr);

  // The server converts formats the program does not read itself (here 24-bit) to float.
  pactl_out({"load-module", "module-null-sink", "sink_name=deep", "format=s24le", "rate=48000"});
  // Loading the module only adds the sink. It has to become the default before
  // default_output_device can return it.
  pactl_out({"set-default-sink", "deep"});
  auto deep = audio_->default_output_device();
  ASSERT_TRUE(deep);
  // Only the sample type is replaced by float; the rate and the channel count stay those of the
  // sink.
  EXPECT_EQ(deep->default_output_format(), (AudioFormat{48000, 2, SampleType::kF32}));
}

TEST_F(PulseTest, RecordsTheMicrophoneInEachSampleType) {
  struct Case {
    SampleType type;
    // Maps a 16-bit sample to what the handler should receive. For -10000 that is -10000 as I16,
    // -655360000 as I32, -0.30517578125 as F32 and 22768 as U16, where silence lies at 32768.
    double (*expected)(std::int16_t);
  };
  const Case cases[] = {
      {SampleType::kI16, [](std::int16_t v) { return double(v); }},
      {SampleType::kI32, [](std::int16_t v) { return double(v) * 65536.0; }},
      {SampleType::kF32, [](std::int16_t v) { return double(v) / 32768.0; }},
      {SampleType::kU16, [](std::int16_t v) { return double(v) + 32768.0; }},
  };
  auto mic = audio_->default_input_device();
  ASSERT_TRUE(mic);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Recorder rec;
    // One channel at 16000 is the microphone's own format, so nothing is resampled or mixed and
    // the samples can be compared exactly.
    auto stream =
        audio_->build_input_stream(*mic, {1, 16000, c.type}, rec.input(), rec.errors_to());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->start());

    const auto sent = pattern(4000);
    write_fifo(sound_->mic_fifo, sent);
    std::vector<double> wanted;
    for (auto v : sent) wanted.push_back(c.expected(v));
    // The run is searched for because the recording need not begin with the first sample written.
    EXPECT_TRUE(rec.wait([&](Recorder& r) { return contains_run(r.samples, wanted); }));

    // Once the stream is gone its handler is never called again.
    stream->reset();
    std::size_t blocks;
    {
      // The lock covers just this copy. Held through the write and the sleep below, it would block
      // a late handler call and hide it from the count.
      std::lock_guard lock(rec.mutex);
      blocks = rec.blocks;
    }
    // Fresh sound gives a stream that was still alive something to deliver. 3200 samples last 200
    // ms, less than the sleep that follows.
    write_fifo(sound_->mic_fifo, pattern(3200));
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.blocks, blocks);
    EXPECT_TRUE(rec.errors.empty());
  }
}

TEST_F(PulseTest, RecordsWhatThePlaybackDevicePlays) {
  auto speakers = audio_->default_output_device();
  ASSERT_TRUE(speakers);
  auto format = speakers->default_output_format();
  ASSERT_TRUE(format);

  Recorder rec;
  // Passing a playback device to build_input_stream records what that device plays. No microphone
  // takes part.
  auto capture = audio_->build_input_stream(
      *speakers, {format->channels, format->rate, SampleType::kF32}, rec.input(), rec.errors_to());
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE((*capture)->start());

  std::mutex tone_mutex;
  // Counts frames across handler calls, so the sine continues smoothly from one block to the next.
  // The mutex is needed because the test reads it too.
  std::size_t frame_no = 0;
  const auto channels = format->channels;
  const double rate = format->rate;
  auto tone = audio_->build_output_stream(
      *speakers, {channels, format->rate, SampleType::kF32},
      [&](const OutputBlock& block) {
        // Works only because the stream was built with kF32. For another sample type std::get
        // would throw.
        auto samples = std::get<std::span<float>>(block);
        std::lock_guard lock(tone_mutex);
        // Writes whole frames only: with 2 channels and 5 samples it stops after index 3, so it
        // cannot run past the end of the block.
        for (std::size_t i = 0; i + channels <= samples.size(); i += channels, ++frame_no) {
          const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * frame_no / rate));
          for (std::size_t c = 0; c < channels; ++c) samples[i + c] = v;
        }
      },
      [](const std::string&) {});
  ASSERT_TRUE(tone) << tone.error();
  ASSERT_TRUE((*tone)->start());

  // The tone peaks at 0.5, so 0.4 is reached in each period while silence stays far below. At
  // 44100 Hz the first peak is near frame 25.
  EXPECT_TRUE(rec.wait([](Recorder& r) {
    return std::any_of(r.samples.begin(), r.samples.end(),
                       [](double v) { return std::fabs(v) > 0.4; });
  })) << "recorded "
      << rec.samples.size() << " samples of silence";
  // The arrow reaches the pointer inside the result, so this destroys the stream itself. It
  // happens before the lock below, which the tone handler also takes.
  tone->reset();
  capture->reset();
  std::lock_guard lock(tone_mutex);
  EXPECT_GT(frame_no, 0u);
}

TEST_F(PulseTest, PlaysEachSampleType) {
  auto speakers = audio_->default_output_device();
  ASSERT_TRUE(speakers);
  // Every handler writes half of full scale in its own type; the monitor hears 0.5.
  const std::pair<SampleType, std::function<void(const OutputBlock&)>> cases[] = {
      {SampleType::kI16,
       [](const OutputBlock& b) {
         // 16384 of 32768 is half of full scale.
         std::ranges::fill(std::get<std::span<std::int16_t>>(b), 16384);
       }},
      {SampleType::kI32,
       [](const OutputBlock& b) {
         // Half of the 32-bit full scale, 2 to the power of 31.
         std::ranges::fill(std::get<std::span<std::int32_t>>(b), 1 << 30);
       }},
      {SampleType::kF32,
       [](const OutputBlock& b) { std::ranges::fill(std::get<std::span<float>>(b), 0.5f); }},
      {SampleType::kU16,
       [](const OutputBlock& b) {
         // Unsigned samples have their zero line at 0x8000, so half scale is 32768 + 16384 =
         // 49152. A plain 16384 would be heard as -0.5.
         std::ranges::fill(std::get<std::span<std::uint16_t>>(b), 0x8000 + 16384);
       }},
  };
  for (const auto& [type, fill] : cases) {
    SCOPED_TRACE(static_cast<int>(type));
    Recorder rec;
    auto capture = audio_->build_input_stream(*speakers, {2, 44100, SampleType::kF32}, rec.input(),
                                              rec.errors_to());
    ASSERT_TRUE(capture && (*capture)->start());
    auto tone =
        audio_->build_output_stream(*speakers, {2, 44100, type}, fill, [](const std::string&) {});
    ASSERT_TRUE(tone) << tone.error();
    ASSERT_TRUE((*tone)->start());
    EXPECT_TRUE(rec.wait([](Recorder& r) {
      // The tolerance leaves room for rounding between sample types. Silence recorded before the
      // tone starts is not counted, and more than 100 matches rule out a stray value.
      return std::count_if(r.samples.begin(), r.samples.end(),
                           [](double v) { return std::fabs(v - 0.5) < 1e-3; }) > 100;
    }));
  }
}

TEST_F(PulseTest, OutputStreamOnARecordingDeviceIsRefused) {
  auto mic = audio_->default_input_device();
  ASSERT_TRUE(mic);
  auto stream = audio_->build_output_stream(
      *mic, {1, 16000, SampleType::kF32}, [](const OutputBlock&) {}, [](const std::string&) {});
  // The wrong kind of device is refused when the stream is built, so no start is needed to find
  // out.
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "Das Gerät ist kein Wiedergabegerät.");
}

TEST_F(PulseTest, VolumeRoundTrip) {
  auto current = volume_->default_output_volume();
  ASSERT_TRUE(current);
  // The device id is the server's sink name, the same text pactl accepts, and not the readable
  // name.
  EXPECT_EQ(current->device_id, sound_->sink);
  EXPECT_NEAR(current->level, 1.0f, 0.01f);

  ASSERT_TRUE(volume_->set_device_volume(sound_->sink, 0.3f));
  auto level = volume_->device_volume(sound_->sink);
  ASSERT_TRUE(level);
  EXPECT_NEAR(*level, 0.3f, 0.01f);
  // Asks the server by another way than the Volume service, so an error made alike in setting and
  // reading would still show.
  EXPECT_EQ(sound_->sink_volume_percent(), 30);

  // The user turning the volume shows in the next read.
  pactl_out({"set-sink-volume", sound_->sink, "70%"});
  // The fallback of -1 lies outside the tolerance, so a failed read fails the check instead of
  // being dereferenced.
  EXPECT_NEAR(volume_->device_volume(sound_->sink).value_or(-1.0f), 0.7f, 0.01f);

  EXPECT_FALSE(volume_->device_volume("no_such_sink"));
  EXPECT_FALSE(volume_->set_device_volume("no_such_sink", 0.5f));
}

// Lowering the speakers while dictating and putting them back must keep the user's balance.
TEST_F(PulseTest, LoweringAndRestoringKeepsTheBalance) {
  pactl_out({"set-sink-volume", sound_->sink, "80%", "40%"});
  // The single level stands for both channels as their average: (80 + 40) / 2 = 60 percent.
  ASSERT_NEAR(volume_->device_volume(sound_->sink).value_or(-1.0f), 0.6f, 0.01f);
  ASSERT_TRUE(volume_->set_device_volume(sound_->sink, 0.3f));
  EXPECT_NEAR(volume_->device_volume(sound_->sink).value_or(-1.0f), 0.3f, 0.01f);
  auto lowered = pactl_out({"get-sink-volume", sound_->sink});
  // Going from 0.6 to 0.3 halves each channel, 80 to 40 and 40 to 20. The spaces in the search
  // text keep 40% from matching inside a longer number such as 140%.
  EXPECT_NE(lowered.find(" 40% "), std::string::npos) << lowered;
  EXPECT_NE(lowered.find(" 20% "), std::string::npos) << lowered;
  // The way back doubles both channels. Had the lowering set them to one equal level, 80 and 40
  // could not be recovered here.
  ASSERT_TRUE(volume_->set_device_volume(sound_->sink, 0.6f));
  auto restored = pactl_out({"get-sink-volume", sound_->sink});
  EXPECT_NE(restored.find(" 80% "), std::string::npos) << restored;
  EXPECT_NE(restored.find(" 40% "), std::string::npos) << restored;
}

TEST_F(PulseTest, ADeviceThatGoesAwayReportsOnce) {
  const auto fifo = sound_->dir->path() / "extra.fifo";
  // pactl prints the index of the loaded module, which is needed below to unload this one source
  // again.
  const std::string module =
      pactl_out({"load-module", "module-pipe-source", "source_name=extra", "file=" + fifo.string(),
                 "format=s16le", "rate=16000", "channels=1"});
  ASSERT_FALSE(module.empty());
  auto device = find_input(*audio_, "Unix FIFO source " + fifo.string());
  ASSERT_TRUE(device);

  Recorder rec;
  auto stream = audio_->build_input_stream(*device, {1, 16000, SampleType::kI16}, rec.input(),
                                           rec.errors_to());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  write_fifo(fifo, pattern(800));
  // Makes sure the stream really delivers before its device is taken away, so the error that
  // follows belongs to a running stream.
  EXPECT_TRUE(rec.wait([](Recorder& r) { return r.blocks > 0; }));

  // Cuts the line end off the printed index. Without a line end find_first_of gives npos and the
  // whole text is kept.
  pactl_out({"unload-module", module.substr(0, module.find_first_of("\r\n"))});
  EXPECT_TRUE(rec.wait([](Recorder& r) { return !r.errors.empty(); }));
  // Leaves time for a second report, which the exact count below would catch.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(rec.mutex);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_FALSE(rec.errors[0].empty());
  }
  // The device object stays usable; its calls fail.
  EXPECT_FALSE(device->name());
  EXPECT_FALSE(device->default_input_format());
  EXPECT_FALSE(audio_->build_input_stream(*device, {1, 16000, SampleType::kI16}, rec.input(),
                                          rec.errors_to()));
  stream->reset();
}

TEST_F(PulseTest, RecordingApplications) {
  // Our own stream on the microphone is left out.
  auto mic = audio_->default_input_device();
  ASSERT_TRUE(mic);
  Recorder rec;
  // With this stream running, a list that did not leave out the program itself could not become
  // empty below.
  auto own =
      audio_->build_input_stream(*mic, {1, 16000, SampleType::kI16}, rec.input(), rec.errors_to());
  ASSERT_TRUE(own && (*own)->start());

  // A program recording the speakers is no call on a microphone; one on the microphone is,
  // named by its executable file in lower case.
  const auto recorder = sound_->dir->path() / "MeetApp";
  // The same recorder under another file name shows that the name comes from the executable, and
  // its capitals show the change to lower case.
  std::filesystem::copy_file("/usr/bin/pacat", recorder);
  const std::map<std::string, std::optional<std::string>> env = {
      {"PULSE_SERVER", sound_->server}, {"HOME", sound_->dir->path().string()}};
  testing::Process on_monitor("/usr/bin/pacat",
                              {"pacat", "-r", "-d", sound_->sink + ".monitor", "/dev/null"}, env);
  // Polls for up to about 5 seconds (100 times 50 ms) and returns the last answer even if it is
  // not the wanted one, so the checks afterwards can show what was listed.
  auto wait_for = [&](const std::vector<std::string>& wanted) {
    std::expected<std::vector<std::string>, std::string> apps;
    for (int i = 0; i < 100; ++i) {
      apps = audio_->recording_applications();
      if (apps && *apps == wanted) break;
      std::this_thread::sleep_for(50ms);
    }
    return apps;
  };
  // Wait until the monitor recorder is connected before expecting it left out.
  auto outputs = [&] {
    // The short list has one line per recording stream. Two lines mean that our own stream and the
    // one on the monitor are both connected.
    const auto out = pactl_out({"list", "short", "source-outputs"});
    return std::count(out.begin(), out.end(), '\n');
  };
  for (int i = 0; i < 100 && outputs() < 2; ++i) std::this_thread::sleep_for(50ms);
  auto apps = wait_for({});
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(*apps, std::vector<std::string>{});

  testing::Process first(recorder, {"MeetApp", "-r", "-d", sound_->mic_source, "/dev/null"}, env);
  // A second process of the same executable must not add a second entry.
  testing::Process second(recorder, {"MeetApp", "-r", "-d", sound_->mic_source, "/dev/null"}, env);
  testing::Process parecord("/usr/bin/parecord",
                            {"parecord", "-d", sound_->mic_source, "/dev/null"}, env);
  // parecord is expected as pacat, because the executable file counts and not the name it was
  // started under.
  apps = wait_for({"meetapp", "pacat"});
  ASSERT_TRUE(apps) << apps.error();
  std::vector<std::string> sorted = *apps;
  // The order of the names is not part of the check. If they come the other way round, wait_for
  // uses up its time and sorting settles it.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"meetapp", "pacat"}));
}

// Who records is kept from the server's events: asking costs no request, so it answers at once
// even while the server is stopped, and streams that come or go are seen without asking.
TEST_F(PulseTest, RecordingProgramsFollowTheServersEventsWithoutARequestPerQuestion) {
  const auto recorder = sound_->dir->path() / "CallApp";
  std::filesystem::copy_file("/usr/bin/pacat", recorder);
  const std::map<std::string, std::optional<std::string>> env = {
      {"PULSE_SERVER", sound_->server}, {"HOME", sound_->dir->path().string()}};
  auto wait_for = [&](const std::vector<std::string>& wanted) {
    std::expected<std::vector<std::string>, std::string> apps;
    for (int i = 0; i < 100; ++i) {
      apps = audio_->recording_applications();
      if (apps && *apps == wanted) break;
      std::this_thread::sleep_for(50ms);
    }
    return apps;
  };
  auto apps = wait_for({});
  ASSERT_TRUE(apps) << apps.error();

  // Held by pointer so that the recording can be ended and the process object released in the
  // middle of the test.
  auto call = std::make_unique<testing::Process>(
      recorder, std::vector<std::string>{"CallApp", "-r", "-d", sound_->mic_source, "/dev/null"},
      env);
  apps = wait_for({"callapp"});
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(*apps, std::vector<std::string>{"callapp"});

  ::kill(sound_->process.pid(), SIGSTOP);
  const auto before = std::chrono::steady_clock::now();
  // Asked while the server cannot answer, so a correct list can only come from what the program
  // already knows.
  apps = audio_->recording_applications();
  const auto took = std::chrono::steady_clock::now() - before;
  ::kill(sound_->process.pid(), SIGCONT);
  // Checked only after the server has been resumed, so a failure that ends the test does not leave
  // it stopped.
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(*apps, std::vector<std::string>{"callapp"});
  EXPECT_LT(took, 1s) << "the question waited for the server";

  call->terminate();
  (void)call->wait();
  call.reset();
  // The change reaches the program as an event some time after the process ends, hence polling
  // instead of a single question.
  apps = wait_for({});
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(*apps, std::vector<std::string>{});
}

TEST_F(PulseTest, ADeadServerFailsCallsWithoutHanging) {
  auto mic = audio_->default_input_device();
  ASSERT_TRUE(mic);
  Recorder rec;
  auto running =
      audio_->build_input_stream(*mic, {1, 16000, SampleType::kI16}, rec.input(), rec.errors_to());
  ASSERT_TRUE(running && (*running)->start());
  // Shares the recorder with the running stream but is not started, so the two ways a lost server
  // shows up can be told apart: a report to the handler and a failed start.
  auto unstarted =
      audio_->build_input_stream(*mic, {1, 16000, SampleType::kI16}, rec.input(), rec.errors_to());
  ASSERT_TRUE(unstarted);

  // A stopped server answers nothing: calls give up after their time limit.
  ::kill(sound_->process.pid(), SIGSTOP);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(volume_->default_output_volume());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);
  ::kill(sound_->process.pid(), SIGCONT);

  sound_->process.stop();
  EXPECT_TRUE(rec.wait([](Recorder& r) { return !r.errors.empty(); }));
  // The failure comes back as the result of start. The count at the end shows that it does not
  // reach the error handler as well.
  auto started = (*unstarted)->start();
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  // This call has no error text to give, so a lost server looks the same as having no device.
  EXPECT_EQ(audio_->default_output_device(), nullptr);
  EXPECT_FALSE(audio_->input_devices());
  EXPECT_FALSE(volume_->set_device_volume(sound_->sink, 0.5f));
  running->reset();
  unstarted->reset();
  // Taken only after both streams are gone, so the count is final and no stream is destroyed while
  // the lock their handlers use is held.
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.errors.size(), 1u);
}

TEST_F(PulseTest, CallsFromManyThreadsAtOnce) {
  auto mic = audio_->default_input_device();
  ASSERT_TRUE(mic);
  Recorder rec;
  auto stream =
      audio_->build_input_stream(*mic, {1, 16000, SampleType::kF32}, rec.input(), rec.errors_to());
  ASSERT_TRUE(stream && (*stream)->start());

  // Threads only count failures, and the test judges the sum after joining them.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Each thread sets its own level, from 0.2 to 0.7. They overwrite each other, so only the
        // success of the calls is checked and not the level read back.
        if (!volume_->set_device_volume(sound_->sink, 0.2f + 0.1f * static_cast<float>(t))) {
          ++failures;
        }
        if (!volume_->default_output_volume()) ++failures;
        auto devices = audio_->input_devices();
        // The order of the conditions matters: the size is checked before the first element is
        // used.
        if (!devices || devices->size() != 1 || !(*devices)[0]->name()) ++failures;
        if (!audio_->recording_applications()) ++failures;
      }
    });
  }
  // Written while the threads are still making calls, so the recording has to keep going beside
  // them.
  write_fifo(sound_->mic_fifo, pattern(1600));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(rec.wait([](Recorder& r) { return r.samples.size() >= 1600 && r.errors.empty(); }));
}

TEST_F(PulseTest, ReconnectsWhenTheServerComesBack) {
  sound_->process.stop();
  // The services meet the loss here first, so the next call has to start from a broken connection.
  EXPECT_FALSE(volume_->default_output_volume());

  // The services find the new server the way they found the first: through the environment.
  auto again = desktop::start_sound_server();
  ASSERT_TRUE(again) << desktop::last_server_error();
  server_variable_.set(again->server);
  // The same service objects are used, without another open_pulse: this call has to connect by
  // itself, reading the variable again.
  auto level = volume_->default_output_volume();
  ASSERT_TRUE(level);
  // Shows that the answer comes from the new server, whose sink name is compared.
  EXPECT_EQ(level->device_id, again->sink);
  auto mic = audio_->default_input_device();
  ASSERT_TRUE(mic);
  Recorder rec;
  auto stream =
      audio_->build_input_stream(*mic, {1, 16000, SampleType::kI16}, rec.input(), rec.errors_to());
  ASSERT_TRUE(stream && (*stream)->start());
  const auto sent = pattern(1600);
  write_fifo(again->mic_fifo, sent);
  EXPECT_TRUE(rec.wait([&](Recorder& r) {
    return contains_run(r.samples, std::vector<double>(sent.begin(), sent.end()));
  }));
  stream->reset();
  // The new server is a local object and ends before the fixture's members do. Releasing the
  // services here lets them disconnect while it is still running.
  audio_.reset();
  volume_.reset();
}

}  // namespace
}  // namespace wendrova::platform::linuxdesk::pulse_test
