// A meeting on the Linux sound services, against a sound server of the test's own: a recorder
// named like a call program is seen as a call, and a meeting's recording holds both what the
// microphone hears and what the computer plays.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/install.h"
#include "audio/recordings.h"
#include "audio/segments.h"
#include "core/core.h"
#include "core/windows.h"
#include "desktop/desktop.h"
#include "linux/servers.h"
#include "meetings/call_watch.h"
#include "meetings/meeting_control.h"
#include "platform/headless/headless.h"
#include "platform/linux/linux_backend.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "storage/data_dir.h"
#include "support/process.h"

namespace wendrova::meetings::meeting_pulse_test {
namespace {

using namespace std::chrono_literals;
namespace desktop = wendrova::testing::desktop;

constexpr double kToneHz = 440.0;

const std::filesystem::path& data_root() { return wendrova::testing::process_data_root(); }

// Polls every 20 ms on the steady clock, which changes of the wall clock do not move. The
// condition is tried before the deadline is looked at, so it runs at least once even with a limit
// of zero.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The power of one frequency in a stretch of 16 kHz audio (Goertzel), per sample.
double tone_power(const std::vector<float>& samples, double hz) {
  const double w = 2.0 * M_PI * hz / 16000.0;
  // For 440 Hz at 16 kHz, w is about 0.173 and coeff about 1.970.
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // Dividing by the square of the length makes the result independent of it: a steady sine of
  // amplitude 0.5 at this frequency gives about 0.5 * 0.5 / 4 = 0.0625. The samples must not be
  // empty, or this divides zero by zero.
  return power / (static_cast<double>(samples.size()) * samples.size());
}

// Mean square of the audio once the tone is taken out by a notch at its frequency.
double rest_power(const std::vector<float>& samples, double hz) {
  const double w = 2.0 * M_PI * hz / 16000.0;
  // The poles sit just inside the unit circle, at the angle of the zeros, which keeps the notch
  // about 100 Hz wide and leaves the other frequencies nearly as they were. Where the tone sets
  // in, a remainder passes but decays with 0.98^n, to under 1 % after some 230 samples.
  const double r = 0.98;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0, sum = 0;
  for (float x : samples) {
    const double y = x - 2 * std::cos(w) * x1 + x2 + 2 * r * std::cos(w) * y1 - r * r * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    sum += y * y;
  }
  return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

class MeetingOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)data_root();
    sound_ = desktop::start_sound_server();
    // A skip leaves app_ empty, and TearDown then has nothing to undo.
    if (!sound_) GTEST_SKIP() << "no sound server: " << desktop::last_server_error();
    ::setenv("PULSE_SERVER", sound_->server.c_str(), 1);

    // Only the sound comes from the real Linux services; input, session and desktop are headless,
    // so the test needs no display.
    platform::linuxdesk::ServiceChoice choice;
    choice.input = platform::linuxdesk::Source::kHeadless;
    choice.sound = platform::linuxdesk::Source::kLinux;
    choice.session = platform::linuxdesk::Source::kHeadless;
    choice.desktop = platform::linuxdesk::Source::kHeadless;
    auto backend = platform::linuxdesk::LinuxBackend::open(choice);
    ASSERT_TRUE(backend) << backend.error();
    backend_ = *backend;
    platform::set_backend(backend_);
    // 100 GiB. The shift needs the 64-bit type, since the value does not fit into an int.
    backend_->stand_in().files_.set_free_space(std::uint64_t{100} << 30);

    for (auto [label, page] : {std::pair{core::kBarWindow, "overlay.html"},
                               std::pair{core::kMainWindow, "index.html"}}) {
      platform::WindowOptions window;
      window.label = label;
      window.page = page;
      window.visible = false;
      ASSERT_TRUE(platform::windows().create(window));
    }

    storage::Settings settings = storage::default_settings();
    settings.sounds = false;
    api::InstallStore store;
    store.data_dir = storage::data_dir();
    store.records = storage::ProtectedStore{storage::data_dir(), false};
    // A loopback address, so the client cannot reach a server outside this machine.
    auto client = api::make_api_client("http://127.0.0.1:9");
    ASSERT_TRUE(client);
    core_ = std::make_shared<core::Core>(std::move(store), std::move(*client), settings,
                                         base::default_clock().now());
    shell::Builder builder;
    // The fixture keeps its own share of the core, through which a test reads the meeting's state.
    builder.manage(core_);
    auto built = builder.build();
    ASSERT_TRUE(built) << built.error();
    // Filled only once everything before it has succeeded, so TearDown can take it as the sign of
    // a finished setup.
    app_.emplace(std::move(*built));
    handle_ = app_->handle();
  }

  void TearDown() override {
    if (!app_) return;
    // The meeting is discarded while the runtime and the app still exist. The headless backend is
    // installed before backend_ is let go, and the sound server outlives them all, as it goes only
    // with the fixture.
    discard_meeting(handle_);
    handle_.runtime().shutdown();
    app_.reset();
    core_.reset();
    platform::headless::install();
    backend_.reset();
    ::unsetenv("PULSE_SERVER");
  }

