/*
 * Checks how a start chooses between sealed records in a per-user local folder and plain JSON
 * records in the data folder, and how plain records are carried over. Each test puts files on
 * disk, gives them ages, injects failures into the headless platform backend, and then runs the
 * store functions and compares both folders. The chosen store is a value made of a folder and a
 * protect flag, which the read, write and remove calls take as an argument. Files under the
 * temporary root outlive a case within a test, so the tests that loop over cases clean up between
 * them.
 */
#include "storage/protected_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/headless/headless.h"
#include "storage/data_dir.h"
#include "support/support.h"

namespace wendrova::storage {
namespace {

namespace fs = std::filesystem;
using platform::headless::HeadlessFiles;
using platform::headless::HeadlessProtector;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Gives each test its own root with the data folder and the local folder side by side, so a test
// can tell which of the two a record ended up in.
class ProtectedRecords : public ::testing::Test {
 protected:
  // Also called by hand at the top of looped cases. That sets LOCALAPPDATA again after a case has
  // cleared it, but it does not empty root_, and create_directories accepts a folder that is
  // already there.
  void SetUp() override {
    hl_ = &platform::headless::install();
    hl_->system_.set_env("LOCALAPPDATA", (root_ / "local").string());
    fs::create_directories(data_);
  }

  // Dereferences the result unchecked, so call it while the protector works. Comparing file bytes
  // with a fresh sealed() value relies on the headless protector giving the same bytes for the
  // same text.
  std::string sealed(const std::string& plain) { return *platform::protector().protect(plain); }
  // Conversion goes by last write time, so tests set ages explicitly instead of relying on the
  // order of two quick writes. With 100, the file counts as 100 seconds older than one written
  // now.
  void set_age(const fs::path& path, int seconds_ago) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }

