// The program as a user starts it on Linux: the desktop without any variable of ours, the
// console modes without a display, and a German locale for the numbers it sends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/recordings.h"
#include "audio/segments.h"
#include "base/json.h"
#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "platform/headless/headless.h"
#include "standin/server.h"
#include "storage/data_dir.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop::start_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A second of a tone loud enough to count as speech.
std::vector<float> tone(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 16000.0));
  return samples;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A user's own folders, the stand-in as the maker's server and nothing of the caller's
// session: every variable that could point at a desktop is set by the test or removed. Each
// test asks for the servers it needs.
class LinuxStart : public DesktopTest {
 protected:
  Env user_env() {
    Env env = program_env();
    // The form the program writes numbers in must not follow the user's language.
    env["LC_ALL"] = "de_DE.UTF-8";
    env["LANG"] = "de_DE.UTF-8";
    return env;
  }
};

// A start that cannot go on says in one German line what is missing, without a trace of the
// program's insides, and ends as a fatal error does.
TEST_F(LinuxStart, WithoutTheVariableTheDesktopIsTheUsersAndWhatIsMissingIsOneGermanLine) {
  DesktopNeeds needs;
  needs.bus = false;
  needs.sound = false;
  needs.first_start = true;
  start_desktop(needs);
  if (!desktop_started()) return;
  struct Case {
    const char* what;
    Env env;
    const char* names;
  } cases[] = {
      {"no X server", {{"WENDROVA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}}, "X-Server"},
      {"no sound server",
       {{"WENDROVA_PLATFORM", ""},
        {"DISPLAY", x_->display},
        {"PULSE_SERVER", "unix:" + (dir_ / "kein-tondienst").string()}},
       "Keine Verbindung zum Tondienst (PulseAudio). Bitte den Tondienst starten: PulseAudio, "
       "oder PipeWire mit pipewire-pulse."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = user_env();
    for (const auto& [name, value] : c.env) env[name] = value;
    // Without a sound server the program waits half a minute for one before it gives up; the
    // limit is the desktop tests' safety net for a start on a loaded machine.
    auto result = run_process(program_, {"wendrova"}, env, kProgramLimit);
    EXPECT_EQ(result.exit_code, 101) << result.err;
    // The toolkit may add warnings of its own; the program's part is one line.
    std::vector<std::string> ours;
    for (const auto& line : lines_of(result.err)) {
      if (line.starts_with("Wendrova ")) ours.push_back(line);
    }
    ASSERT_EQ(ours.size(), 1u) << result.err;
    EXPECT_TRUE(ours[0].starts_with("Wendrova konnte nicht starten: ")) << ours[0];
    EXPECT_NE(ours[0].find(c.names), std::string::npos) << ours[0];
    EXPECT_EQ(result.err.find("panicked"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(".cpp"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// The console modes open no window and no sound, so they run where there is no display; with
// no keyring on the session bus their records are plain files.
TEST_F(LinuxStart, TheConsoleModesNeedNoDisplay) {
  DesktopNeeds needs;
  needs.x_server = false;
  needs.sound = false;
  needs.first_start = true;
  needs.transcript = "Hallo aus der Konsole.";
  start_desktop(needs);
  if (!desktop_started()) return;
  Env env = user_env();
  const fs::path speech = dir_ / "sprache.wav";
  write_file(speech, audio::write_wav(tone(1.0)));
  const fs::path meeting = dir_ / "besprechung.wav";
  write_file(meeting, audio::write_wav(tone(2.0)));

  auto dictated = run_process(program_, {"wendrova", "--datei", speech.string()}, env, 60s);
  EXPECT_EQ(dictated.exit_code, 0) << dictated.err;
  EXPECT_EQ(dictated.out, "Hallo aus der Konsole.\n");
  EXPECT_TRUE(fs::exists(data_dir() / "install-cli.json"));

  auto met =
      run_process(program_, {"wendrova", "--meeting", "--datei", meeting.string()}, env, 60s);
  EXPECT_EQ(met.exit_code, 0) << met.err;
  EXPECT_TRUE(met.out.starts_with("# ")) << met.out;
  for (const auto& batch : server_.requests_to("/v1/meeting/transcribe")) {
    EXPECT_EQ(batch.part("overlapSeconds")->content, "0.00");
  }

  auto status = run_process(program_, {"wendrova", "--archiv", "status"}, env, 60s);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("gekoppelt: false"), std::string::npos) << status.out;

  // Only pasting needs the X server, and it says so.
  auto pasted =
      run_process(program_, {"wendrova", "--datei", speech.string(), "--einfuegen"}, env, 60s);
  EXPECT_EQ(pasted.exit_code, 101);
  const auto lines = lines_of(pasted.err);
  ASSERT_EQ(lines.size(), 1u) << pasted.err;
  EXPECT_NE(lines[0].find("„--einfuegen“ eine X11-Sitzung"), std::string::npos) << lines[0];
  EXPECT_EQ(pasted.out, "");
}

// The desktop under a German locale sends a stored meeting, whose form fields hold numbers.
TEST_F(LinuxStart, TheDesktopSendsAMeetingUnderAGermanLocale) {
  start_desktop(DesktopNeeds());
  if (!desktop_started()) return;
  write_file(data_dir() / "autostart-default", "1");
  // The test writes and reads the meeting's files through the platform's file services.
  platform::headless::install();

  audio::Meta meta;
  meta.id = "1750000000000-0000beef";
  meta.kind = audio::RecordingKind::kMeeting;
  meta.state = audio::RecordingState::kPending;
  meta.created_at = 1'750'000'000'000;
  meta.ended_at = meta.created_at + 3000;
  meta.language = "de";
  const fs::path folder = audio::recordings_dir(data_dir()) / meta.id;
  fs::create_directories(folder);
  std::string list;
  for (std::uint32_t n = 0; n < 3; ++n) {
    write_file(folder / audio::segment_file_name(n, false), audio::write_wav(tone(1.0)));
    list += audio::segment_line(n, 1.0);
  }
  write_file(folder / "segments.txt", list);
  ASSERT_TRUE(audio::write_meta(folder, meta));

  Process program(program_, {"wendrova"}, user_env());
  const bool done = wait_until(
      [&] {
        auto now = audio::read_meta(folder);
        return now && now->state == audio::RecordingState::kDone;
      },
      60s);
  const auto batches = server_.requests_to("/v1/meeting/transcribe");
  program.terminate();
  auto result = program.wait(30s);
  EXPECT_TRUE(done) << result.err;
  ASSERT_FALSE(batches.empty()) << result.err;
  EXPECT_EQ(batches[0].part("overlapSeconds")->content, "0.00");
  auto sent = audio::read_meta(folder);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->error, std::nullopt);
  EXPECT_FALSE(sent->lines.empty());
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// The program's life in a desktop session: started before its sound server, ended by a fault or
// by the end of the X server. Apart from LinuxStart, whose tests run once more under a German
// locale.
class LinuxSession : public LinuxStart {
 protected:
  // An X server and a session bus; the sound server, when the test wants it there from the
  // start.
  void start_session(bool sound) {
    DesktopNeeds needs;
    needs.sound = sound;
    start_desktop(needs);
    if (!desktop_started()) return;
    write_file(data_dir() / "autostart-default", "1");
  }

  // Set-up has run: the account refresh it starts has reached the server.
  bool running() {
    return wait_until([&] { return !server_.requests_to("/v1/me").empty(); }, 90s);
  }
};

TEST_F(LinuxSession, AStartBeforeItsSoundServerRunsOnceTheServerComes) {
  start_session(false);
  if (!desktop_started()) return;
  const fs::path socket = dir_ / "pulse-native";
  Env env = user_env();
  env["PULSE_SERVER"] = "unix:" + socket.string();
  Process program(program_, {"wendrova"}, env);
  ASSERT_TRUE(wait_until(
      [&] { return read_file(program.err_path()).find("Tondienst") != std::string::npos; }, 60s))
      << read_file(program.err_path());
  // The session's sound server comes ten seconds after the program.
  std::this_thread::sleep_for(10s);
  auto sound = start_sound_server();
  if (!sound) GTEST_SKIP() << "No sound server: " << last_server_error();
  fs::create_symlink(sound->server.substr(std::string("unix:").size()), socket);
  EXPECT_TRUE(running()) << read_file(program.err_path());
  program.terminate();
  auto result = program.wait(30s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(LinuxSession, AFaultEndsTheProgramAndTheNextStartReportsItOnce) {
  start_session(true);
  if (!desktop_started()) return;
  Env env = user_env();
  // Under the sanitizer its own SIGSEGV handler would stand in for the program's.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] =
      std::string(asan != nullptr && *asan != '\0' ? asan + std::string(":") : "") +
      "handle_segv=0";
  {
    Process program(program_, {"wendrova"}, env);
    ASSERT_TRUE(running()) << read_file(program.err_path());
    ASSERT_EQ(::kill(program.pid(), SIGSEGV), 0);
    // The handler writes its record and ends the program by the signal at once; a program
    // still there after the limit hangs in it, and its threads' stacks say where.
    if (!wait_until([&] { return !process_alive(program.pid()); }, 20s))
      ADD_FAILURE() << "the program did not end within 20 s of its fault; its threads:\n"
                    << thread_stacks(program.pid());
    auto ended = program.wait(10s);
    EXPECT_FALSE(ended.timed_out) << ended.err;
    EXPECT_EQ(ended.signal, SIGSEGV) << ended.err;
  }
  const fs::path faults = data_dir() / "native-faults";
  auto records = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(faults, ec))
      if (e.path().extension() == ".fault") ++n;
    return n;
  };
  ASSERT_EQ(records(), 1u);

  server_.clear_requests();
  Process next(program_, {"wendrova"}, env);
  EXPECT_TRUE(wait_until([&] { return !server_.requests_to("/v1/crash").empty(); }, 90s))
      << read_file(next.err_path());
  EXPECT_TRUE(wait_until([&] { return records() == 0; }, 30s));
  next.terminate();
  auto result = next.wait(30s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto reports = server_.requests_to("/v1/crash");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("SIGSEGV"), std::string::npos) << reports[0].body;
}

TEST_F(LinuxSession, WhenTheXServerGoesAwayTheProgramSaysWhy) {
  start_session(true);
  if (!desktop_started()) return;
  Process program(program_, {"wendrova"}, user_env());
  ASSERT_TRUE(running()) << read_file(program.err_path());
  x_->process.stop();
  auto result = program.wait(30s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find("Verbindung zum X-Server ist abgerissen"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace wendrova::testing::desktop::start_test
