/*
 * Tests the move of the program's data from the roaming folder R to the local folder L, and which
 * of the two resolve_data_dir returns. A test lays out files in a temporary tree, plants failures
 * of single file operations in the headless platform, calls resolve() as one program start and
 * compares what is left in L, R and the staging folder S. The report in L divides the move in two:
 * before it is written, trouble sends the staged files back and R stays in use; afterwards L is
 * the answer, and later starts finish the staging or retry the leftovers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/headless/headless.h"
#include "storage/data_dir.h"
#include "storage/roaming_move.h"
#include "support/support.h"

namespace wendrova::storage {
namespace {

namespace fs = std::filesystem;
using platform::headless::HeadlessFiles;
using testing::read_file;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::write_file;

// Compared byte for byte, so a change in how the report is formatted shows up here.
constexpr char kEmptyReport[] = "{\n  \"leftovers\": []\n}";

// Nanoseconds since the Unix epoch, the unit a Leftover records. The file clock may have an epoch
// of its own, hence the conversion to system time first.
std::uint64_t modified_ns(const fs::path& path) {
  auto since = std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// Every regular file below a folder with its content, as "relative=content" lines.
std::vector<std::string> contents(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    out.push_back(fs::relative(entry.path(), folder).generic_string() + "=" +
                  read_file(entry.path()));
  }
  // Directory order is unspecified; sorted lines can be compared with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Lock files and the report are the move's own; the stores are everything else.
std::vector<std::string> stores(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& line : contents(folder)) {
    // The "=" ends the name, so a store whose name merely begins like a lock's is still listed.
    if (line.starts_with(std::string(kMovingLock) + "=") ||
        line.starts_with(std::string(kRoamingInUseLock) + "=") ||
        line.starts_with(std::string(kMoveReport) + "=")) {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

// Each resolve() plays one program start in the same tree, so a second call shows what the next
// start makes of the state the first one left.
class RoamingMove : public ::testing::Test {
 protected:
  void SetUp() override { hl_ = &platform::headless::install(); }
  // A start that settles on R keeps holding it in use; without the release the lock would outlive
  // the test that took it.
  void TearDown() override { release_roaming_locks_for_testing(); }

  DataDirEnv env() {
    // Pauses between tries are recorded instead of slept, so retries cost no time and can be
    // counted.
    return DataDirEnv{root_ / "local", root_ / "roaming",
                      [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); }};
  }
  fs::path resolve() { return resolve_data_dir(env()); }

  platform::headless::HeadlessBackend* hl_ = nullptr;
  TempDir root_;
  // These paths are built from root_, which must stay declared above them: members are initialised
  // in declaration order.
  const fs::path L = root_ / "local" / std::string(kAppId);
  const fs::path R = root_ / "roaming" / std::string(kAppId);
  // Files renamed out of R wait in its "moved" folder and copies in "copied" until the report is
  // written.
  const fs::path S = L / std::string(kStagingDir);
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(RoamingMove, CleanMoveBringsEveryFileAndLeavesAnEmptyReport) {
  write_file(R / "settings.json", "{}");
  write_file(R / "recordings" / "r1" / "meta.json", "meta");
  // An empty folder never shows up in stores(); the check that R is gone covers it.
  fs::create_directories(R / "recordings" / "empty");

  EXPECT_EQ(resolve(), L);
  EXPECT_EQ(stores(L),
            (std::vector<std::string>{"recordings/r1/meta.json=meta", "settings.json={}"}));
  EXPECT_EQ(read_file(L / kMoveReport), kEmptyReport);
  EXPECT_FALSE(fs::exists(S));
  EXPECT_FALSE(fs::exists(R));
  EXPECT_TRUE(fs::exists(R.parent_path()));
  const auto mode = testing::permission_bits(L);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & 0777, 0700u);

  // The next start only reads the report.
  write_file(R / "late.json", "made after the move");
  EXPECT_EQ(resolve(), L);
  EXPECT_EQ(read_file(R / "late.json"), "made after the move");
}

TEST_F(RoamingMove, FileThatCannotBeRenamedIsCopiedAndListedAsALeftover) {
  write_file(R / "install.json", "credentials");
  write_file(R / "history.json", "[]");
  // As if another program kept install.json open: every rename of it fails.
  hl_->files_.fail(HeadlessFiles::Op::kRename, (R / "install.json").string(), EACCES, 1000);
  // Exactly the three tries of the first start fail, so the next start's delete gets through.
  hl_->files_.fail(HeadlessFiles::Op::kRemove, (R / "install.json").string(), EACCES, 3);

  EXPECT_EQ(resolve(), L);
  EXPECT_EQ(stores(L), (std::vector<std::string>{"history.json=[]", "install.json=credentials"}));
  EXPECT_FALSE(fs::exists(R / "history.json"));
  EXPECT_EQ(read_file(R / "install.json"), "credentials");
  auto report = read_migration_report(L);
  ASSERT_TRUE(report);
  // 11 is the length of "credentials". Length and time together tell a later start whether the
  // file is still the one that was copied.
  EXPECT_EQ(*report,
            (std::vector<Leftover>{{"install.json", 11, modified_ns(R / "install.json")}}));
  // Three tries to delete it, 250 ms apart, no pause after the last.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250),
                                                             std::chrono::milliseconds(250)}));
  EXPECT_FALSE(fs::exists(S));

  // The next start deletes the unchanged leftover, without taking the move lock.
  hl_->files_.fail(HeadlessFiles::Op::kLock, kMovingLock.data(), EACCES, 1000);
  EXPECT_EQ(resolve(), L);
  EXPECT_FALSE(fs::exists(R));
  EXPECT_EQ(read_file(L / kMoveReport), kEmptyReport);
  EXPECT_EQ(read_file(L / "install.json"), "credentials");
}

// One recorded leftover in four states at the next start. A changed file is the user's again: it
// stays in R but leaves the report, so it is not tried again. One that cannot be deleted yet stays
// in both.
TEST_F(RoamingMove, LeftoversAreRetriedOnlyWhileUnchanged) {
  struct Case {
    const char* name;
    bool change_it;
    bool remove_fails;
    bool gone;
    bool kept_in_r;
    bool kept_in_report;
  } cases[] = {
      {"unchanged", false, false, false, false, false},
      {"changed by the user", true, false, false, true, false},
      {"cannot be deleted yet", false, true, false, true, true},
      {"already gone", false, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary tree, so the platform is installed anew and both folders are
    // cleared.
    hl_ = &platform::headless::install();
    fs::remove_all(root_.path() / "local");
    fs::remove_all(root_.path() / "roaming");
    write_file(R / "keep" / "a.json", "aaaa");
    fs::create_directories(L);
    // Recorded before the change below. The changed file has 9 bytes instead of 4, so it differs
    // even if its time happens to be the same.
    const Leftover recorded{"keep/a.json", 4, modified_ns(R / "keep" / "a.json")};
    ASSERT_TRUE(write_migration_report(L / kMoveReport, {recorded}));
    if (c.change_it) write_file(R / "keep" / "a.json", "bbbb-user");
    if (c.remove_fails) hl_->files_.fail(HeadlessFiles::Op::kRemove, "a.json", EBUSY, 3);
    if (c.gone) fs::remove(R / "keep" / "a.json");

    EXPECT_EQ(resolve(), L);
    EXPECT_EQ(fs::exists(R / "keep" / "a.json"), c.kept_in_r);
    auto report = read_migration_report(L);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report,
              c.kept_in_report ? std::vector<Leftover>{recorded} : std::vector<Leftover>{});
    // Empty folders of R go, R with them once nothing is left.
    EXPECT_EQ(fs::exists(R), c.kept_in_r);
  }
}

TEST_F(RoamingMove, ReportEntriesOutsideTheRoamingFolderAreNeverDeleted) {
  write_file(root_ / "roaming" / "outside.txt", "not ours");
  fs::create_directories(R);
  fs::create_directories(L);
  const auto outside = root_ / "roaming" / "outside.txt";
  // Both entries carry the right length (8 for "not ours") and time, so nothing but the path can
  // spare the file. The first climbs out of R; the second is absolute, and joining an absolute
  // path to R yields that path alone.
  ASSERT_TRUE(write_migration_report(
      L / kMoveReport,
      {{"../outside.txt", 8, modified_ns(outside)}, {outside.string(), 8, modified_ns(outside)}}));
  EXPECT_EQ(resolve(), L);
  EXPECT_EQ(read_file(outside), "not ours");
  EXPECT_EQ(read_file(L / kMoveReport), kEmptyReport);
}

TEST_F(RoamingMove, LinksAreNeitherMovedNorFollowedToDeleteALeftover) {
  const auto outside = root_ / "outside";
  write_file(outside / "a.json", "aaaa");
  fs::create_directories(R);
  fs::create_symlink(outside, R / "sub");
  fs::create_symlink(outside / "a.json", R / "b.json");
  fs::create_directories(L);
  // A report that names a file behind the link, as a planted or stale one could.
  const Leftover behind{"sub/a.json", 4, modified_ns(outside / "a.json")};
  // Length and time are those of the linked file, so following the links would make both entries
  // look like unchanged leftovers.
  ASSERT_TRUE(write_migration_report(L / kMoveReport, {behind, {"b.json", 4, behind.modified}}));
  EXPECT_EQ(resolve(), L);
  EXPECT_EQ(read_file(outside / "a.json"), "aaaa");
  EXPECT_TRUE(fs::is_symlink(R / "b.json"));

  // A full move leaves the links where they are and takes only the real file.
  fs::remove_all(root_.path() / "local");
  // With L gone its report is gone too, which makes the next start a full move again.
  write_file(R / "settings.json", "{}");
  EXPECT_EQ(resolve(), L);
  EXPECT_EQ(read_file(L / "settings.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(R / "sub"));
  EXPECT_TRUE(fs::is_symlink(R / "b.json"));
  // symlink_status looks at the link itself; plain exists would follow it and miss a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(L / "sub")));
  EXPECT_EQ(read_file(outside / "a.json"), "aaaa");
}

TEST_F(RoamingMove, InterruptedStagingReusesVerifiedCopiesAndStagedMoves) {
  // A crash while staging left a verified copy of a.json and an already moved b.json.
  write_file(R / "a.json", "aaa");
  write_file(S / "copied" / "a.json", "aaa");
  // The copy gets the time of its source, so the two agree in length and time as after a finished
  // copy.
  ASSERT_TRUE(platform::files().set_modified_ms(S / "copied" / "a.json",
                                                *platform::files().modified_ms(R / "a.json")));
  // Nothing in R matches b.json: a staged move holds the only copy, so dropping it would lose the
  // file.
  write_file(S / "moved" / "b.json", "bbb");
  // A copy cut off midway, which must not turn up in L.
  write_file(S / "part", "half a co");

  EXPECT_EQ(resolve(), L);
  EXPECT_EQ(stores(L), (std::vector<std::string>{"a.json=aaa", "b.json=bbb"}));
  EXPECT_FALSE(fs::exists(S));
  EXPECT_FALSE(fs::exists(R));
  EXPECT_EQ(read_file(L / kMoveReport), kEmptyReport);
}

TEST_F(RoamingMove, FileStagedTwiceRollsBackAndUsesTheRoamingFolder) {
  write_file(R / "a.json", "a in R");
  write_file(R / "z.json", "z in R");
  write_file(S / "moved" / "y.json", "y staged");
  // z.json is now both in R and among the staged moves, so the whole staging is undone. y.json has
  // no such conflict and shows that the rollback takes it back as well.
  write_file(S / "moved" / "z.json", "z staged");

  EXPECT_EQ(resolve(), R);
  EXPECT_FALSE(fs::exists(L / kMoveReport));
  EXPECT_FALSE(fs::exists(S));
  // Everything is back in R; a name taken again in R gets an aside name.
  EXPECT_THAT(contents(R), UnorderedElementsAre("a.json=a in R", "y.json=y staged", "z.json=z in R",
                                                "z.json.before-move=z staged"));
  // This process now holds R in use: another start cannot move it.
  auto exclusive = platform::files().lock(L / kRoamingInUseLock, platform::LockKind::kExclusive,
                                          /*wait=*/false);
  EXPECT_FALSE(exclusive);
}