  platform::headless::HeadlessBackend* hl_ = nullptr;
  // Must stay declared before data_ and folder_, because members are initialized in declaration
  // order and both paths are built from it.
  TempDir root_;
  const fs::path data_ = root_ / "data";
  const fs::path folder_ = root_ / "local" / std::string(kAppId);
};

// With no sealed record on disk, each of these obstacles alone is enough to fall back to the data
// folder with protect off.
TEST_F(ProtectedRecords, PlainStoreInTheDataFolderWhenTheProtectorCannotBeUsed) {
  struct Case {
    const char* name;
    std::function<void(platform::headless::HeadlessBackend&)> arrange;
  } cases[] = {
      {"no local folder",
       [](auto& hl) {
         hl.system_.set_env("LOCALAPPDATA", std::nullopt);
         hl.system_.set_env("XDG_DATA_HOME", std::nullopt);
         hl.system_.set_env("HOME", std::nullopt);
       }},
      {"self-test fails",
       [](auto& hl) { hl.protector_.set_mode(HeadlessProtector::Mode::kBroken); }},
      {"folder cannot be created",
       [](auto& hl) { hl.files_.fail(HeadlessFiles::Op::kCreateDirs, "local", EACCES); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write_file(data_ / "install.json", R"({"id":"i-1"})");
    c.arrange(*hl_);
    auto store = init_protected_store(data_);
    EXPECT_EQ(store, (ProtectedStore{data_, false}));
    EXPECT_EQ(protected_record_path(store, "install"), data_ / "install.json");
    // Falling back must leave the existing plain record byte for byte as it was.
    EXPECT_EQ(read_file(data_ / "install.json"), R"({"id":"i-1"})");

    // Records written in the clear are readable by the user only.
    ASSERT_TRUE(write_protected_record(store, "calendar", base::Json{{"token", "t"}}));
    EXPECT_EQ(read_file(data_ / "calendar.json"), "{\n  \"token\": \"t\"\n}");
    const auto mode = testing::permission_bits(data_ / "calendar.json");
    // Guards the dereference below. A failed ASSERT returns from the whole test, so the remaining
    // cases would not run.
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode & 0777, 0600u);
    // The root is shared by the cases, so a leftover calendar.json would be an extra plain record
    // in the next one.
    fs::remove(data_ / "calendar.json");
  }
}

TEST_F(ProtectedRecords, WorkingProtectorConvertsPlainRecordsByLastWrite) {
  // install: plain newer than protected -> converted.
  write_file(folder_ / "install.dpapi", sealed("old install"));
  set_age(folder_ / "install.dpapi", 100);
  write_file(data_ / "install.json", "new install");
  // install-cli: protected newer and readable -> kept, plain deleted.
  write_file(data_ / "install-cli.json", "old cli");
  set_age(data_ / "install-cli.json", 100);
  write_file(folder_ / "install-cli.dpapi", sealed("current cli"));
  // calendar: protected newer but of another user -> replaced by the plain content.
  write_file(data_ / "calendar.json", "calendar");
  set_age(data_ / "calendar.json", 100);
  // This file is 100 seconds newer than the plain one, yet the plain one wins: being newer counts
  // only if the protected file can be opened.
  write_file(folder_ / "calendar.dpapi", "not protected for this user");
  // archive: only plain.
  write_file(data_ / "archive.json", "archive");
  // archive-cli: nothing at all.

  auto store = init_protected_store(data_);
  EXPECT_EQ(store, (ProtectedStore{folder_, true}));
  struct Expect {
    const char* name;
    const char* plain;
  } expected[] = {{"install", "new install"},
                  {"install-cli", "current cli"},
                  {"calendar", "calendar"},
                  {"archive", "archive"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    const auto path = folder_ / (std::string(e.name) + ".dpapi");
    // Conversion seals the bytes as they are. These contents are not valid JSON, and they still
    // come through unchanged.
    EXPECT_EQ(read_file(path), sealed(e.plain));
    EXPECT_FALSE(fs::exists(data_ / (std::string(e.name) + ".json")));
  }
  // A name with neither file must not gain an empty protected record.
  EXPECT_FALSE(fs::exists(folder_ / "archive-cli.dpapi"));
}

// Conversion is all or nothing for the run: calendar fails in each case, and install and archive
// must stay on their plain files too, although nothing is wrong with them.
TEST_F(ProtectedRecords, RecordThatCannotBeConvertedKeepsTheRunOnEveryPlainFile) {
  struct Case {
    const char* name;
    std::function<void(platform::headless::HeadlessBackend&)> arrange;
  } cases[] = {
      {"plain file unreadable",
       [](auto& hl) { hl.files_.fail(HeadlessFiles::Op::kOpenRead, "calendar.json", EACCES); }},
      {"plain file is a folder",
       [&](auto&) {
         fs::remove(data_ / "calendar.json");
         fs::create_directories(data_ / "calendar.json");
       }},
      {"protect fails", [](auto& hl) { hl.protector_.fail_for(R"({"calendar":"secret"})"); }},
      {"write fails",
       [](auto& hl) { hl.files_.fail(HeadlessFiles::Op::kCreateNew, "calendar.tmp", ENOSPC); }},
      {"written file does not read back",
       [](auto& hl) { hl.files_.fail(HeadlessFiles::Op::kOpenRead, "calendar.dpapi", EIO, 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Drops protected files that an earlier case may have converted before its failure, so that
    // each case starts from plain records alone.
    fs::remove_all(folder_);
    // remove_all rather than remove, since one case leaves a folder with this name.
    fs::remove_all(data_ / "calendar.json");
    write_file(data_ / "install.json", R"({"install":"secret"})");
    write_file(data_ / "calendar.json", R"({"calendar":"secret"})");
    write_file(data_ / "archive.json", R"({"archive":"secret"})");
    c.arrange(*hl_);

    auto store = init_protected_store(data_);
    EXPECT_EQ(store, (ProtectedStore{data_, false}));
    // Every plain record stays and is the one this run reads, the converted one included.
    EXPECT_EQ(read_file(data_ / "install.json"), R"({"install":"secret"})");
    EXPECT_EQ(read_file(data_ / "archive.json"), R"({"archive":"secret"})");
    EXPECT_EQ(read_protected_record(store, "install"), (base::Json{{"install", "secret"}}));
    EXPECT_EQ(read_protected_record(store, "archive"), (base::Json{{"archive", "secret"}}));
    hl_->protector_.fail_for(std::nullopt);
    // In the case that turned calendar.json into a folder there is no content to compare.
    if (fs::is_regular_file(data_ / "calendar.json")) {
      EXPECT_EQ(read_file(data_ / "calendar.json"), R"({"calendar":"secret"})");
    }
  }
}

// A run that could not convert a record wrote no protected record that is newer than it, so
// the next start that can read the plain file carries it over.
TEST_F(ProtectedRecords, APlainRecordUnreadableAtOneStartIsConvertedAtTheNext) {
  write_file(data_ / "install.json", R"({"email":"a@example.org"})");
  hl_->files_.fail(HeadlessFiles::Op::kOpenRead, "install.json", EIO);
  auto first = init_protected_store(data_);
  EXPECT_FALSE(first.protect);
  EXPECT_FALSE(fs::exists(folder_ / "install.dpapi"));
  // The injected read error was used up by the first start, so this one reads the plain file
  // without any reset.
  auto next = init_protected_store(data_);
  EXPECT_TRUE(next.protect);
  EXPECT_EQ(read_protected_record(next, "install"), (base::Json{{"email", "a@example.org"}}));
  EXPECT_FALSE(fs::exists(data_ / "install.json"));
}

// Once the sealed copy is in place, the plain file is a mere leftover: failing to delete it
// neither turns protection off nor undoes the conversion. A later start tries the deletion again.
TEST_F(ProtectedRecords, FailedDeletionOfAConvertedFileIsIgnored) {
  write_file(data_ / "install.json", "install");
  hl_->files_.fail(HeadlessFiles::Op::kRemove, "install.json", EACCES);
  auto store = init_protected_store(data_);
  EXPECT_TRUE(store.protect);
  EXPECT_EQ(read_file(folder_ / "install.dpapi"), sealed("install"));
  EXPECT_TRUE(fs::exists(data_ / "install.json"));
  // The next start sees an up-to-date protected file and only deletes the plain one.
  set_age(data_ / "install.json", 100);
  EXPECT_TRUE(init_protected_store(data_).protect);
  EXPECT_FALSE(fs::exists(data_ / "install.json"));
}

TEST_F(ProtectedRecords, WriteAndReadRecords) {
  auto store = init_protected_store(data_);
  ASSERT_TRUE(store.protect);
  const base::Json record{{"id", "i-1"}, {"token", "geheim"}, {"n", 3}};
  ASSERT_TRUE(write_protected_record(store, "install", record));
  const auto bytes = read_file(folder_ / "install.dpapi");
  EXPECT_EQ(bytes.find("geheim"), std::string::npos);
  EXPECT_EQ(read_protected_record(store, "install"), record);
  const auto mode = testing::permission_bits(folder_);
  ASSERT_TRUE(mode);
  // The folder itself is closed to other users. The owner needs the execute bit as well to open
  // files inside it, hence 0700 and not 0600.
  EXPECT_EQ(*mode & 0777, 0700u);

  struct Case {
    const char* name;
    std::string file_bytes;
  } absent[] = {
      {"empty record", sealed("")},
      {"bytes that do not unprotect", "plain text"},
      {"JSON that does not parse", sealed("{\"a\":1,\"a\":2}")},
  };
  // Unusable content reads as an absent record, not as an error. The last case repeats the key
  // "a", which the parser rejects instead of letting the later value win.
  for (const auto& c : absent) {
    SCOPED_TRACE(c.name);
    write_file(folder_ / "calendar.dpapi", c.file_bytes);
    EXPECT_EQ(read_protected_record(store, "calendar"), std::nullopt);
  }
  remove_protected_record(store, "calendar");
  EXPECT_FALSE(fs::exists(folder_ / "calendar.dpapi"));
  // Removing a record that is already gone must be harmless, so callers need not check for it
  // first.
  remove_protected_record(store, "calendar");
  EXPECT_EQ(read_protected_record(store, "calendar"), std::nullopt);
}

TEST_F(ProtectedRecords, ProtectFailureLeavesTheOldRecord) {
  auto store = init_protected_store(data_);
  ASSERT_TRUE(write_protected_record(store, "archive", base::Json{{"v", "old"}}));
  // Matches on part of the text: the record being sealed is a JSON object that contains "new", not
  // the bare word.
  hl_->protector_.fail_for("new");
  auto written = write_protected_record(store, "archive", base::Json{{"v", "new"}});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("DPAPI: ")) << written.error();
  // The old file is still complete because a record that cannot be sealed never gets as far as
  // replacing it.
  EXPECT_EQ(read_protected_record(store, "archive"), (base::Json{{"v", "old"}}));
}

// A keyring still locked at login must not sign the user out: the sealed records stay the
// store's, nothing plain is written beside them, and once the protector works they open.
TEST_F(ProtectedRecords, SealedRecordsAndAProtectorThatIsNotReadyKeepTheProtectedStore) {
  write_file(folder_ / "install.dpapi", sealed(R"({"email":"a@example.org"})"));
  write_file(data_ / "calendar.json", R"({"calendar":"plain"})");
  hl_->protector_.set_mode(HeadlessProtector::Mode::kBroken);

  // A zero wait makes the decision while the protector is still failing.
  auto store = init_protected_store(data_, std::chrono::milliseconds(0));
  // The same broken protector leads to the plain store when no sealed record exists. Here
  // install.dpapi tips the choice, since a plain store would hide the record it holds.
  EXPECT_EQ(store, (ProtectedStore{folder_, true}));
  auto why = protected_records_unavailable(store);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("Schlüsselbund"), std::string::npos) << *why;
  // Reads the same as a missing record. A caller that must tell the two apart has to ask
  // protected_records_unavailable.
  EXPECT_EQ(read_protected_record(store, "install"), std::nullopt);
  // The write is refused, not diverted to a plain file, and the sealed email survives to be read
  // further down.
  EXPECT_FALSE(write_protected_record(store, "install", base::Json{{"email", nullptr}}));
  EXPECT_FALSE(fs::exists(data_ / "install.json"));
  EXPECT_FALSE(fs::exists(folder_ / "install.json"));
  // The plain record is neither converted nor deleted while nothing could verify it.
  EXPECT_EQ(read_file(data_ / "calendar.json"), R"({"calendar":"plain"})");

  hl_->protector_.set_mode(HeadlessProtector::Mode::kWorking);
  // The state is looked up anew at each call, so the same store value becomes usable without
  // another init.
  EXPECT_EQ(protected_records_unavailable(store), std::nullopt);
  EXPECT_EQ(read_protected_record(store, "install"), (base::Json{{"email", "a@example.org"}}));
  // A plain store does not depend on the protector, so it has nothing to report.
  EXPECT_EQ(protected_records_unavailable(ProtectedStore{data_, false}), std::nullopt);
}

TEST_F(ProtectedRecords, AStartWaitsForAProtectorThatComesUpAndThenConverts) {
  write_file(folder_ / "install.dpapi", sealed("install"));
  set_age(folder_ / "install.dpapi", 100);
  write_file(data_ / "archive.json", "archive");
  hl_->protector_.set_mode(HeadlessProtector::Mode::kBroken);
  // Plays the part of a keyring that is unlocked shortly after login, while init is already
  // waiting.
  std::thread unlock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    hl_->protector_.set_mode(HeadlessProtector::Mode::kWorking);
  });
  ::testing::internal::CaptureStderr();
  // The 60 seconds are an upper limit. The protector recovers after about 300 milliseconds, and
  // the wait should end soon after that.
  auto store = init_protected_store(data_, std::chrono::seconds(60));
  const std::string told = ::testing::internal::GetCapturedStderr();
  // Destroying a joinable thread ends the process, so no ASSERT, which could return early, may
  // stand between its start and this join.
  unlock.join();
  EXPECT_EQ(store, (ProtectedStore{folder_, true}));
  EXPECT_NE(told.find("wartet"), std::string::npos) << told;
  EXPECT_EQ(read_file(folder_ / "archive.dpapi"), sealed("archive"));
  EXPECT_FALSE(fs::exists(data_ / "archive.json"));
  EXPECT_EQ(read_file(folder_ / "install.dpapi"), sealed("install"));
}

// Each thread passes a different data folder, yet all must receive the one result. That result
// lasts as long as the process, which is why the other tests call init_protected_store directly.
TEST_F(ProtectedRecords, TheProcessStoreIsDecidedOnceForAllCallers) {
  // Sized up front so that each thread writes its own element: no lock is needed, and no growth
  // can move the elements meanwhile.
  std::vector<ProtectedStore> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value, because the loop changes it while the threads are running.
    threads.emplace_back([&, i] { seen[i] = protected_store(data_ / std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  // A later call with yet another folder still gets the first decision.
  EXPECT_EQ(protected_store(root_ / "other"), seen[0]);
}

}  // namespace
}  // namespace wendrova::storage
