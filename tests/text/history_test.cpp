/*
 * Drives add_history_entry, read_history and clear_history on a temporary directory and compares
 * both the bytes of history.json and the entries read back. An addition puts its entry in front of
 * the stored list, cuts the list to 200 and replaces the file through a rename, so file order is
 * newest first. Additions from several threads or processes must all survive, and clear_history
 * has to wait while history.lock is held. The fixture installs the headless platform before the
 * first call, because the file operations go through it.
 */
#include "text/history.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless.h"
#include "platform/platform.h"
#include "support/support.h"

namespace wendrova::text {
namespace {

class History : public ::testing::Test {
 protected:
  // hl_ is declared before dir_, so the backend is in place before the temporary directory is
  // made. The kept reference lets a test make a chosen file operation fail.
  History() : hl_(platform::headless::install()) {}
  std::filesystem::path file() const { return dir_ / "history.json"; }

  platform::headless::HeadlessBackend& hl_;
  testing::TempDir dir_;
};

// The file's exact form, written out by hand rather than by the JSON writer under test.
std::string entry_text(std::uint64_t at, const std::string& text) {
  // The text goes in as it stands, so callers pass it already escaped for JSON. There is no
  // "original" field, and the separator after the closing brace is left to the caller, because the
  // last entry takes no comma.
  return "  {\n    \"at\": " + std::to_string(at) + ",\n    \"text\": \"" + text + "\"\n  }";
}

TEST_F(History, FirstEntryCreatesTheFile) {
  // The quotes and the line break must be escaped in the file, while ä stays as plain UTF-8. The
  // file ends at the closing bracket, without a final newline.
  ASSERT_TRUE(add_history_entry(dir_.path(), "Hallo \"Welt\"\nä", std::nullopt, 7).has_value());
  EXPECT_EQ(testing::read_file(file()), "[\n" + entry_text(7, "Hallo \\\"Welt\\\"\\nä") + "\n]");

  // "original" is written only when it has a value, so the older entry keeps its two-field form.
  ASSERT_TRUE(add_history_entry(dir_.path(), "Neu", "Alt", 8).has_value());
  EXPECT_EQ(testing::read_file(file()),
            "[\n  {\n    \"at\": 8,\n    \"text\": \"Neu\",\n    \"original\": \"Alt\"\n  },\n" +
                entry_text(7, "Hallo \\\"Welt\\\"\\nä") + "\n]");
  EXPECT_EQ(read_history(dir_.path()),
            (std::vector<Entry>{{8, "Neu", "Alt"}, {7, "Hallo \"Welt\"\nä", std::nullopt}}));
}

TEST_F(History, The201stEntryDropsTheOldest) {
  std::string stored = "[\n";
  // Entries 200 down to 1, with a comma after each but the last, fill the file exactly to the
  // limit.
  for (int at = 200; at >= 1; --at) {
    stored += entry_text(at, "t" + std::to_string(at)) + (at > 1 ? ",\n" : "\n");
  }
  stored += "]";
  testing::write_file(file(), stored);
  ASSERT_EQ(read_history(dir_.path()).size(), 200u);

  ASSERT_TRUE(add_history_entry(dir_.path(), "t201", std::nullopt, 201).has_value());
  std::string expected = "[\n";
  // Entry 201 is in front and entry 1 has dropped off the end, so 201 down to 2 is again 200
  // entries.
  for (int at = 201; at >= 2; --at) {
    expected += entry_text(at, "t" + std::to_string(at)) + (at > 2 ? ",\n" : "\n");
  }
  expected += "]";
  EXPECT_EQ(testing::read_file(file()), expected);
}

// A delivery repeated after a kill (the entry was written, the recording not yet marked done)
// finds its entry there; an entry differing in time, text or original is a new one.
TEST_F(History, TheSameEntryAgainIsNotAddedTwice) {
  ASSERT_TRUE(add_history_entry(dir_.path(), "Text", "Alt", 5).has_value());
  ASSERT_TRUE(add_history_entry(dir_.path(), "Anders", std::nullopt, 6).has_value());
  // The repeated entry is no longer the newest, so comparing with the front alone would miss it.
  // The call still reports success, and the stored entry keeps its place behind 6.
  ASSERT_TRUE(add_history_entry(dir_.path(), "Text", "Alt", 5).has_value());
  EXPECT_EQ(read_history(dir_.path()),
            (std::vector<Entry>{{6, "Anders", std::nullopt}, {5, "Text", "Alt"}}));

  // Each one differs from {5, "Text", "Alt"} in a single field. All four land in front, even those
  // with time 5 after the one with 7: the order is that of adding, not of the times. With the two
  // entries from above that makes 6.
  const std::vector<Entry> different = {
      {7, "Text", "Alt"}, {5, "Text2", "Alt"}, {5, "Text", std::nullopt}, {5, "Text", "Alt2"}};
  for (const auto& entry : different) {
    ASSERT_TRUE(add_history_entry(dir_.path(), entry.text, entry.original, entry.at).has_value());
    EXPECT_EQ(read_history(dir_.path()).front(), entry);
  }
  EXPECT_EQ(read_history(dir_.path()).size(), 6u);
}

TEST_F(History, BadFilesReadAsEmpty) {
  // In turn: a missing time, a repeated key, a negative time, content after the array, an object
  // in place of the array, a byte that is not UTF-8, and an empty file. The sixth is no raw string
  // because it needs the real byte 0xff.
  const std::vector<std::string> bad = {
      R"([{"text":"ohne at"}])",
      R"([{"at":1,"text":"a","text":"b"}])",
      R"([{"at":-1,"text":"a"}])",
      R"([{"at":1,"text":"a"}] [])",
      R"({"at":1,"text":"a"})",
      "[{\"at\":1,\"text\":\"\xff\"}]",
      "",
  };
  for (const auto& bytes : bad) {
    testing::write_file(file(), bytes);
    EXPECT_TRUE(read_history(dir_.path()).empty()) << bytes;
  }
  std::filesystem::remove(file());
  EXPECT_TRUE(read_history(dir_.path()).empty());

  // The next addition starts a fresh list and keeps the broken file beside it, the newest
  // broken one only.
  testing::write_file(file(), R"([{"text":"ohne at"}])");
  ASSERT_TRUE(add_history_entry(dir_.path(), "neu", std::nullopt, 1).has_value());
  EXPECT_EQ(read_history(dir_.path()), (std::vector<Entry>{{1, "neu", std::nullopt}}));
  EXPECT_EQ(testing::read_file(dir_ / "history.json.unreadable"), R"([{"text":"ohne at"}])");
  // This addition finds a readable file, so the copy kept earlier stays as it is. Only the next
  // broken file, "kaputt", replaces it.
  ASSERT_TRUE(add_history_entry(dir_.path(), "danach", std::nullopt, 2).has_value());
  EXPECT_EQ(testing::read_file(dir_ / "history.json.unreadable"), R"([{"text":"ohne at"}])");
  testing::write_file(file(), "kaputt");
  ASSERT_TRUE(add_history_entry(dir_.path(), "wieder", std::nullopt, 3).has_value());
  EXPECT_EQ(testing::read_file(dir_ / "history.json.unreadable"), "kaputt");
}

// Only the newest 200 are ever kept, so a file far longer is read only that far: what stands
// behind them, damaged or not, neither empties the history nor is parsed.
TEST_F(History, AHugeFileIsReadOnlyUpToTheEntriesThatAreKept) {
  constexpr int kStored = 100'000;
  std::string stored = "[\n";
  // A comma follows the last entry too and the closing bracket is never written, so the file as a
  // whole is invalid JSON. Only a reader that stops after 200 entries gets anything from it.
  for (int at = kStored; at >= 1; --at)
    stored += entry_text(at, "Text " + std::to_string(at)) + ",\n";
  // The second tail is 1 MiB of opening braces, nesting that a recursive parser would have to
  // follow if it ever got there.
  for (const std::string& tail : {std::string("kaputt"), std::string(1 << 20, '{')}) {
    testing::write_file(file(), stored + tail);
    auto entries = read_history(dir_.path());
    ASSERT_EQ(entries.size(), 200u);
    EXPECT_EQ(entries.front(), (Entry{kStored, "Text 100000", std::nullopt}));
    // 100000 down to 99801 is 200 entries. The addition below pushes out 99801, which leaves 99802
    // as the last.
    EXPECT_EQ(entries.back().at, kStored - 199u);

    ASSERT_TRUE(add_history_entry(dir_.path(), "neu", std::nullopt, kStored + 1));
    entries = read_history(dir_.path());
    ASSERT_EQ(entries.size(), 200u);
    EXPECT_EQ(entries.front().text, "neu");
    EXPECT_EQ(entries.back().at, kStored - 198u);
    // Stopping early does not count as damage, so no copy is put aside.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "history.json.unreadable"));
  }
}

TEST_F(History, ClearingWaitsForAWriterAndRemovesTheKeptCopy) {
  ASSERT_TRUE(add_history_entry(dir_.path(), "alt", std::nullopt, 1));
  testing::write_file(dir_ / "history.json.unreadable", "kaputt, aber vom Nutzer");
  auto held = platform::files().lock(dir_ / "history.lock", platform::LockKind::kExclusive, true);
  ASSERT_TRUE(held);
  // The call runs on its own thread, since it blocks for as long as this test holds the lock.
  auto cleared = std::async(std::launch::async, [&] { return clear_history(dir_.path()); });
  // A writer of another process is between reading and writing: its file comes after.
  EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  testing::write_file(file(), "[\n" + entry_text(1, "alt") + ",\n" + entry_text(2, "neu") + "\n]");
  held->reset();
  // The 20 seconds are only an upper limit, as wait_for returns once the result is there. The file
  // written during the wait must be gone as well, so the removal has to happen under the lock.
  ASSERT_EQ(cleared.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(cleared.get());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "history.json.unreadable"));
  // Clearing when neither file exists is a success too.
  EXPECT_TRUE(clear_history(dir_.path()));
}

TEST_F(History, NullOriginalIsDroppedOnRewrite) {
  // A null original reads as none and an unknown key is ignored. The rewrite is built from the
  // parsed entries, so neither comes back.
  testing::write_file(file(), R"([{"at":5,"text":"a","original":null,"extra":true}])");
  EXPECT_EQ(read_history(dir_.path()), (std::vector<Entry>{{5, "a", std::nullopt}}));
  ASSERT_TRUE(add_history_entry(dir_.path(), "b", std::nullopt, 6).has_value());
  EXPECT_EQ(testing::read_file(file()),
            "[\n" + entry_text(6, "b") + ",\n" + entry_text(5, "a") + "\n]");
}

TEST_F(History, FailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(add_history_entry(dir_.path(), "a", std::nullopt, 1).has_value());
  const std::string before = testing::read_file(file());
  // The rename is what puts the new content in place, so when it fails the old file is still
  // whole. EACCES is 13, the number expected in the message.
  hl_.files_.fail(platform::headless::HeadlessFiles::Op::kRename, "history", EACCES);
  auto result = add_history_entry(dir_.path(), "b", std::nullopt, 2);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("(os error 13)"), std::string::npos) << result.error();
  EXPECT_EQ(testing::read_file(file()), before);
}

