/*
 * Checks how command line words select a start mode, first on the bare function and then on the
 * built program. The table test compares the fields of the returned mode, while the process tests
 * start the binary with its own data folder and judge it by files, exit code and error output. The
 * desktop does not end by itself, so its test waits for a sign of startup before it sends the
 * signal.
 */
#include "app/run.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/process.h"
#include "support/support.h"

namespace wendrova::app {
namespace {

// Flags match exactly, including case. The word after --datei is taken as the file whatever it is,
// yet it still counts as a flag: "--datei --meeting" gives the file "--meeting" and also sets
// meeting. A missing file word leaves the name empty but keeps file mode, and --archiv wins over
// --datei.
TEST(ChooseMode, DispatchTable) {
  using K = Mode::Kind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    std::vector<std::string> archive_args;
    std::string file;
    bool meeting;
    bool paste;
  } cases[] = {
      {{"w", "--datei", "a.wav", "--archiv", "status"}, K::kArchive, {"status"}, "", false, false},
      {{"w", "--datei"}, K::kFile, {}, "", false, false},
      {{"w", "--meeting", "--datei", "x.wav"}, K::kFile, {}, "x.wav", true, false},
      {{"w", "--datei", "--meeting"}, K::kFile, {}, "--meeting", true, false},
      {{"w", "--datei", "x.wav", "--einfuegen"}, K::kFile, {}, "x.wav", false, true},
      {{"w", "--Datei", "x.wav"}, K::kDesktop, {}, "", false, false},
      {{"w", "--datei=x.wav"}, K::kDesktop, {}, "", false, false},
      {{"--archiv"}, K::kArchive, {}, "", false, false},
  };
  for (const auto& c : cases) {
    auto mode = choose_mode(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(mode.kind, c.kind) << line;
    EXPECT_EQ(mode.archive_args, c.archive_args) << line;
    EXPECT_EQ(mode.file, c.file) << line;
    // In the rows of other modes the two booleans are mere fillers.
    if (c.kind == K::kFile) {
      EXPECT_EQ(mode.meeting, c.meeting) << line;
      EXPECT_EQ(mode.paste, c.paste) << line;
    }
  }
}

// The desktop is what starts for flags that only look like a console mode; it runs until asked
// to end, and SIGTERM ends it like the tray's quit item.
TEST(RunProcess, LookalikeFlagsStartTheDesktopWhichEndsCleanlyOnSigterm) {
  for (std::vector<std::string> args : {std::vector<std::string>{"wendrova", "--Datei", "x.wav"},
                                        std::vector<std::string>{"wendrova", "--datei=x.wav"}}) {
    testing::TempDir dir;
    testing::Process desktop(testing::build_dir() / "wendrova", args,
                             {{"LOCALAPPDATA", (dir / "local").string()},
                              {"APPDATA", std::nullopt},
                              {"XDG_RUNTIME_DIR", dir.path().string()},
                              {"WENDROVA_PLATFORM", "headless"}});
    auto settings = dir / "local" / "one.lenticorva.parlendo.desktop" / "autostart-default";
    // Polls for up to 500 x 10 ms, about five seconds, since the signal should reach a desktop
    // that has got as far as writing its data folder.
    for (int i = 0; i < 500 && !std::filesystem::exists(settings); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(settings)) << args[1];
    desktop.terminate();
    auto result = desktop.wait();
    EXPECT_EQ(result.exit_code, 0) << args[1] << ": " << result.err;
  }
}

TEST(RunProcess, UnknownPlatformIsAFatalStartError) {
  testing::TempDir dir;
  auto result = testing::run_process(
      testing::build_dir() / "wendrova", {"wendrova"},
      {{"LOCALAPPDATA", (dir / "local").string()}, {"WENDROVA_PLATFORM", "amiga"}});
  // A failed start has its own exit code, and the message must name the rejected value.
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_NE(result.err.find("amiga"), std::string::npos);
}

}  // namespace
}  // namespace wendrova::app
