/*
 * Holds RecordingIndex against the folder it indexes: after each change its lists must equal those
 * built by reading all records anew. The *_on_disk functions build that reference from
 * list_recordings, and seen or names bring both sides into a comparable form. An index has to scan
 * once before a change is made, since only then can it hold something stale. Some tests walk
 * through chosen changes; two others make random ones from a fixed seed, one of them also
 * replacing the index by a fresh one to stand for a restart.
 */
#include "audio/recordings_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::audio {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Fields not set here keep their defaults, and callers adjust the rest. The id also becomes the
// folder name when the record goes through add.
Meta dictation(const std::string& id, std::uint64_t created, RecordingState state) {
  Meta m;
  m.id = id;
  m.kind = RecordingKind::kDictation;
  m.state = state;
  m.created_at = created;
  return m;
}

// What a scan sees, in a form that compares whole and prints readably.
using Seen = std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint64_t, bool>>;

// Sorts the entries, so a comparison through this form says nothing about the order of a list;
// names is there for that. A missing state becomes "-", which no state name can be confused with.
Seen seen(std::vector<RecordingSummary> list) {
  Seen out;
  for (const auto& r : list) {
    out.emplace_back(r.folder.filename().string(),
                     r.state ? std::string(state_name(*r.state)) : "-", r.created_at, r.next_try,
                     r.failed);
  }
  std::ranges::sort(out);
  return out;
}

// kUnfinished takes records that are not done or whose history is pending. kSendable takes those
// without the failed ones, except that a pending history keeps a failed record in.
enum class Among { kAll, kUnfinished, kSendable };

// The reference side: it reads the folder afresh on each call and keeps nothing between calls.
Seen seen_on_disk(const fs::path& recordings, Among among = Among::kAll) {
  std::vector<RecordingSummary> out;
  for (const auto& r : list_recordings(recordings)) {
    const bool unfinished = r.meta.state != RecordingState::kDone || r.meta.history_pending;
    if (among != Among::kAll && !unfinished) continue;
    // Example: a failed pending record is unfinished but not sendable, while a done and failed one
    // with a pending history is both.
    if (among == Among::kSendable && r.meta.failed && !r.meta.history_pending) continue;
    out.push_back(summarize(r.folder, r.meta));
  }
  return seen(std::move(out));
}

class RecordingIndexTest : public ::testing::Test {
 protected:
  platform::headless::HeadlessBackend& hl_ = platform::headless::install();
  TempDir tmp_;
  fs::path recordings_ = recordings_dir(tmp_.path());

  // Writes through write_meta, as the program does, and checks the result: a record that was not
  // written would be missing on both sides of a comparison and go unnoticed.
  fs::path add(const Meta& meta) {
    auto folder = recordings_ / meta.id;
    fs::create_directories(folder);
    EXPECT_TRUE(write_meta(folder, meta));
    return folder;
  }
};