TEST_F(History, ConcurrentWritersLoseNothing) {
  // 8 times 20 is 160 entries, below the limit of 200, so a missing one was lost and not cut off.
  // The texts run from 0 to 159 without repeats, because all share time 1 and an equal text would
  // count as the same entry.
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)add_history_entry(dir_.path(), std::to_string(t * kEach + i), std::nullopt, 1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> texts;
  for (const auto& entry : read_history(dir_.path())) texts.insert(entry.text);
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kEach));
}

#if defined(__unix__)
TEST_F(History, WritersInTwoProcessesLoseNothing) {
  constexpr int kEach = 40;
  // The child counts its failures and hands them over as its result, because a failed expectation
  // there would not reach the parent's test run. The 80 entries stay below the limit, and the two
  // prefixes keep them distinct.
  testing::ChildCopy child([&] {
    int failed = 0;
    for (int i = 0; i < kEach; ++i) {
      if (!add_history_entry(dir_.path(), "child" + std::to_string(i), std::nullopt, 1)) ++failed;
    }
    return failed == 0 ? 0 : 1;
  });
  ASSERT_TRUE(child.started());
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(add_history_entry(dir_.path(), "parent" + std::to_string(i), std::nullopt, 1));
  }
  ASSERT_EQ(child.wait(), 0);
  std::set<std::string> texts;
  for (const auto& entry : read_history(dir_.path())) texts.insert(entry.text);
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(2 * kEach));
}
#endif

}  // namespace
}  // namespace wendrova::text
