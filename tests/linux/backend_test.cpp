// The Linux backend's composition: which group comes from where, the start errors, and the
// real program on a private desktop of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <map>
#include <optional>

#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "platform/backend_choice.h"
#include "platform/linux/linux_backend.h"
#include "standin/server.h"
#include "storage/data_dir.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::platform::linuxdesk::backend_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
namespace desktop = testing::desktop;

using testing::ScopedEnv;

// Both tables go through parse_service_choice row by row. An ASSERT that fails leaves the whole
// test, so the rows after a broken one do not run.
TEST(ServiceChoice, ReadsTheGroupsAndRefusesAnythingElse) {
  constexpr auto L = Source::kLinux;
  constexpr auto H = Source::kHeadless;
  struct Good {
    const char* text;
    // The sources stand in the order input, sound, session, desktop. A group the text does not
    // name stays on Linux, so "sound=headless" gives {L, H, L, L}; blanks around names, values and
    // commas do not count.
    ServiceChoice choice;
  } good[] = {
      {"", {L, L, L, L}},
      {"  ", {L, L, L, L}},
      {"sound=headless", {L, H, L, L}},
      {"input=headless,session=headless", {H, L, H, L}},
      {" session = headless , input=linux ", {L, L, H, L}},
      {"input=headless,sound=headless,session=headless", {H, H, H, L}},
      {"desktop=headless,input=headless", {H, L, L, H}},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto choice = parse_service_choice(c.text);
    ASSERT_TRUE(choice) << choice.error();
    EXPECT_EQ(*choice, c.choice);
  }
  // Names and values are case-sensitive, and a group named twice is refused even when both values
  // agree. Where a value or an entry is missing there is no word to quote, so those rows look for
  // an empty pair of quotation marks.
  struct Bad {
    const char* text;
    const char* names;  // what the error must name
  } bad[] = {
      {"sound", "sound"},
      {"sound=", "„“"},
      {"sound=pulse", "pulse"},
      {"audio=headless", "audio"},
      {"Sound=headless", "Sound"},
      {"sound=Headless", "Headless"},
      {"sound=headless,", "„“"},
      {"sound=headless,sound=linux", "mehrfach"},
      {"desktop=headless,desktop=headless", "mehrfach"},
      {"windows=headless", "windows"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto choice = parse_service_choice(c.text);
    ASSERT_FALSE(choice);
    EXPECT_NE(choice.error().find(c.names), std::string::npos) << choice.error();
    // Whatever was wrong in the text, the message must also say which variable it came from.
    EXPECT_NE(choice.error().find("WENDROVA_PLATFORM_SERVICES"), std::string::npos);
  }
}

// Xvfb, a sound server and a session bus of the test's own, in the environment; for the
// program, its first start.
class BackendOnTestDesktop : public desktop::DesktopTest {
 protected:
  void SetUp() override {
    desktop::DesktopNeeds needs;
    needs.first_start = true;
    start_desktop(needs);
    // The servers are read through pointers below, so set-up ends here when the desktop did not
    // start.
    if (!desktop_started()) return;
    env_.emplace_back("DISPLAY", x_->display);
    env_.emplace_back("PULSE_SERVER", sound_->server);
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_->address);
  }
  // Held by the fixture so that the variables last for the whole test body; a ScopedEnv inside a
  // test's block overrides one of them for that block. A list builds its elements in place and
  // never moves them.
  std::list<ScopedEnv> env_;
};

// The desktop group (GTK) opens once per process and keeps its X server, so these tests of
// the other groups take it from the stand-in; the program's own runs below show the GTK one.
TEST_F(BackendOnTestDesktop, EachGroupComesFromWhereTheChoiceSays) {
  constexpr auto L = Source::kLinux;
  constexpr auto H = Source::kHeadless;
  for (const ServiceChoice& choice :
       {ServiceChoice{L, L, L, H}, ServiceChoice{H, L, L, H}, ServiceChoice{L, H, L, H},
        ServiceChoice{L, L, H, H}, ServiceChoice{H, H, H, H}}) {
    SCOPED_TRACE(::testing::Message()
                 << "input " << (choice.input == H) << " sound " << (choice.sound == H)
                 << " session " << (choice.session == H));
    // The backend belongs to this pass and is gone before the next choice opens its own.
    auto opened = LinuxBackend::open(choice);
    ASSERT_TRUE(opened) << opened.error();
    LinuxBackend& b = **opened;
    auto& s = b.stand_in();
    EXPECT_EQ(b.name(), "linux");
    const bool input = choice.input == H, sound = choice.sound == H, session = choice.session == H;
    EXPECT_EQ(&b.hotkeys() == &s.hotkeys_, input);
    EXPECT_EQ(&b.keyboard() == &s.keyboard_, input);
    EXPECT_EQ(&b.keys() == &s.keys_, input);
    EXPECT_EQ(&b.clipboard() == &s.clipboard_, input);
    EXPECT_EQ(&b.foreground() == &s.foreground_, input);
    EXPECT_EQ(&b.audio() == &s.audio_, sound);
    EXPECT_EQ(&b.volume() == &s.volume_, sound);
    EXPECT_EQ(&b.system() == &s.system_, session);
    EXPECT_EQ(&b.protector() == &s.protector_, session);
    EXPECT_EQ(&b.autostart() == &s.autostart_, session);
    EXPECT_EQ(&b.urls() == &s.urls_, session);
    // The desktop group is headless in every pass, so these are expected without a condition.
    EXPECT_EQ(&b.windows(), &s.windows_);
    EXPECT_EQ(&b.tray(), &s.tray_);
    EXPECT_EQ(&b.loop(), &s.loop_);
    EXPECT_EQ(&b.dialogs(), &s.dialogs_);
    EXPECT_EQ(&b.single_instance(), s.single_instance_.get());
    EXPECT_EQ(dynamic_cast<headless::HeadlessFiles*>(&b.files()), nullptr);
    // A Linux group really talks to its server.
    if (!sound) {
      EXPECT_NE(b.audio().default_output_device(), nullptr);
    }
  }
}