TEST_F(RoamingMove, ReportThatCannotBeWrittenRollsTheStagingBack) {
  write_file(R / "a.json", "a");
  write_file(R / "sub" / "b.json", "b");
  // Hits the creation of the report. Since the report commits the move, the staged files have to
  // return without it, b.json to its subfolder.
  hl_->files_.fail(HeadlessFiles::Op::kCreateNew, "moved-from-roaming", ENOSPC);

  EXPECT_EQ(resolve(), R);
  EXPECT_EQ(contents(R), (std::vector<std::string>{"a.json=a", "sub/b.json=b"}));
  EXPECT_FALSE(fs::exists(S));
  EXPECT_FALSE(fs::exists(L / kMoveReport));
}

TEST_F(RoamingMove, IncompleteCopyRollsTheStagingBack) {
  write_file(R / "a.json", "a");
  write_file(R / "open.json", "open");
  // The failing rename forces a copy of open.json, and then the copy fails too. a.json could move,
  // but that would split the stores over two folders, so it stays with R.
  hl_->files_.fail(HeadlessFiles::Op::kRename, (R / "open.json").string(), EACCES, 1000);
  hl_->files_.fail(HeadlessFiles::Op::kCopy, (R / "open.json").string(), EIO);

  EXPECT_EQ(resolve(), R);
  EXPECT_EQ(contents(R), (std::vector<std::string>{"a.json=a", "open.json=open"}));
  EXPECT_FALSE(fs::exists(S));
}

