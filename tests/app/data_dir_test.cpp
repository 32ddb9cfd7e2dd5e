/*
 * Exercises atomic file writing and the lookup of the application's data folders, with real files
 * in temporary folders and a headless platform that supplies environment variables and injected
 * system errors. Tests that write or look up folders install that platform first, then arm a
 * failure or set variables before the call under test. The write tests look at what stays on disk:
 * the target's content and mode, and the temporary files whose names carry process id and counter.
 * That counter belongs to the process and runs on from test to test, so expectations about it are
 * relative.
 */
#include "app/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::app {
namespace {

namespace fs = std::filesystem;
using platform::headless::HeadlessFiles;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The mask drops the file type bits, leaving the nine permission bits. If stat fails, the zeroed
// struct yields 0 and the test is already marked as failed.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Temporary files of write_atomic for this target stem, with their counters.
std::vector<std::pair<std::uint64_t, fs::path>> temp_files(const fs::path& folder,
                                                           const std::string& stem) {
  // The stem becomes part of the pattern unescaped, so pass plain words. Group 1 is the process
  // id, group 2 the counter.
  std::regex pattern(stem + R"(\.tmp(\d+)-(\d+))");
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::smatch match;
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, match, pattern)) {
      found.emplace_back(std::stoull(match[2].str()), entry.path());
    }
  }
  // Directory order is unspecified; sorting by the numeric counter puts the earlier write first,
  // and 10 after 9.
  std::sort(found.begin(), found.end());
  return found;
}

