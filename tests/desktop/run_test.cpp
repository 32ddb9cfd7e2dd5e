/*
 * Checks how the argument list picks a start mode, and how the built wendrova program starts and
 * ends. The mode table calls choose_mode directly, while the other tests launch the binary as a
 * child process on temporary data folders. The tests that expect a running desktop select the
 * headless platform and wait for the file autostart-default to appear. Only then do they send the
 * terminate request and check the exit code, so the quit is measured on a program that has really
 * started. The last test expects the start itself to fail.
 */
#include "desktop/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "standin/server.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::desktop {
namespace {

// Flags match exactly and with case, so --Datei and --datei=x.wav both fall through to the
// desktop. --archiv wins even after --datei and takes the words behind it. --datei takes the next
// word as it stands: in "--datei --meeting" that word becomes the file name and still switches
// meeting on. Without a next word it stays in file mode with an empty name. The last row shows
// that the first argument is looked at too.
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
    // Meeting and paste are compared in file mode only; in the other rows their false values are
    // fillers.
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
    // The process object is declared after the temporary folder and so is destroyed before it.
    testing::Process desktop(testing::build_dir() / "wendrova", args,
                             {{"LOCALAPPDATA", (dir / "local").string()},
                              {"APPDATA", std::nullopt},
                              {"XDG_RUNTIME_DIR", dir.path().string()},
                              {"WENDROVA_PLATFORM", "headless"}});
    auto settings = dir / "local" / "one.lenticorva.parlendo.desktop" / "autostart-default";
    // Polls for up to 500 rounds of 10 ms, about five seconds, and goes on as soon as the marker
    // exists.
    for (int i = 0; i < 500 && !std::filesystem::exists(settings); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(settings)) << args[1];
    desktop.terminate();
    auto result = desktop.wait();
    EXPECT_EQ(result.exit_code, 0) << args[1] << ": " << result.err;
  }
}

// Stored files that are FIFOs or links to a device, as another local program could plant
// them: the start neither waits on them nor reads without end, and SIGTERM still ends the
// program at once.
TEST(RunProcess, PlantedFifosAndDevicesNeitherHoldTheStartNorTheQuit) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  standin::Server server;
  ASSERT_TRUE(server.start());
  const auto data = dir / "local" / "one.lenticorva.parlendo.desktop";
  const auto fifo_list = data / "recordings" / "1-aaaaaaaa";
  const auto zero_segment = data / "recordings" / "2-bbbbbbbb";
  fs::create_directories(fifo_list);
  fs::create_directories(zero_segment);
  const std::string pending = R"({"id": "@", "kind": "dictation", "state": "pending"})";
  for (const auto& folder : {fifo_list, zero_segment}) {
    std::string meta = pending;
    // Puts the folder's name in place of the @, giving for example "id": "1-aaaaaaaa", so that
    // each recording's id agrees with its folder.
    meta.replace(meta.find('@'), 1, folder.filename().string());
    testing::write_file(folder / "meta.json", meta);
  }
  // This folder gets a readable segment list, so the trap here is the audio file; in the other
  // folder the list itself is the FIFO.
  testing::write_file(zero_segment / "segments.txt", "0 1.000\n");
  // /dev/zero never reports an end of file, so a reader that loops until the end would not finish.
  fs::create_symlink("/dev/zero", zero_segment / "seg-00000.wav");
  // A plain blocking open of a FIFO for reading waits until somebody opens it for writing, and
  // nothing in this test does.
  for (const auto& fifo :
       {data / "settings.json", data / "volume.json", data / "moved-from-roaming.json",
        data / "history.json", data / "team-snippets.json", data / "review.json",
        data / "install.json", data / "install.dpapi", fifo_list / "segments.txt"}) {
    ASSERT_TRUE(testing::make_fifo(fifo)) << fifo;
  }

  testing::Process desktop(testing::build_dir() / "wendrova", {"wendrova"},
                           {{"LOCALAPPDATA", (dir / "local").string()},
                            {"APPDATA", std::nullopt},
                            {"XDG_RUNTIME_DIR", dir.path().string()},
                            {"PARLENDO_API", server.base_url()},
                            {"WENDROVA_PLATFORM", "headless"}});
  const auto marker = data / "autostart-default";
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(marker));
  // The request reaching the local server shows that the start got as far as its network work
  // despite the planted files.
  EXPECT_TRUE(server.wait_for_requests("/v1/me", 1, std::chrono::seconds(10)));
  const auto quit_at = std::chrono::steady_clock::now();
  desktop.terminate();
  // The wait allows ten seconds although the limit below is three, so a slow quit can still
  // deliver its exit code and error output.
  auto result = desktop.wait(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(3));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The planted entries must still be what they were: a start that replaced one with a regular
  // file would fail here. is_symlink looks at the link itself, not at the device behind it.
  EXPECT_TRUE(fs::is_fifo(fifo_list / "segments.txt"));
  EXPECT_TRUE(fs::is_symlink(zero_segment / "seg-00000.wav"));
}

TEST(RunProcess, UnknownPlatformIsAFatalStartError) {
  testing::TempDir dir;
  auto result = testing::run_process(
      testing::build_dir() / "wendrova", {"wendrova"},
      {{"LOCALAPPDATA", (dir / "local").string()}, {"WENDROVA_PLATFORM", "amiga"}});
  // An unknown platform name must not fall back to a default: the program ends with code 101 and
  // repeats the rejected name in its error output.
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_NE(result.err.find("amiga"), std::string::npos);
}

}  // namespace
}  // namespace wendrova::desktop
