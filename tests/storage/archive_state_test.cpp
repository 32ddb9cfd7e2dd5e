/*
 * Saves, loads and changes the archive record through the headless platform backend, in a
 * temporary directory of each test. Most tests use a plain JSON record, whose exact text they
 * compare or write by hand, and one uses a protected record. Failures are injected into the
 * backend's file operations and its protector, to show that a failed save leaves the earlier
 * record readable. The resend tests rely on a change being a load, an edit and a save that belong
 * together.
 */
#include "storage/archive_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::storage {
namespace {

using platform::headless::HeadlessFiles;
using platform::headless::HeadlessProtector;

// Bytes counting up from 0 make a swapped or shifted byte visible; their base64 form is the
// "AAEC..." text expected in the file.
crypto::Key sample_key() {
  crypto::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// The two stores share the directory but differ in record name and in the protection flag. hl_
// points to the installed backend and does not own it.
class ArchiveStateTest : public ::testing::Test {
 protected:
  void SetUp() override { hl_ = &platform::headless::install(); }
  ArchiveStore plain() const { return {{dir_.path(), false}, std::string(kArchiveRecord)}; }
  ArchiveStore sealed() const { return {{dir_.path(), true}, std::string(kArchiveCliRecord)}; }
  std::filesystem::path file() const { return dir_ / "archive.json"; }

  platform::headless::HeadlessBackend* hl_ = nullptr;
  testing::TempDir dir_;
};

TEST_F(ArchiveStateTest, SavesAllNineKeysInOrderAndReadsThemBack) {
  ArchiveState s;
  s.team_id = "team-1";
  // The largest value 32 bits can hold; the next one up is refused in the test on defects.
  s.key_id = 4294967295u;
  s.key = crypto::encode_b64(crypto::key_bytes(sample_key()));
  s.since = 1700000000123;
  s.share_meetings = true;
  s.slack_url = "https://hooks.slack.com/services/x";
  s.sent = {"a", "b"};
  ASSERT_TRUE(save_archive_state(plain(), s));
  // The whole text is compared, so key order, indentation and the missing final line break are all
  // fixed. Fields left at their defaults, such as dictations and resend, are written too.
  EXPECT_EQ(testing::read_file(file()),
            "{\n"
            "  \"teamId\": \"team-1\",\n"
            "  \"keyId\": 4294967295,\n"
            "  \"key\": \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\",\n"
            "  \"since\": 1700000000123,\n"
            "  \"shareMeetings\": true,\n"
            "  \"dictations\": false,\n"
            "  \"slackUrl\": \"https://hooks.slack.com/services/x\",\n"
            "  \"sent\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"resend\": []\n"
            "}");
  EXPECT_EQ(load_archive_state(plain()), s);
  EXPECT_EQ(archive_key(s), sample_key());
}

TEST_F(ArchiveStateTest, ReadsEveryDefectAsNoArchive) {
  // The flag tells whether the text loads. One bad field rejects the whole record: a number has to
  // be a plain non-negative integer, so 1.0 and 1e3 fail, and a null is not taken for a missing
  // key.
  const std::pair<const char*, bool> cases[] = {
      {R"({"teamId":"T"})", true},
      {R"( {"teamId":"T","other":[1,2,3]} )", true},
      {R"({"teamId":""})", false},
      {R"({"keyId":1})", false},
      {R"({"teamId":"T","keyId":"1"})", false},
      {R"({"teamId":"T","keyId":-1})", false},
      {R"({"teamId":"T","keyId":1.0})", false},
      {R"({"teamId":"T","keyId":4294967296})", false},
      {R"({"teamId":"T","since":-5})", false},
      {R"({"teamId":"T","since":1e3})", false},
      {R"({"teamId":"T","sent":[],"sent":[]})", false},
      {R"({"teamId":"T","sent":[1]})", false},
      {R"({"teamId":"T","slackUrl":null})", false},
      {R"({"teamId":"T","resend":null})", false},
      {R"({"teamId":"T","dictations":1})", false},
      {R"({"teamId":"T"} x)", false},
      {R"(["T"])", false},
      {"", false},
  };
  for (const auto& [text, loads] : cases) {
    testing::write_file(file(), text);
    EXPECT_EQ(load_archive_state(plain()).has_value(), loads) << text;
  }
  std::filesystem::remove(file());
  // A missing file gives the same empty result as a broken one.
  EXPECT_FALSE(load_archive_state(plain()));
}

TEST_F(ArchiveStateTest, MissingKeysTakeDefaultsAndUnknownKeysAreDropped) {
  testing::write_file(file(), R"({"other":[1,2],"teamId":"T"})");
  auto s = load_archive_state(plain());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, ArchiveState{.team_id = "T"});
  EXPECT_FALSE(archive_key(*s));
  // Saving writes only the known fields, so a key from elsewhere is lost at the first load and
  // save.
  ASSERT_TRUE(save_archive_state(plain(), *s));
  EXPECT_EQ(testing::read_file(file()).find("other"), std::string::npos);
}

TEST_F(ArchiveStateTest, ArchiveKeyNeedsExactly32CanonicalBytes) {
  ArchiveState s{.team_id = "T"};
  // One byte too few, one too many, and a text with padding, which the stored form does not use.
  for (const std::string& key :
       {crypto::encode_b64(std::string(31, 'k')), crypto::encode_b64(std::string(33, 'k')),
        std::string("AAAA="), std::string("")}) {
    s.key = key;
    EXPECT_FALSE(archive_key(s)) << key;
  }
}

TEST_F(ArchiveStateTest, ProtectedRecordsAreNotPlainAndUnreadableOnesCountAsAbsent) {
  auto made = new_archive_state(sealed(), "team-2", 3, sample_key(), 99);
  ASSERT_TRUE(made) << made.error();
  const auto path = protected_record_path(sealed().store, "archive-cli");
  EXPECT_EQ(path.extension(), ".dpapi");
  EXPECT_EQ(testing::read_file(path).find("team-2"), std::string::npos);
  EXPECT_EQ(load_archive_state(sealed()), *made);

  // While the protector fails, the record counts as absent for loading, but saving reports an
  // error instead of writing it unprotected.
  hl_->protector_.set_mode(HeadlessProtector::Mode::kBroken);
  EXPECT_FALSE(load_archive_state(sealed()));
  auto failed = save_archive_state(sealed(), ArchiveState{.team_id = "other"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("DPAPI: ")) << failed.error();
  hl_->protector_.set_mode(HeadlessProtector::Mode::kWorking);
  // The failed save did not touch the file: the first state is back, not the team "other".
  EXPECT_EQ(load_archive_state(sealed()), *made);
}

TEST_F(ArchiveStateTest, NewStateReplacesTheWholeRecordOrLeavesItAsItWas) {
  ArchiveState old{.team_id = "old",
                   .key_id = 9,
                   .since = 5,
                   .dictations = true,
                   .slack_url = "https://x",
                   .sent = {"r1"},
                   .resend = {"r1"}};
  ASSERT_TRUE(save_archive_state(plain(), old));
  auto made = new_archive_state(plain(), "new", 1, sample_key(), 1234);
  ASSERT_TRUE(made);
  // Fields not listed here fall back to their defaults, so the old Slack address, dictations, sent
  // and resend lists are gone. Sharing meetings is switched on although the caller did not pass
  // it.
  const ArchiveState expected{.team_id = "new",
                              .key_id = 1,
                              .key = crypto::encode_b64(crypto::key_bytes(sample_key())),
                              .since = 1234,
                              .share_meetings = true};
  EXPECT_EQ(*made, expected);
  EXPECT_EQ(load_archive_state(plain()), expected);

  // The failure hits the rename step of the save, after which the record on disk must still be the
  // one from before.
  hl_->files_.fail(HeadlessFiles::Op::kRename, "archive", EACCES);
  auto failed = new_archive_state(plain(), "third", 1, sample_key(), 1);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("(os error"), std::string::npos) << failed.error();
  EXPECT_EQ(load_archive_state(plain()), expected);
}

TEST_F(ArchiveStateTest, MarkForResendAddsASentIdOnceAndWritesNothingElse) {
  ASSERT_TRUE(save_archive_state(plain(), ArchiveState{.team_id = "T", .sent = {"a", "b"}}));
  ASSERT_TRUE(mark_for_resend(plain(), "b"));
  // The second call finds the id already listed and succeeds without adding it again.
  ASSERT_TRUE(mark_for_resend(plain(), "b"));
  EXPECT_EQ(load_archive_state(plain())->resend, std::vector<std::string>{"b"});

  // A write now would fail, so success shows that nothing was written.
  hl_->files_.fail(HeadlessFiles::Op::kRename, "archive", EACCES, 10);
  // An id that was never sent needs no resend, and "b" is already marked, so neither call writes.
  // Marking "a" would change the record, and so it meets the failure.
  EXPECT_TRUE(mark_for_resend(plain(), "c"));
  EXPECT_TRUE(mark_for_resend(plain(), "b"));
  EXPECT_FALSE(mark_for_resend(plain(), "a"));
  std::filesystem::remove(file());
  // Without a record there is nothing to mark, which counts as success.
  EXPECT_TRUE(mark_for_resend(plain(), "a"));
}

// Concurrent changes of one record in this process must not overwrite each other.
TEST_F(ArchiveStateTest, ConcurrentResendMarksAreAllKept) {
  ArchiveState s{.team_id = "T"};
  for (int i = 0; i < 24; ++i) s.sent.push_back("rec-" + std::to_string(i));
  ASSERT_TRUE(save_archive_state(plain(), s));
  std::vector<std::thread> threads;
  // Each thread marks its own id through its own store object, so the changes cannot be kept apart
  // by a lock inside the store value. If two threads loaded the same list, the later save would
  // drop the other's id and fewer than 24 would remain.
  for (const auto& id : s.sent)
    threads.emplace_back([this, id] { EXPECT_TRUE(mark_for_resend(plain(), id)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_archive_state(plain())->resend.size(), s.sent.size());
}

}  // namespace
}  // namespace wendrova::storage