TEST_F(BackendOnTestDesktop, TheEnvironmentPicksTheBackendAndAGroupThatCannotOpenIsAStartError) {
  {
    ScopedEnv platform("WENDROVA_PLATFORM", "linux");
    // Input and session are not named and so open on the fixture's servers.
    ScopedEnv services("WENDROVA_PLATFORM_SERVICES", "sound=headless,desktop=headless");
    auto backend = backend_from_environment();
    ASSERT_TRUE(backend) << backend.error();
    EXPECT_EQ((*backend)->name(), "linux");
    // A backend of another type makes this reference cast throw, which fails the test.
    auto& linux_backend = dynamic_cast<LinuxBackend&>(**backend);
    EXPECT_EQ(&linux_backend.audio(), &linux_backend.stand_in().audio_);
  }
  {
    ScopedEnv platform("WENDROVA_PLATFORM", "linux");
    // A value the parser refuses must come back as the start error, with the refused word still in
    // it.
    ScopedEnv services("WENDROVA_PLATFORM_SERVICES", "sound=alsa");
    auto backend = backend_from_environment();
    ASSERT_FALSE(backend);
    EXPECT_NE(backend.error().find("alsa"), std::string::npos) << backend.error();
  }
  TempDir dir;
  {
    // Unset only for this block. The next one opens input from Linux again and needs the fixture's
    // display back.
    ScopedEnv display("DISPLAY", std::nullopt);
    auto opened =
        LinuxBackend::open({Source::kLinux, Source::kLinux, Source::kLinux, Source::kHeadless});
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("X11"), std::string::npos) << opened.error();
    // Without the X group the rest opens.
    EXPECT_TRUE(
        LinuxBackend::open({Source::kHeadless, Source::kLinux, Source::kLinux, Source::kHeadless}));
  }
  {
    // A socket path in the fresh temporary folder, where no server listens.
    ScopedEnv pulse("PULSE_SERVER", "unix:" + (dir / "kein-server").string());
    auto opened =
        LinuxBackend::open({Source::kLinux, Source::kLinux, Source::kLinux, Source::kHeadless});
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("PulseAudio"), std::string::npos) << opened.error();
    EXPECT_TRUE(
        LinuxBackend::open({Source::kLinux, Source::kHeadless, Source::kLinux, Source::kHeadless}));
  }
}

// The real program, as a user would start it on this desktop.
TEST_F(BackendOnTestDesktop, TheProgramStartsOnTheLinuxBackendAndEndsOnSigterm) {
  // A process of its own, so its GTK desktop group does not meet the once-per-process limit of the
  // tests above.
  testing::Process program(program_, {"wendrova"}, program_env());
  // The set-up hook switches start at login on once: through this backend, that is an XDG
  // autostart entry in the test's own config folder.
  const fs::path marker = data_dir() / "autostart-default";
  const fs::path entry = dir_ / "home" / "config" / "autostart" / "Parlendo.desktop";
  // The wait also ends when the program dies, so that a crash shows at once and not after the full
  // limit. Its success therefore proves neither file, and both are checked again below.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return (fs::exists(marker) && fs::exists(entry)) || !desktop::process_alive(program.pid());
      },
      desktop::kProgramLimit));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(entry));
  // Reached even when a file is missing, since the checks above are EXPECTs: the program is still
  // ended and its error output collected.
  program.terminate();
  auto result = program.wait(desktop::kProgramLimit);
  EXPECT_FALSE(result.timed_out) << "the program did not end on SIGTERM\n" << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(LinuxBackendProcess, AStartWithoutAnXServerEndsWith101) {
  TempDir dir;
  auto result = testing::run_process(testing::build_dir() / "wendrova", {"wendrova"},
                                     {{"WENDROVA_PLATFORM", "linux"},
                                      {"WENDROVA_PLATFORM_SERVICES", std::nullopt},
                                      {"DISPLAY", std::nullopt},
                                      {"LOCALAPPDATA", (dir / "local").string()},
                                      {"HOME", dir.path().string()},
                                      {"XDG_RUNTIME_DIR", dir.path().string()}});
  EXPECT_EQ(result.exit_code, 101) << result.err;
  EXPECT_NE(result.err.find("X11"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace wendrova::platform::linuxdesk::backend_test