TEST_F(RoamingMove, CrashAfterTheReportIsCommittedOnTheNextStart) {
  write_file(L / "x.json", "x already in L");
  write_file(L / "x.json.before-move", "older aside");
  write_file(S / "moved" / "x.json", "x from R");
  write_file(S / "copied" / "c" / "y.json", "y copied");
  fs::create_directories(R);
  ASSERT_TRUE(write_migration_report(L / kMoveReport, {}));

  // With the report there, the move is finished, not undone. x.json from R takes the name in L;
  // the file that had it steps aside, and as x.json.before-move is taken it becomes
  // x.json.before-move-1.
  EXPECT_EQ(resolve(), L);
  EXPECT_THAT(stores(L), UnorderedElementsAre("c/y.json=y copied", "x.json=x from R",
                                              "x.json.before-move=older aside",
                                              "x.json.before-move-1=x already in L"));
  EXPECT_FALSE(fs::exists(S));
}

TEST_F(RoamingMove, DamagedReportStillCountsAsDone) {
  // Broken syntax, an empty file, an entry without length and time, and a doubled key.
  for (const char* body : {"{not json", "", "{\"leftovers\": [{\"path\": \"a.json\"}]}",
                           "{\"leftovers\": [], \"leftovers\": []}"}) {
    SCOPED_TRACE(body);
    write_file(R / "a.json", "a");
    write_file(L / kMoveReport, body);
    EXPECT_EQ(resolve(), L);
    // An empty list, not nullopt: nullopt stands for no report, and a start without one would move
    // a.json out of R.
    EXPECT_EQ(read_migration_report(L), std::vector<Leftover>{});
    EXPECT_EQ(read_file(R / "a.json"), "a");
  }
}

