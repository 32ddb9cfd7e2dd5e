/*
 * Builds recordings folders by hand, runs cleanup_recordings on them and compares what is left on
 * disk. One run removes discarded recordings and leftover temporary files, closes open parts into
 * segments, lists segments that segments.txt lacks, and turns interrupted recordings into pending
 * ones; it returns how many of those it found. The tests then often run it again, to show that
 * nothing is left to do or that a failed step is made up for. A manual clock fixes the end time,
 * and the headless backend supplies the file errors.
 */
#include "audio/recordings_cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "audio/recordings.h"
#include "audio/segments.h"
#include "base/clock.h"
#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::audio {
namespace {

using platform::headless::HeadlessFiles;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The manual clock stands at this value during the clean-up, so it must come out unchanged as
// endedAt in the expected meta.json.
constexpr std::uint64_t kStart = 1'750'000'000'000;

// Directory iteration has no fixed order, so the names are sorted before they are compared. The
// order is by byte: "seg-+7" comes before "seg-.wav", and that before "seg-00000".
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// A segment file of n samples with its header.
std::string wav_of(std::uint64_t n) { return audio::wav_header(n) + std::string(2 * n, '\x05'); }

// The clock is a member, so TearDown must take it out of the global slot before the fixture is
// destroyed; otherwise the default clock would point at a dead object.
class RecordingsCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override { base::set_default_clock(&clock_); }
  void TearDown() override { base::set_default_clock(nullptr); }

  // The meta text is written raw rather than through write_meta, so that tests can store broken
  // JSON, unknown keys and missing fields.
  std::filesystem::path add(const std::string& id, const std::string& meta) {
    auto folder = recordings_ / id;
    std::filesystem::create_directories(folder);
    write_file(folder / "meta.json", meta);
    return folder;
  }

  platform::headless::HeadlessBackend& hl_ = platform::headless::install();
  base::ManualClock clock_{kStart};
  TempDir tmp_;
  // Must stay below tmp_, because members are initialised in the order of their declaration and
  // this one uses its path. The folder itself is not created here.
  std::filesystem::path recordings_ = tmp_.path() / "recordings";
};