// Only the last extension is replaced, so archive.state.json keeps ".state". A name that merely
// starts with a dot has no extension and gets the suffix appended.
TEST(AtomicTempPath, ReplacesTheExtensionByTheUsualRule) {
  struct Case {
    const char* target;
    const char* temp;
  } cases[] = {
      {"/d/settings.json", "/d/settings.tmp4242-0"},
      {"/d/volume", "/d/volume.tmp4242-0"},
      {"/d/.hidden", "/d/.hidden.tmp4242-0"},
      {"/d/archive.state.json", "/d/archive.state.tmp4242-0"},
      {"relative.json", "relative.tmp4242-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atomic_temp_path(c.target, 4242, 0), fs::path(c.temp)) << c.target;
  }
  // The largest 64-bit value must come out in full and unsigned.
  EXPECT_EQ(atomic_temp_path("/d/settings.json", 7, 18446744073709551615ull),
            fs::path("/d/settings.tmp7-18446744073709551615"));
}

TEST(WriteAtomic, WritesAndReplacesTheTargetReadableByTheUserOnly) {
  platform::headless::install();
  TempDir dir;
  const auto target = dir / "settings.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  // The length is given because construction from a plain literal would stop at the nul: 6 + 1 + 8
  // = 15 bytes.
  ASSERT_TRUE(write_atomic(target, std::string("second\0with nul", 15)));
  EXPECT_EQ(read_file(target), std::string("second\0with nul", 15));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(temp_files(dir.path(), "settings").empty());
}

TEST(WriteAtomic, FailedRenameLeavesTheCompleteTempFileAndTheTargetUntouched) {
  auto& hl = platform::headless::install();
  TempDir dir;
  const auto target = dir / "settings.json";
  write_file(target, "old");
  // Armed for two renames, one for each write below.
  hl.files_.fail(HeadlessFiles::Op::kRename, "settings.tmp", EACCES, 2);

  auto first = write_atomic(target, "new one");
  auto second = write_atomic(target, "new two");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Permission denied (os error 13)");
  ASSERT_FALSE(second);
  EXPECT_EQ(read_file(target), "old");

  // One counter for the process: the two writes used consecutive names.
  auto temps = temp_files(dir.path(), "settings");
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_EQ(temps[1].first, temps[0].first + 1);
  EXPECT_EQ(read_file(temps[0].second), "new one");
  EXPECT_EQ(read_file(temps[1].second), "new two");
  EXPECT_NE(temps[0].second.filename().string().find("tmp" +
                                                     std::to_string(hl.system_.process_id()) + "-"),
            std::string::npos);
}

TEST(WriteAtomic, LeftoverTempFilesOfTheSameNameAreSkippedNeverOverwritten) {
  auto& hl = platform::headless::install();
  TempDir dir;
  const auto target = dir / "state.json";
  // Learn the next counter value from a write whose rename fails.
  hl.files_.fail(HeadlessFiles::Op::kRename, "state.tmp", EACCES);
  // This write uses up the armed failure, so the later one can rename normally.
  ASSERT_FALSE(write_atomic(target, "probe"));
  auto probe = temp_files(dir.path(), "state");
  ASSERT_EQ(probe.size(), 1u);
  // If the probe used 5, the names with 6, 7 and 8 get occupied and the next write has to move
  // past all three.
  const std::uint64_t next = probe[0].first + 1;
  const auto pid = hl.system_.process_id();
  for (std::uint64_t n = next; n < next + 3; ++n) {
    write_file(atomic_temp_path(target, pid, n), "left by an earlier process");
  }

  ASSERT_TRUE(write_atomic(target, "fresh"));
  EXPECT_EQ(read_file(target), "fresh");
  for (std::uint64_t n = next; n < next + 3; ++n) {
    EXPECT_EQ(read_file(atomic_temp_path(target, pid, n)), "left by an earlier process");
  }
}

TEST(WriteAtomic, GivesUpWithTheSystemTextWhenEveryTempNameIsTaken) {
  auto& hl = platform::headless::install();
  TempDir dir;
  const auto target = dir / "review.json";
  write_file(target, "old");
  // Each exclusive create reports an existing file, far more often than the write is expected to
  // try, so it has to end with an error instead of looping.
  hl.files_.fail(HeadlessFiles::Op::kCreateNew, "review.tmp", EEXIST, 1000);
  auto written = write_atomic(target, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(target), "old");
}

TEST(WriteAtomic, MissingFolderFailsWithTheSystemText) {
  platform::headless::install();
  TempDir dir;
  auto written = write_atomic(dir / "missing" / "settings.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
}

TEST(AppDataFolders, LocalFallsBackToThePlatformFolderAndRoamingHasNone) {
  auto& hl = platform::headless::install();
  hl.system_.set_env("LOCALAPPDATA", "/l");
  hl.system_.set_env("APPDATA", "/r");
  EXPECT_EQ(local_app_data(), fs::path("/l"));
  EXPECT_EQ(roaming_app_data(), fs::path("/r"));

  // nullopt unsets a variable. Only the local folder then has a substitute; the roaming one stays
  // empty.
  hl.system_.set_env("LOCALAPPDATA", std::nullopt);
  hl.system_.set_env("APPDATA", std::nullopt);
  hl.system_.set_env("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(local_app_data(), fs::path("/xdg"));
  EXPECT_EQ(roaming_app_data(), std::nullopt);

  // HOME goes too, so that nothing is left to build a fallback from.
  hl.system_.set_env("XDG_DATA_HOME", std::nullopt);
  hl.system_.set_env("HOME", std::nullopt);
  EXPECT_EQ(local_app_data(), std::nullopt);
}

TEST(DataDir, IsResolvedOncePerProcess) {
  auto& hl = platform::headless::install();
  TempDir dir;
  hl.system_.set_env("LOCALAPPDATA", (dir / "first").string());
  hl.system_.set_env("APPDATA", std::nullopt);
  // An earlier call in the same process may already have fixed the folder, so the test compares
  // two answers and does not expect "first".
  const auto chosen = data_dir();
  hl.system_.set_env("LOCALAPPDATA", (dir / "second").string());
  EXPECT_EQ(data_dir(), chosen);
}

}  // namespace
}  // namespace wendrova::app
