/*
 * Tests the file layer under the program's stores: atomic writes through numbered temporary files,
 * the choice of the data folder from environment variables, the permissions of what is created,
 * and the clean-up when the data folder is prepared. Tests that touch files or variables install
 * the headless platform first, plant errors or variables in it and then look at real files in a
 * temporary folder. The counter in temporary names and the answer of data_dir() belong to the
 * whole process, so tests compare with values read in the same test and assume no starting value.
 */
#include "storage/data_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <regex>

#include "base/path_text.h"
#include "platform/headless/headless.h"
#include "storage/roaming_move.h"
#include "support/support.h"

namespace wendrova::storage {
namespace {

namespace fs = std::filesystem;
using platform::headless::HeadlessFiles;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A failed look is reported here and gives 0, so the caller goes on; ASSERT cannot be used in a
// function that returns a value.
unsigned mode_of(const fs::path& path) {
  const auto mode = testing::permission_bits(path);
  EXPECT_TRUE(mode) << path;
  return mode.value_or(0) & 0777;
}

// Temporary files of write_atomic for this target stem, with their counters.
std::vector<std::pair<std::uint64_t, fs::path>> temp_files(const fs::path& folder,
                                                           const std::string& stem) {
  // The stem goes into the pattern as it is, so it must not hold characters special to a regex.
  // "settings.tmp4242-7" gives counter 7; the process id is matched but not kept.
  std::regex pattern(stem + R"(\.tmp(\d+)-(\d+))");
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::smatch match;
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, match, pattern)) {
      found.emplace_back(std::stoull(match[2].str()), entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Only the last extension goes, so archive.state.json keeps ".state". A leading dot starts a name,
// not an extension, so .hidden stays whole and gains the suffix.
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
  EXPECT_EQ(atomic_temp_path("/d/settings.json", 7, 18446744073709551615ull),
            fs::path("/d/settings.tmp7-18446744073709551615"));
}

TEST(WriteAtomic, WritesAndReplacesTheTargetReadableByTheUserOnly) {
  platform::headless::install();
  TempDir dir;
  const auto target = dir / "settings.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  // The length 15 is given because of the nul after "second"; without it the string would end
  // after 6 bytes.
  ASSERT_TRUE(write_atomic(target, std::string("second\0with nul", 15)));
  EXPECT_EQ(read_file(target), std::string("second\0with nul", 15));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(temp_files(dir.path(), "settings").empty());
}

TEST(WriteAtomic, FailedStepRemovesItsTempFileAtOnceAndLeavesTheTarget) {
  auto& hl = platform::headless::install();
  TempDir dir;
  const auto target = dir / "settings.json";
  write_file(target, "old");
  struct Case {
    HeadlessFiles::Op op;
    int code;
    const char* text;
  };
  // The rename fails when the temporary file is complete, the write while it is being filled. Both
  // have to clean up and leave the old content alone.
  for (const Case& c :
       {Case{HeadlessFiles::Op::kRename, EACCES, "Keine Berechtigung (os error 13)"},
        Case{HeadlessFiles::Op::kWrite, ENOSPC,
             "Kein Platz mehr auf dem Datenträger (os error 28)"}}) {
    hl.files_.fail(c.op, "settings.tmp", c.code);
    auto written = write_atomic(target, "new one");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.text);
    EXPECT_EQ(read_file(target), "old");
    // Left behind, the temporary file would hold space the next write needs.
    EXPECT_TRUE(temp_files(dir.path(), "settings").empty()) << written.error();
  }
}

TEST(WriteAtomic, OneCounterForTheProcessGivesConsecutiveTempNames) {
  auto& hl = platform::headless::install();
  TempDir dir;
  const auto target = dir / "settings.json";
  // A temporary file whose removal fails stays, so its name can be seen.
  hl.files_.fail(HeadlessFiles::Op::kRename, "settings.tmp", EACCES, 2);
  // A failed write removes its file, so for two writes the removal has to fail twice as well.
  hl.files_.fail(HeadlessFiles::Op::kRemove, "settings.tmp", EACCES, 2);
  ASSERT_FALSE(write_atomic(target, "new one"));
  ASSERT_FALSE(write_atomic(target, "new two"));
  auto temps = temp_files(dir.path(), "settings");
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_EQ(temps[1].first, temps[0].first + 1);
  EXPECT_EQ(read_file(temps[0].second), "new one");
  EXPECT_EQ(read_file(temps[1].second), "new two");
  // The process id in the name keeps processes with equal counters apart.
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
  hl.files_.fail(HeadlessFiles::Op::kRemove, "state.tmp", EACCES);
  ASSERT_FALSE(write_atomic(target, "probe"));
  auto probe = temp_files(dir.path(), "state");
  ASSERT_EQ(probe.size(), 1u);
  const std::uint64_t next = probe[0].first + 1;
  const auto pid = hl.system_.process_id();
  // If the probe got 5, then 6, 7 and 8 are taken here and the write has to go on to 9.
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
  // More failures than the write has tries, so it must end with an error instead of counting on
  // for ever.
  hl.files_.fail(HeadlessFiles::Op::kCreateNew, "review.tmp", EEXIST, 1000);
  auto written = write_atomic(target, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Die Datei gibt es schon (os error 17)");
  EXPECT_EQ(read_file(target), "old");
}

TEST(WriteAtomic, MissingFolderFailsWithTheSystemText) {
  platform::headless::install();
  TempDir dir;
  // The write does not create the folder of its target; it has to exist beforehand.
  auto written = write_atomic(dir / "missing" / "settings.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Datei oder Ordner nicht gefunden (os error 2)");
}

TEST(AppDataFolders, LocalFallsBackToThePlatformFolderAndRoamingHasNone) {
  auto& hl = platform::headless::install();
  hl.system_.set_env("LOCALAPPDATA", "/l");
  hl.system_.set_env("APPDATA", "/r");
  EXPECT_EQ(local_app_data(), fs::path("/l"));
  EXPECT_EQ(roaming_app_data(), fs::path("/r"));

  hl.system_.set_env("LOCALAPPDATA", std::nullopt);
  hl.system_.set_env("APPDATA", std::nullopt);
  // XDG_DATA_HOME stands in for the local folder only; without APPDATA there is no roaming one.
  hl.system_.set_env("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(local_app_data(), fs::path("/xdg"));
  EXPECT_EQ(roaming_app_data(), std::nullopt);

  hl.system_.set_env("XDG_DATA_HOME", std::nullopt);
  // HOME has to go as well before there is no local folder at all.
  hl.system_.set_env("HOME", std::nullopt);
  EXPECT_EQ(local_app_data(), std::nullopt);
}

TEST(AppDataFolders, NamesBeyondAsciiFromTheEnvironmentStayTheSame) {
  auto& hl = platform::headless::install();
  TempDir dir;
  // The variable holds UTF-8. The expected paths are built from u8 literals, which std::filesystem
  // reads as UTF-8 whatever the locale, so a wrong conversion shows up as another name.
  const std::string local = base::utf8_from_path(dir.path()) + "/Jürgen/東京";
  hl.system_.set_env("LOCALAPPDATA", local);
  hl.system_.set_env("APPDATA", std::nullopt);
  const auto folder = local_app_data();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir.path() / fs::path(u8"Jürgen") / fs::path(u8"東京"));
  EXPECT_EQ(base::utf8_from_path(*folder), local);

  // With APPDATA unset there is no roaming folder to move from, so the local one is the answer.
  const fs::path resolved = resolve_data_dir(data_dir_env());
  EXPECT_EQ(base::utf8_from_path(resolved), local + "/" + std::string(kAppId));
  // The folder made from it is the one the name says, on disk too.
  ASSERT_TRUE(platform::files().create_dirs(resolved));
  EXPECT_TRUE(fs::is_directory(dir.path() / fs::path(u8"Jürgen") / fs::path(u8"東京") /
                               std::string(kAppId)));

  hl.system_.set_env("LOCALAPPDATA", std::nullopt);
  hl.system_.set_env("XDG_DATA_HOME", "/home/Jürgen/.local/share");
  EXPECT_EQ(local_app_data(), fs::path(u8"/home/Jürgen/.local/share"));
}

TEST(DataDir, IsResolvedOncePerProcess) {
  auto& hl = platform::headless::install();
  TempDir dir;
  hl.system_.set_env("LOCALAPPDATA", (dir / "first").string());
  hl.system_.set_env("APPDATA", std::nullopt);
  // An earlier test in this process may have fixed the folder already, so the second answer is
  // compared with this one, not with "first".
  const auto chosen = data_dir();
  hl.system_.set_env("LOCALAPPDATA", (dir / "second").string());
  EXPECT_EQ(data_dir(), chosen);
}

// Everything the program makes is the user's alone, whatever the umask says; the data folder
// is made so at start even when an earlier version or the user opened it up.
TEST(Permissions, FoldersAre0700AndFiles0600UnderAnyUmask) {
  platform::headless::install();
  TempDir dir;
  {
    // Umask 0 masks nothing, so group and others are kept out only if the creating call sets the
    // mode itself. The old mask is back after the block.
    testing::ScopedUmask open_to_all(0);
    auto& files = platform::files();
    EXPECT_TRUE(files.create_dirs(dir / "a" / "b"));
    EXPECT_TRUE(write_atomic(dir / "a" / "b" / "settings.json", "{}"));
    EXPECT_TRUE(files.create_truncate(dir / "a" / "part.wav"));
    EXPECT_TRUE(files.open_append(dir / "a" / "segments.txt"));
    EXPECT_TRUE(files.lock(dir / "a" / "x.lock", platform::LockKind::kShared, true));
  }
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  for (const char* file : {"b/settings.json", "part.wav", "segments.txt", "x.lock"}) {
    EXPECT_EQ(mode_of(dir / "a" / file), 0600u) << file;
  }

  fs::permissions(dir / "a", fs::perms::all);
  prepare_data_dir(dir / "a");
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
}

TEST(PrepareDataDir, RemovesOnlyTemporariesWhoseWriterIsGone) {
  platform::headless::install();
  TempDir dir;
  // Above the largest process id the system hands out, so never running.
  const std::string gone = "4194309";
  // The parent process is running during the test, so its temporary file may still be in use. The
  // test's own id counts as running too: another thread could be in the middle of a write.
  const std::string alive = std::to_string(testing::parent_process_id());
  const std::string self = std::to_string(testing::this_process_id());
  // The first four go: whole temporary names whose writer is gone. "settings.tmpx-0" has no
  // process id and "settings.tmp4194309" no counter, so neither counts as a temporary file and
  // both stay.
  for (const std::string& name : std::vector<std::string>{
           "settings.tmp" + gone + "-0", "history.tmp" + gone + "-17", "volume.tmp" + gone + "-2",
           ".hidden.tmp" + gone + "-0", "settings.tmp" + alive + "-0", "review.tmp" + self + "-3",
           "settings.tmpx-0", "settings.tmp" + gone, "notes.txt", "settings.json"}) {
    write_file(dir / name, "x");
  }
  // The name fits and the writer is gone, but this is a link, so it stays.
  fs::create_symlink(dir / "notes.txt", dir / ("review.tmp" + gone + "-1"));
  prepare_data_dir(dir.path());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::ranges::sort(left);
  std::vector<std::string> expected = {
      "notes.txt",      "review.tmp" + gone + "-1", "review.tmp" + self + "-3",
      "settings.json",  "settings.tmp" + gone,      "settings.tmp" + alive + "-0",
      "settings.tmpx-0"};
  // Sorted at run time, since the process ids decide the order.
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);
}

// One target passes through these states in turn: missing, readable, unreadable, over the cap, not
// a regular file. Each step builds on what the one before left.
TEST(KeepUnreadable, KeepsTheNewestUnreadableFileBesideTheStore) {
  platform::headless::install();
  TempDir dir;
  const auto target = dir / "store.json";
  auto is_json = [](std::string_view bytes) { return bytes.starts_with("{"); };
  keep_unreadable(target, 100, is_json);
  EXPECT_FALSE(fs::exists(dir / "store.json.unreadable"));

  write_file(target, "{}");
  keep_unreadable(target, 100, is_json);
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_FALSE(fs::exists(dir / "store.json.unreadable"));

  write_file(target, "kaputt");
  keep_unreadable(target, 100, is_json);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(read_file(dir / "store.json.unreadable"), "kaputt");

  // 201 bytes against a cap of 100. is_json would accept it, so size alone makes it unreadable. It
  // replaces "kaputt", as one file is kept, the newest.
  write_file(target, "{" + std::string(200, ' '));  // over its cap
  keep_unreadable(target, 100, is_json);
  EXPECT_EQ(read_file(dir / "store.json.unreadable"), "{" + std::string(200, ' '));

  // The step before moved the target aside, so its name is free for the pipe. Opening a pipe for
  // reading normally blocks until a writer comes, so the kind of file matters before its content
  // does.
  ASSERT_TRUE(testing::make_fifo(target));  // nothing to keep, and no wait for a writer
  keep_unreadable(target, 100, is_json);
  EXPECT_TRUE(fs::is_fifo(target));
}

}  // namespace
}  // namespace wendrova::storage