TEST_F(RecordingsCleanupTest, LeavesOnlyCompleteListedSegmentsAndPendingRecordings) {
  const auto a = add("1-aaaaaaaa", R"({"id": "1-aaaaaaaa", "kind": "dictation",
      "state": "recording", "createdAt": 100, "attempts": 2, "error": "Netz weg",
      "nextTry": 99, "language": "de", "unknownKey": true})");
  // A line holds the segment's number and its length in seconds: 16000 samples give 1.000.
  write_file(a / "segments.txt", "0 1.000\n");
  write_file(a / "seg-00000.wav", wav_of(16000));
  write_file(a / "seg-00002.wav", wav_of(48000));              // 96,044 bytes, not listed
  write_file(a / "seg-00003.part.wav", audio::wav_header(0));  // the header alone
  // The header still says 0 samples. The 32000 bytes after it are 16000 samples of two bytes, so
  // closing the part must write a new header for 16000 and list the length 1.000.
  write_file(a / "seg-00004.part.wav", audio::wav_header(0) + std::string(32000, '\x07'));
  write_file(a / "seg-00005.wav", "short");  // shorter than a header, not listed
  // "+7" is read as the number 7, so the file is listed under 7 with 1600 / 16000 = 0.100 s and
  // keeps its name.
  write_file(a / "seg-+7.wav", wav_of(1600));
  // A number that is no number, missing or too large, or another file ending: such files are
  // neither listed nor deleted.
  for (const char* odd : {"seg-abc.wav", "seg-.wav", "seg-99999999999.wav", "seg-00006.txt"}) {
    write_file(a / odd, "odd");
  }
  // A part whose number is not spelled the writer's way cannot be closed under its name.
  write_file(a / "seg-+7.part.wav", wav_of(100));
  // This file and the decoded one below are leftovers of unfinished work and are deleted. The
  // decoded one ends in .wav too but must not be listed as a segment.
  write_file(a / "x.m4a.tmp", "tmp");
  write_file(a / "seg-00001.decoded.wav", wav_of(10));
  // The byte 0xff cannot occur in UTF-8. A name that is not text is left alone, although its
  // ending matches the temporary files.
  write_file(a / std::string("seg-\xff.m4a.tmp"), "not text");

  const auto b = add("2-bbbbbbbb", R"({"id": "2-bbbbbbbb", "state": "recording",
      "createdAt": 200})");
  const std::string pending = R"({"id":"3-cccccccc","state":"pending","createdAt":300})";
  const auto c = add("3-cccccccc", pending);
  const std::string done = R"({"id":"4-dddddddd","state":"done","createdAt":400})";
  const auto d = add("4-dddddddd", done);
  write_file(d / "seg-00000.part.wav", audio::wav_header(0) + "ab");  // repaired here too

  // The marker alone decides: this folder goes although its meta.json cannot be parsed, and its
  // open part goes with it.
  const auto thrown = add("5-eeeeeeee", R"({"state": "recording", broken)");
  audio::mark_discarded(thrown);
  write_file(thrown / "seg-00000.part.wav", wav_of(100));
  const auto thrown_dir = add("6-ffffffff", R"({"state": "recording"})");
  // Here the marker is a directory with content. It counts as well, and the removal has to be
  // recursive.
  std::filesystem::create_directories(thrown_dir / "discarded" / "inner");
  // State names are case-sensitive, so "Recording" makes the record unreadable rather than
  // interrupted.
  const auto unreadable = add("7-gggggggg", R"({"state": "Recording"})");
  write_file(unreadable / "seg-00000.part.wav", wav_of(100));
  write_file(recordings_ / "stray-file", "x");

  // Counts 1-aaaaaaaa and 2-bbbbbbbb. The discarded 6-ffffffff also says "recording" but is not
  // counted, and neither is the unreadable one.
  EXPECT_EQ(cleanup_recordings(tmp_.path()), 2u);

  EXPECT_EQ(names_in(recordings_),
            (std::vector<std::string>{"1-aaaaaaaa", "2-bbbbbbbb", "3-cccccccc", "4-dddddddd",
                                      "7-gggggggg", "stray-file"}));
  EXPECT_EQ(names_in(a),
            (std::vector<std::string>{"meta.json", "seg-+7.part.wav", "seg-+7.wav", "seg-.wav",
                                      "seg-00000.wav", "seg-00002.wav", "seg-00004.wav",
                                      "seg-00005.wav", "seg-00006.txt", "seg-99999999999.wav",
                                      "seg-abc.wav", "seg-\xff.m4a.tmp", "segments.txt"}));
  // Lines in the order of the sorted names: +7, 00002, 00004 (closed), 00005.
  EXPECT_EQ(read_file(a / "segments.txt"), "0 1.000\n7 0.100\n2 3.000\n4 1.000\n5 0.000\n");
  EXPECT_EQ(read_file(a / "seg-00004.wav"), audio::wav_header(16000) + std::string(32000, '\x07'));
  EXPECT_EQ(read_file(a / "seg-abc.wav"), "odd");

  // The whole record is rewritten: attempts, error and language survive, nextTry falls from 99 to
  // 0, the missing fields get their defaults and unknownKey is lost.
  EXPECT_EQ(read_file(a / "meta.json"), R"({
  "id": "1-aaaaaaaa",
  "kind": "dictation",
  "state": "pending",
  "createdAt": 100,
  "endedAt": 1750000000000,
  "language": "de",
  "smooth": false,
  "words": [],
  "text": null,
  "original": null,
  "transcribed": 0,
  "lines": [],
  "lastSpeakers": [],
  "speakers": 0,
  "me": null,
  "summary": null,
  "attempts": 2,
  "nextTry": 0,
  "error": "Netz weg",
  "failed": false,
  "audioDeleted": false
})");
  // Both interrupted recordings of one run end at the same time.
  auto b_meta = audio::read_meta(b);
  ASSERT_TRUE(b_meta.has_value());
  EXPECT_EQ(b_meta->state, audio::RecordingState::kPending);
  EXPECT_EQ(b_meta->ended_at, kStart);
  EXPECT_EQ(b_meta->next_try, 0u);
  EXPECT_EQ(names_in(b), std::vector<std::string>{"meta.json"});

  // Compared as text, so even a rewrite with equal content would show. Closing the part in
  // 4-dddddddd must not touch its meta.json.
  EXPECT_EQ(read_file(c / "meta.json"), pending);
  EXPECT_EQ(read_file(d / "meta.json"), done);
  // Two bytes are one sample, or 1 / 16000 s, which rounds to 0.000; the part is kept because it
  // holds more than the header.
  EXPECT_EQ(read_file(d / "segments.txt"), "0 0.000\n");
  EXPECT_EQ(read_file(d / "seg-00000.wav"), audio::wav_header(1) + "ab");
  // A recording whose meta.json cannot be read keeps it as it is, but its part is closed like
  // any other: nothing stays in an open part for ever.
  EXPECT_EQ(names_in(unreadable),
            (std::vector<std::string>{"meta.json", "seg-00000.wav", "segments.txt"}));
  EXPECT_EQ(read_file(unreadable / "meta.json"), R"({"state": "Recording"})");
  // 100 / 16000 = 0.00625 s, written with three decimals.
  EXPECT_EQ(read_file(unreadable / "segments.txt"), "0 0.006\n");

  // A second run finds nothing left to do.
  clock_.advance(std::chrono::seconds(5));
  // The clock has moved on by now, so a second rewrite would be visible as a later endedAt.
  const std::string a_meta = read_file(a / "meta.json");
  EXPECT_EQ(cleanup_recordings(tmp_.path()), 0u);
  EXPECT_EQ(read_file(a / "meta.json"), a_meta);
  EXPECT_EQ(read_file(a / "segments.txt"), "0 1.000\n7 0.100\n2 3.000\n4 1.000\n5 0.000\n");
}