TEST_F(RoamingMove, ReportReaderTakesObjectsAndArrays) {
  fs::create_directories(L);
  // In an object the fields come in any order and unknown ones are skipped; in an array the
  // position counts: path, length, modified time.
  write_file(L / kMoveReport,
             R"({"x": 1, "leftovers": [{"modified": 9, "len": 3, "path": "a", "more": null},)"
             R"( ["b/c", 4, 0]]})");
  EXPECT_EQ(read_migration_report(L), (std::vector<Leftover>{{"a", 3, 9}, {"b/c", 4, 0}}));
  // The report itself may be an array too, with the list of leftovers as its first element.
  write_file(L / kMoveReport, R"([[["a", 3, 9]]])");
  EXPECT_EQ(read_migration_report(L), (std::vector<Leftover>{{"a", 3, 9}}));
  fs::remove(L / kMoveReport);
  EXPECT_EQ(read_migration_report(L), std::nullopt);
}

TEST_F(RoamingMove, ExistingFileInTheLocalFolderIsKeptAside) {
  write_file(R / "settings.json", "from R");
  write_file(L / "settings.json", "from L");

  // The version from R wins the name, and the one from L is kept under another.
  EXPECT_EQ(resolve(), L);
  EXPECT_THAT(stores(L),
              UnorderedElementsAre("settings.json=from R", "settings.json.before-move=from L"));
}