// Every way a recording changes after the index has seen it; the next scan must show it, or
// the outbox sends a stale state and the main window lists a recording that is gone.
TEST_F(RecordingIndexTest, EveryChangeAfterAScanShowsInTheNext) {
  using Change = std::function<void(const fs::path& recordings, const fs::path& folder)>;
  struct Case {
    const char* what;
    Change change;
    // Needed where the first change swaps or renames a folder: only a further write shows whether
    // the index follows the new folder or still the old one.
    Change then = nullptr;  // a second change after a scan between them
  };
  const std::vector<Case> cases = {
      {"state written anew",
       [](auto&, auto& folder) {
         auto meta = *read_meta(folder);
         meta.state = RecordingState::kDone;
         meta.next_try = 99;
         (void)write_meta(folder, meta);
       }},
      {"discarded marker", [](auto&, auto& folder) { mark_discarded(folder); }},
      {"folder removed", [](auto&, auto& folder) { fs::remove_all(folder); }},
      {"meta.json broken",
       [](auto&, auto& folder) { write_file(folder / "meta.json", "{\"kind\": \"Meeting\"}"); }},
      {"meta.json removed", [](auto&, auto& folder) { fs::remove(folder / "meta.json"); }},
      {"new recording",
       [](auto& recordings, auto&) {
         fs::create_directories(recordings / "2000-00000002");
         (void)write_meta(recordings / "2000-00000002",
                          dictation("2000-00000002", 2000, RecordingState::kPending));
       }},
      {"folder moved out and another moved in",
       [](auto& recordings, auto& folder) {
         // The new recording is completed outside and then moved in, so inside the recordings
         // folder there is just a rename to notice and no write of a meta.json.
         fs::rename(folder, recordings.parent_path() / "aside");
         fs::create_directories(recordings.parent_path() / "in");
         (void)write_meta(recordings.parent_path() / "in",
                          dictation("3000-00000003", 3000, RecordingState::kPending));
         fs::rename(recordings.parent_path() / "in", recordings / "3000-00000003");
       }},
      {"meta.json rewritten in place by another process",
       [](auto&, auto& folder) {
         // The shell empties and refills the same file, without a temporary file and a rename, and
         // from another process, so the index cannot learn of it through write_meta.
         const std::string command =
             "printf '{\"id\":\"1000-00000001\",\"kind\":\"dictation\",\"state\":\"done\","
             "\"createdAt\":1000,\"nextTry\":7}' > '" +
             (folder / "meta.json").string() + "'";
         // An ASSERT inside a lambda leaves only the lambda; the comparisons after it still run.
         ASSERT_EQ(std::system(command.c_str()), 0);
       }},
      {"folder replaced by a new one of the same name, then changed",
       [](auto&, auto& folder) {
         // Path, id and creation time are the same as before, so none of them tells the index that
         // this is another folder.
         fs::remove_all(folder);
         fs::create_directories(folder);
         (void)write_meta(folder, dictation("1000-00000001", 1000, RecordingState::kRecording));
       },
       [](auto&, auto& folder) {
         (void)write_meta(folder, dictation("1000-00000001", 1000, RecordingState::kDone));
       }},
      {"folder renamed to a name that comes first, then changed",
       [](auto& recordings, auto& folder) { fs::rename(folder, recordings / "0999-00000001"); },
       [](auto& recordings, auto&) {
         (void)write_meta(recordings / "0999-00000001",
                          dictation("0999-00000001", 999, RecordingState::kDone));
       }},
      {"recordings folder replaced",
       [](auto& recordings, auto&) {
         // The folder the index was built on lives on under another name, while a different one
         // takes its path. The index must go by the path.
         fs::rename(recordings, recordings.parent_path() / "old-recordings");
         fs::create_directories(recordings / "4000-00000004");
         (void)write_meta(recordings / "4000-00000004",
                          dictation("4000-00000004", 4000, RecordingState::kRecording));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the whole temporary folder and not just the recordings, because some cases leave
    // "aside" or "old-recordings" beside them and a later rename could collide.
    fs::remove_all(tmp_.path());
    fs::create_directories(tmp_.path());
    const auto folder = add(dictation("1000-00000001", 1000, RecordingState::kPending));
    RecordingIndex index(recordings_);
    // This scan fills the index with the state before the change. Without it the index would first
    // meet the changed folder and the case would prove nothing.
    ASSERT_EQ(seen(index.list()), seen_on_disk(recordings_));
    for (const auto& change : {c.change, c.then}) {
      // Most cases have no second change; calling an empty std::function would throw.
      if (!change) continue;
      change(recordings_, folder);
      EXPECT_EQ(seen(index.list()), seen_on_disk(recordings_));
      EXPECT_EQ(seen(index.list_unfinished()), seen_on_disk(recordings_, Among::kUnfinished));
    }
  }
}

TEST_F(RecordingIndexTest, ARecordingsFolderMadeAfterTheFirstScanIsSeen) {
  RecordingIndex index(recordings_);
  // A missing folder gives an empty list rather than an error, and the index must not settle on
  // that answer.
  EXPECT_TRUE(index.list().empty());
  add(dictation("1000-00000001", 1000, RecordingState::kPending));
  EXPECT_EQ(seen(index.list()), seen_on_disk(recordings_));
  EXPECT_EQ(index.list().front().id, "1000-00000001");
}

// A broken record leaves the list and is shown as unreadable, its meta.json kept aside as the
// main window's listing always did; once repaired it is listed again.
TEST_F(RecordingIndexTest, ABrokenRecordMovesBetweenTheTwoLists) {
  const auto folder = add(dictation("1000-00000001", 1000, RecordingState::kPending));
  RecordingIndex index(recordings_);
  ASSERT_EQ(index.list().size(), 1u);
  EXPECT_TRUE(index.unreadable().empty());

  // A state has to be a name, so the number 3 makes the record unreadable although it is valid
  // JSON.
  write_file(folder / "meta.json", "{\"state\": 3}");
  EXPECT_TRUE(index.list().empty());
  auto broken = index.unreadable();
  ASSERT_EQ(broken.size(), 1u);
  // The id and the creation time are still known, though the broken text holds neither.
  EXPECT_EQ(broken[0].id, "1000-00000001");
  EXPECT_EQ(broken[0].created_at, 1000u);
  EXPECT_TRUE(fs::exists(folder / kMetaUnreadableFile));
  // Asking again must not list the record twice or lose it, now that the file kept aside exists.
  EXPECT_EQ(index.unreadable().size(), 1u);

  (void)write_meta(folder, dictation("1000-00000001", 1000, RecordingState::kPending));
  // The repair has two parts here: a readable meta.json and no file left aside.
  fs::remove(folder / kMetaUnreadableFile);
  EXPECT_EQ(index.list().size(), 1u);
  EXPECT_TRUE(index.unreadable().empty());
}

// Random runs of the changes the program and the user make, each scan held against a full read
// of the folder; a missed change shows as a difference at once.
TEST_F(RecordingIndexTest, ScansAgreeWithAFullReadThroughRandomChanges) {
  // The fixed seed makes each run take the same steps, so the step number in a failure message is
  // enough to find it again.
  std::mt19937 random(56);
  RecordingIndex index(recordings_);
  std::vector<std::string> ids;
  for (int step = 0; step < 300; ++step) {
    // Without recordings the only possible action is to add one. The same check on the next line
    // keeps the remainder from dividing by zero.
    const int action = ids.empty() ? 0 : static_cast<int>(random() % 6);
    const std::string id = ids.empty() ? "" : ids[random() % ids.size()];
    switch (action) {
      case 0: {
        // The step goes into the name, so no two are alike: step 7 gives "1007-0000abcd".
        const std::string fresh = std::to_string(1000 + step) + "-0000abcd";
        add(dictation(fresh, 1000 + step, RecordingState::kRecording));
        ids.push_back(fresh);
        break;
      }
      case 1: {
        if (auto meta = read_meta(recordings_ / id)) {
          meta->state = static_cast<RecordingState>(random() % 3);
          meta->next_try = random() % 1000;
          meta->failed = random() % 2 == 0;
          // A pending history is drawn for done records only. It is what brings a done record back
          // among the unfinished ones.
          meta->history_pending = meta->state == RecordingState::kDone && random() % 4 == 0;
          (void)write_meta(recordings_ / id, *meta);
        }
        break;
      }
      case 2:
        // The id stays in the list, so that later steps can rewrite the discarded recording or
        // take its marker away again.
        mark_discarded(recordings_ / id);
        break;
      case 3:
        fs::remove_all(recordings_ / id);
        std::erase(ids, id);
        break;
      case 4:
        // Brings a discarded recording back. If there is no marker, remove returns false and
        // nothing changes.
        fs::remove(recordings_ / id / "discarded");
        break;
      default:
        // Files the capture writes change nothing a scan sees.
        write_file(recordings_ / id / "seg-00000.wav", "RIFF");
        break;
    }
    // Scanning at about every third step lets several changes pile up on one recording before the
    // index looks.
    if (random() % 3 == 0) {
      ASSERT_EQ(seen(index.list()), seen_on_disk(recordings_)) << step;
      ASSERT_EQ(seen(index.list_unfinished()), seen_on_disk(recordings_, Among::kUnfinished))
          << step;
      ASSERT_EQ(seen(index.list_sendable()), seen_on_disk(recordings_, Among::kSendable)) << step;
    }
  }
  // The last steps may have gone by without a scan, so the end state is checked once more.
  EXPECT_EQ(seen(index.list()), seen_on_disk(recordings_));
}

// The clean-up's two views by a full read: the done ones that still hold audio and ended at
// latest by `latest`, oldest end first, and the meetings.
std::vector<std::string> old_on_disk(const fs::path& recordings, std::uint64_t latest) {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (const auto& r : list_recordings(recordings)) {
    // The flag counts for meetings only; a dictation is taken to hold audio whatever audio_deleted
    // says.
    const bool holds_audio = !(r.meta.kind == RecordingKind::kMeeting && r.meta.audio_deleted);
    // A record without an end is placed by its creation time instead.
    const std::uint64_t end = r.meta.ended_at.value_or(r.meta.created_at);
    if (r.meta.state == RecordingState::kDone && holds_audio && end <= latest) {
      found.emplace_back(end, r.folder.filename().string());
    }
  }
  // Pairs sort by end first and by folder name second, so records with the same end have a fixed
  // order, which the index must share.
  std::ranges::sort(found);
  std::vector<std::string> out;
  for (const auto& [end, name] : found) out.push_back(name);
  return out;
}

// Takes meetings in whatever state, including running ones and those whose audio is gone.
Seen meetings_on_disk(const fs::path& recordings) {
  std::vector<RecordingSummary> out;
  for (const auto& r : list_recordings(recordings)) {
    if (r.meta.kind == RecordingKind::kMeeting) out.push_back(summarize(r.folder, r.meta));
  }
  return seen(std::move(out));
}

// Keeps the order of the list, unlike seen, and so serves where the order is part of what is
// promised.
std::vector<std::string> names(const std::vector<RecordingSummary>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.folder.filename().string());
  return out;
}

// Passing no end is deliberate in some calls: it tests the fallback to the creation time.
Meta finished(const std::string& id, RecordingKind kind, std::uint64_t created,
              std::optional<std::uint64_t> ended) {
  Meta m = dictation(id, created, RecordingState::kDone);
  m.kind = kind;
  m.ended_at = ended;
  return m;
}

// The clean-up asks only for the done recordings old enough to go: each change of a record
// must move it into that list, out of it or to its new place, and a fresh index (the next
// start) must find the same.
TEST_F(RecordingIndexTest, TheOldDoneRecordingsAreFoundByTheirEndThroughEveryChange) {
  // The ends are 5000 for a, 3000 for b through its creation time, and 4000 for d. c and f are not
  // done and e has lost its audio, so none of these three may appear among the old ones.
  const auto a = add(finished("a", RecordingKind::kDictation, 4000, 5000));
  const auto b = add(finished("b", RecordingKind::kDictation, 3000, std::nullopt));
  const auto c = add(dictation("c", 1000, RecordingState::kPending));
  const auto d = add(finished("d", RecordingKind::kMeeting, 3500, 4000));
  Meta gone_audio = finished("e", RecordingKind::kMeeting, 1000, 2000);
  gone_audio.audio_deleted = true;
  add(gone_audio);
  Meta live = dictation("f", 6000, RecordingState::kRecording);
  live.kind = RecordingKind::kMeeting;
  add(live);
  using Names = std::vector<std::string>;
  constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();

  RecordingIndex index(recordings_);
  // The limit is inclusive: 2999 finds nothing, 3000 finds b.
  EXPECT_EQ(names(index.list_done_ended_by(2999)), Names{});
  EXPECT_EQ(names(index.list_done_ended_by(3000)), (Names{"b"}));
  EXPECT_EQ(names(index.list_done_ended_by(4999)), (Names{"b", "d"}));
  EXPECT_EQ(names(index.list_done_ended_by(kAll)), (Names{"b", "d", "a"}));
  EXPECT_EQ(seen(index.list_meetings()), meetings_on_disk(recordings_));
  // Meetings come newest first by creation: f at 6000, d at 3500, e at 1000. Their state and audio
  // do not matter.
  EXPECT_EQ(names(index.list_meetings()), (Names{"f", "d", "e"}));

  // Sent again: no longer done, so not cleaned however old.
  auto resent = *read_meta(a);
  resent.state = RecordingState::kPending;
  ASSERT_TRUE(write_meta(a, resent));
  // Finished late, with an end before the others'.
  auto late = *read_meta(c);
  late.state = RecordingState::kDone;
  late.ended_at = 1500;
  ASSERT_TRUE(write_meta(c, late));
  // The meeting's audio went.
  auto emptied = *read_meta(d);
  emptied.audio_deleted = true;
  ASSERT_TRUE(write_meta(d, emptied));
  // Deleted by the user.
  fs::remove_all(b);
  // a is pending again, b is gone and d has no audio, which leaves c, now with the end 1500. The
  // limit 1499 below just misses it.
  EXPECT_EQ(names(index.list_done_ended_by(kAll)), (Names{"c"}));
  EXPECT_EQ(names(index.list_done_ended_by(1499)), Names{});
  // d lost its audio but is still a meeting and keeps its place.
  EXPECT_EQ(names(index.list_meetings()), (Names{"f", "d", "e"}));

  // A new end moves it, and a record that cannot be read takes it out.
  late.ended_at = 7000;
  ASSERT_TRUE(write_meta(c, late));
  // With the new end 7000 the old position at 1500 must be gone; an entry left behind there would
  // be found by this limit.
  EXPECT_EQ(names(index.list_done_ended_by(6999)), Names{});
  EXPECT_EQ(names(index.list_done_ended_by(7000)), (Names{"c"}));
  add(finished("g", RecordingKind::kDictation, 100, 200));
  write_file(a / "meta.json", "{\"state\": 3}");
  // g ends at 200 and so goes before c, although it was added last.
  EXPECT_EQ(names(index.list_done_ended_by(kAll)), (Names{"g", "c"}));

  // A second index on the same folder starts without what the first one learned, so equal lists
  // show that the result depends on the disk and not on the path of changes.
  RecordingIndex restarted(recordings_);
  EXPECT_EQ(names(restarted.list_done_ended_by(kAll)), (Names{"g", "c"}));
  EXPECT_EQ(names(restarted.list_meetings()), (Names{"f", "d", "e"}));
}

// Random changes of state, kind, end and audio, with restarts between them: the clean-up's
// lists always agree with a full read of the folder.
TEST_F(RecordingIndexTest, TheCleanUpsListsAgreeWithAFullReadThroughChangesAndRestarts) {
  std::mt19937 random(4109);
  // Held in an optional so that a restart can destroy the index and build a new one in the same
  // place.
  std::optional<RecordingIndex> index(std::in_place, recordings_);
  std::vector<std::string> ids;
  for (int step = 0; step < 300; ++step) {
    const int action = ids.empty() ? 0 : static_cast<int>(random() % 5);
    const std::string id = ids.empty() ? "" : ids[random() % ids.size()];
    switch (action) {
      case 0: {
        const std::string fresh = std::to_string(1000 + step) + "-0000abcd";
        add(dictation(fresh, 1000 + step, RecordingState::kRecording));
        ids.push_back(fresh);
        break;
      }
      case 1: {
        if (auto meta = read_meta(recordings_ / id)) {
          meta->state = static_cast<RecordingState>(random() % 3);
          // The kind changes too, so a record can enter or leave the meetings, and the rule about
          // deleted audio can begin or cease to apply to it.
          meta->kind = random() % 2 == 0 ? RecordingKind::kMeeting : RecordingKind::kDictation;
          if (random() % 4 == 0) {
            meta->ended_at.reset();
          } else {
            // Ends fall between 900 and 1499, around the creation times from 1000 to 1299, so
            // records with an end mix with those placed by their creation.
            meta->ended_at = 900 + random() % 600;
          }
          meta->audio_deleted = random() % 3 == 0;
          (void)write_meta(recordings_ / id, *meta);
        }
        break;
      }
      case 2:
        fs::remove_all(recordings_ / id);
        std::erase(ids, id);
        break;
      case 3:
        mark_discarded(recordings_ / id);
        break;
      default:
        // Destroys the old index before the new one is built, so nothing it held in memory can
        // help the next scan.
        index.emplace(recordings_);
        break;
    }
    if (random() % 3 == 0) {
      // Limits from 900 to 1599 reach from almost no record to all of them.
      const std::uint64_t latest = 900 + random() % 700;
      // Compared in order, because the oldest end has to come first; the two checks below ignore
      // the order.
      ASSERT_EQ(names(index->list_done_ended_by(latest)), old_on_disk(recordings_, latest)) << step;
      ASSERT_EQ(seen(index->list_meetings()), meetings_on_disk(recordings_)) << step;
      ASSERT_EQ(seen(index->list()), seen_on_disk(recordings_)) << step;
    }
  }
}

}  // namespace
}  // namespace wendrova::audio