// The second call meets the folder the first one made, so both the missing and the empty case are
// covered.
TEST_F(RecordingsCleanupTest, AnEmptyOrMissingFolderIsCreated) {
  EXPECT_EQ(cleanup_recordings(tmp_.path()), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(recordings_));
  EXPECT_EQ(cleanup_recordings(tmp_.path()), 0u);
}

TEST_F(RecordingsCleanupTest, WhatFailsNowIsTriedAgainAtTheNextStart) {
  const auto a = add("1-aaaaaaaa", R"({"id": "1-aaaaaaaa", "state": "recording"})");
  write_file(a / "seg-00000.part.wav", wav_of(16000));
  const auto thrown = add("2-bbbbbbbb", "{}");
  audio::mark_discarded(thrown);

  // Each planted error hits one call only; the second run below gets through without clearing
  // them.
  hl_.files_.fail(HeadlessFiles::Op::kOpenReadWrite, "seg-00000.part.wav", EACCES);
  hl_.files_.fail(HeadlessFiles::Op::kRename, "meta.json.tmp", EIO);
  EXPECT_EQ(cleanup_recordings(tmp_.path()), 1u);  // counted although the write failed
  // A part that cannot be opened stays under its old name with its content. Since meta.json is
  // replaced by renaming a finished temporary file, the failed rename leaves the old record whole
  // and still "recording".
  EXPECT_EQ(read_file(a / "seg-00000.part.wav"), wav_of(16000));
  EXPECT_EQ(audio::read_meta(a)->state, audio::RecordingState::kRecording);

  EXPECT_EQ(cleanup_recordings(tmp_.path()), 1u);
  EXPECT_EQ(audio::read_meta(a)->state, audio::RecordingState::kPending);
  EXPECT_EQ(read_file(a / "segments.txt"), "0 1.000\n");
  EXPECT_FALSE(std::filesystem::exists(thrown));
}

// Links lead out of the data folder: a recording folder that is a link, a link among a
// recording's files, or a whole recordings folder that is a link is left alone with what it
// points at, while the real recordings beside them are cleaned as always.
TEST_F(RecordingsCleanupTest, LinksAreSkippedAndWhatTheyPointAtStaysUntouched) {
  // Everything in here would be changed or deleted if it lay in a real recording: an interrupted
  // state, a part with only a header, a temporary file and a discarded marker.
  const auto outside = tmp_.path() / "outside";
  const std::string outside_meta = R"({"id": "9-outside", "state": "recording"})";
  write_file(outside / "meta.json", outside_meta);
  write_file(outside / "seg-00000.part.wav", audio::wav_header(0));
  write_file(outside / "x.m4a.tmp", "fremd");
  write_file(outside / "discarded", "");
  std::filesystem::create_directories(recordings_);
  std::filesystem::create_symlink(outside, recordings_ / "9-outside");

  const auto real = add("1-aaaaaaaa", R"({"id": "1-aaaaaaaa", "state": "recording"})");
  // Both links carry names the clean-up acts on, so they survive only because they are links.
  std::filesystem::create_symlink(outside / "x.m4a.tmp", real / "y.m4a.tmp");
  std::filesystem::create_symlink(outside / "seg-00000.part.wav", real / "seg-00001.part.wav");

  EXPECT_EQ(cleanup_recordings(tmp_.path()), 1u);
  EXPECT_EQ(audio::read_meta(real)->state, audio::RecordingState::kPending);
  EXPECT_TRUE(std::filesystem::is_symlink(real / "y.m4a.tmp"));
  EXPECT_TRUE(std::filesystem::is_symlink(real / "seg-00001.part.wav"));
  EXPECT_TRUE(std::filesystem::is_symlink(recordings_ / "9-outside"));
  EXPECT_EQ(names_in(outside), (std::vector<std::string>{"discarded", "meta.json",
                                                         "seg-00000.part.wav", "x.m4a.tmp"}));
  EXPECT_EQ(read_file(outside / "meta.json"), outside_meta);
  // Listing and lookup by id follow the same rule: the linked folder is neither listed nor found.
  EXPECT_EQ(audio::list_recordings(recordings_).size(), 1u);
  EXPECT_FALSE(audio::recording_dir(recordings_, "9-outside").has_value());

  // remove_all deletes a link itself and not its target, so outside is still complete for the last
  // case.
  std::filesystem::remove_all(recordings_);
  std::filesystem::create_symlink(outside, recordings_);
  EXPECT_EQ(cleanup_recordings(tmp_.path()), 0u);
  EXPECT_EQ(read_file(outside / "meta.json"), outside_meta);
  EXPECT_TRUE(audio::list_recordings(recordings_).empty());
}

}  // namespace
}  // namespace wendrova::audio