TEST_F(RoamingMove, NoRoamingFolderWritesAnEmptyReport) {
  fs::create_directories(R.parent_path());
  // The parent is there but R is not, so there is nothing to move, and the report settles that for
  // later starts.
  EXPECT_EQ(resolve(), L);
  EXPECT_EQ(read_file(L / kMoveReport), kEmptyReport);

  // Without R's parent nothing can be decided: R is used.
  fs::remove_all(root_.path() / "local");
  fs::remove_all(root_.path() / "roaming");
  EXPECT_EQ(resolve(), R);
  EXPECT_FALSE(fs::exists(L / kMoveReport));
}

TEST_F(RoamingMove, AnotherProcessUsingTheRoamingFolderKeepsItThere) {
  write_file(R / "settings.json", "in use");
  fs::create_directories(L);
  // The test's shared lock plays another running program. held keeps it until the test ends, so
  // resolve() meets it.
  auto held = platform::files().lock(L / kRoamingInUseLock, platform::LockKind::kShared,
                                     /*wait=*/true);
  ASSERT_TRUE(held);

  EXPECT_EQ(resolve(), R);
  EXPECT_EQ(read_file(R / "settings.json"), "in use");
  EXPECT_FALSE(fs::exists(L / kMoveReport));
}

TEST_F(RoamingMove, MissingVariablesAndNestedFolders) {
  const fs::path id(std::string{kAppId});
  const fs::path local = root_ / "local", roaming = root_ / "roaming";
  fs::create_directories(local);
  fs::create_directories(roaming);
  write_file(roaming / id / "a.json", "a");
  // In the last two cases L equals R or lies inside it (roaming/id/id), so there is no folder to
  // move to and R is used. With neither variable the result is the bare relative folder.
  struct Case {
    const char* name;
    std::optional<fs::path> local, roaming;
    fs::path result;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, id},
      {"only roaming", std::nullopt, roaming, roaming / id},
      {"only local", local, std::nullopt, local / id},
      {"both the same folder", roaming, roaming, roaming / id},
      {"local inside roaming", roaming / id, roaming, roaming / id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_data_dir(DataDirEnv{c.local, c.roaming, [](auto) {}}), c.result);
    EXPECT_EQ(read_file(roaming / id / "a.json"), "a");
  }
  // Choosing local/id as the answer does not create it.
  EXPECT_FALSE(fs::exists(local / id));
}

TEST_F(RoamingMove, TwoStartsTogetherMoveEachFileOnce) {
  for (int i = 0; i < 20; ++i) write_file(R / ("f" + std::to_string(i) + ".json"), "data");
  write_file(R / "deep" / "x" / "y.json", "deep");
  std::vector<std::string> expected = contents(R);

  fs::path first, second;
  // Each thread writes a path of its own, read after both joins. Whichever start comes second has
  // to end at L as well, not fall back to R because the other was busy.
  std::thread a([&] { first = resolve(); });
  std::thread b([&] { second = resolve(); });
  a.join();
  b.join();

  EXPECT_EQ(first, L);
  EXPECT_EQ(second, L);
  EXPECT_EQ(stores(L), expected);
  EXPECT_FALSE(fs::exists(R));
  EXPECT_FALSE(fs::exists(S));
  EXPECT_EQ(read_file(L / kMoveReport), kEmptyReport);
}

}  // namespace
}  // namespace wendrova::storage