  // The helper programs talk to the test's server and have its folder as their home, not the
  // user's.
  std::map<std::string, std::optional<std::string>> client_env() const {
    return {{"PULSE_SERVER", sound_->server}, {"HOME", sound_->dir->path().string()}};
  }

  std::unique_ptr<desktop::SoundServer> sound_;
  std::shared_ptr<platform::linuxdesk::LinuxBackend> backend_;
  std::shared_ptr<core::Core> core_;
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
};

TEST_F(MeetingOnPulse, ARecorderNamedLikeACallProgramIsSeenAsACall) {
  // Nothing records yet, so a call seen later comes from the recorder started below.
  EXPECT_EQ(call_app_using_mic(), std::nullopt);

  const auto zoom = sound_->dir->path() / "zoom";
  // The copy gives the process an executable named zoom, while its first argument stays parecord:
  // the tool chooses between recording and playing by that name.
  std::filesystem::copy_file("/usr/bin/parecord", zoom);
  wendrova::testing::Process call(zoom, {"parecord", "-d", sound_->mic_source, "/dev/null"},
                                  client_env());
  std::optional<std::string> seen;
  EXPECT_TRUE(wait_for([&] {
    // Kept outside the lambda so that the name found by the last poll can be compared after the
    // wait.
    seen = call_app_using_mic();
    return seen.has_value();
  }));
  EXPECT_EQ(seen, "Zoom");
}

TEST_F(MeetingOnPulse, TheRecordingHoldsTheMicrophoneAndTheComputerSound) {
  // Speech for the microphone, at the rate the test's microphone takes.
  const auto dir = sound_->dir->path();
  const auto speech_wav = dir / "speech.wav";
  auto spoken = wendrova::testing::run_process(
      "/usr/bin/espeak-ng",
      {"espeak-ng", "-v", "de", "-w", speech_wav.string(),
       "Guten Morgen, wir besprechen heute den Plan für die nächste Woche und die Zahlen."});
  ASSERT_EQ(spoken.exit_code, 0) << spoken.err;
  const auto speech_raw = dir / "speech.raw";
  // Raw 16-bit mono samples without a header, because the bytes are written to the microphone's
  // FIFO as they are.
  auto converted = wendrova::testing::run_process(
      "/usr/bin/sox", {"sox", speech_wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                       "signed-integer", "-t", "raw", speech_raw.string()});
  ASSERT_EQ(converted.exit_code, 0) << converted.err;

  auto started = toggle_meeting(handle_);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(*started);
  std::filesystem::path folder;
  {
    // The block releases the lock before the meeting goes on. The folder is copied out because it
    // is needed after the meeting has ended.
    auto state = core_->state.lock();
    ASSERT_TRUE(state->meeting);
    folder = state->meeting->folder;
  }

  // The computer plays a tone while someone speaks into the microphone.
  wendrova::testing::Process player(
      "/usr/bin/sh",
      {"sh", "-c",
       "sox -n -r 48000 -c 2 -b 16 -e signed-integer -t raw - synth 4 sine 440 vol 0.5 | "
       "pacat --playback --raw --rate=48000 --channels=2 --format=s16le -d \"$1\"",
       "sh", sound_->sink},
      client_env());
  {
    std::ifstream in(speech_raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // Opening the FIFO waits for a reader, and writes wait while it is full, so the speech goes in
    // no faster than it is taken. The player runs on in its own process meanwhile.
    std::ofstream fifo(sound_->mic_fifo, std::ios::binary);
    fifo.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Waits until the four seconds of tone are through before the meeting is ended. The exit code is
  // that of pacat, the last command of the pipe; a failing sox would show only in the tone check
  // below.
  EXPECT_EQ(player.wait(30s).exit_code, 0);

  auto ended = toggle_meeting(handle_);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_FALSE(*ended);
  // The file appears some time after the toggle returns, so the segments are read only once it is
  // there.
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(folder / "ended"); }));

  const auto segments = audio::read_segments(folder);
  ASSERT_FALSE(segments.empty());
  // The end is one past the last segment's number: if the last is 2, the call gets 0 and 3.
  auto mixed = audio::load_segment_audio(folder, 0, segments.back().number + 1);
  ASSERT_TRUE(mixed) << mixed.error();
  // One second is 16000 samples at 16 kHz. The check also keeps the empty case away from
  // tone_power.
  ASSERT_GT(mixed->size(), 16000u) << "less than a second recorded";

  // The tone stands far above the level of the other frequencies, and what is left without it
  // is speech, far above the silence of a quiet microphone.
  const double tone = tone_power(*mixed, kToneHz);
  // A frequency away from the tone serves as the reference. Both powers are divided by the same
  // length, so the factor of 100, or 20 dB, holds for a recording of any length.
  const double other = tone_power(*mixed, 3100.0);
  EXPECT_GT(tone, 100 * other) << "tone " << tone << ", a quiet frequency " << other;
  // A mean square of 1e-4 is an effective level of 0.01. With the tone notched out, the computer's
  // sound alone should not reach it.
  EXPECT_GT(rest_power(*mixed, kToneHz), 1e-4);
}

}  // namespace
}  // namespace wendrova::meetings::meeting_pulse_test
