/*
 * Checks how recordings are kept on disk: finding a folder by id, writing and parsing `meta.json`,
 * listing, loading a calendar event, deleting audio, free space and date text. Most tests plant
 * files in a temporary folder through `make_recording`, call the audio code on them and then look
 * at both the return value and what is left on disk. Failures of the platform are injected through
 * the headless backend held in `hl_`. The two halves of the metadata format are tied together,
 * since text from `meta_json_text` is fed back to `parse_meta` and the strict reader cases show
 * what the writer must avoid.
 */
#include "audio/recordings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "audio/protocol_record.h"
#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::audio {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// GoogleTest builds a new fixture object for each test, so folders planted by one test don't leak
// into the next. Members are initialised in the order they are declared: `recordings_` is computed
// from `tmp_.path()`, so `tmp_` has to stay above it.
class RecordingsTest : public ::testing::Test {
 protected:
  // Installed while the fixture is built, before a test body runs, and kept as a reference so that
  // a test can set faults and values on the same backend.
  platform::headless::HeadlessBackend& hl_ = platform::headless::install();
  TempDir tmp_;
  std::filesystem::path recordings_ = recordings_dir(tmp_.path());

  // Writes `meta_text` as it stands, without parsing it, so that a test can plant broken or
  // partial metadata. Missing parents are created too, which matters because the fixture computes
  // the path of `recordings_` but doesn't create it.
  std::filesystem::path make_recording(const std::string& id, const std::string& meta_text) {
    auto folder = recordings_ / id;
    std::filesystem::create_directories(folder);
    write_file(folder / "meta.json", meta_text);
    return folder;
  }
};

// Fills the optional parts so that their keys show up in the output, but leaves `context.material`
// and `original` empty to cover explicit nulls next to filled fields. The exact text in
// `FullMetaIsWrittenInTheFixedOrder` depends on these values, so both change together.
Meta full_meta() {
  Meta m;
  m.id = "1700000000000-0badcafe";
  m.kind = RecordingKind::kMeeting;
  m.state = RecordingState::kDone;
  m.created_at = 1700000000000;
  m.ended_at = 1700000060000;
  m.language = "de";
  m.smooth = true;
  m.words = {"Wendrova", "Ölpreis"};
  m.domains = {"Recht"};
  m.context = ContextFile{"Betreff", std::nullopt, true, "locker"};
  m.node = "https://ch.example";
  m.text = "Hallo \"Welt\"\n";
  m.original = std::nullopt;
  m.transcribed = 3;
  m.lines = {Line{"A", 1.0, 2.5, "Guten Tag"}};
  m.last_speakers = {{"A", "Anna"}};
  m.speakers = 2;
  m.me = "A";
  Summary s;
  s.title = "Runde";
  s.summary = "Kurz";
  s.decisions = {"Ja"};
  s.names = {NameHint{"A", "Anna", 0.75}};
  s.template_name = "standard";
  s.sections = {Section{"Punkte", {"eins"}}};
  m.summary = s;
  m.template_name = "standard";
  m.attempts = 1;
  m.next_try = 42;
  m.error = "Zeitüberschreitung";
  m.failed = false;
  m.audio_deleted = true;
  m.event = Event{"Termin", {Attendee{"Anna", "anna@example.org"}}};
  return m;
}

TEST_F(RecordingsTest, RecordingDirTakesOnlyPlainIdsInsideTheFolder) {
  std::filesystem::create_directories(recordings_ / "1700000000000-0badcafe");
  std::filesystem::create_directories(recordings_ / "Ab-9");
  std::filesystem::create_directories(tmp_.path() / "outside");
  // A file with a well-formed name: the lookup must check that the entry is a directory, not just
  // that it exists.
  write_file(recordings_ / "plainfile", "x");

  EXPECT_EQ(recording_dir(recordings_, "1700000000000-0badcafe").value(),
            recordings_ / "1700000000000-0badcafe");
  EXPECT_EQ(recording_dir(recordings_, "Ab-9").value(), recordings_ / "Ab-9");

  // Separators, dots, spaces and non-ASCII letters are refused along with names that are well
  // formed but have no folder. The id with the embedded zero byte needs its explicit length of 6;
  // without it the string would end at `Ab-9`, which exists, and the lookup would succeed. The ids
  // of 300 and 5000 characters exceed the usual 255-byte limit for a file name, so an error from
  // the file system must also end as a plain refusal.
  for (const std::string& id : std::vector<std::string>{
           "", ".", "..", "../outside", "..\\outside", "a/b", "/tmp", "a b", "Ab-9.", "Äb-9",
           std::string("Ab-9\0x", 6), "plainfile", "missing-00000000", std::string(300, 'a'),
           std::string(5000, '-')}) {
    SCOPED_TRACE(id);
    auto dir = recording_dir(recordings_, id);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error(), "Gibt es nicht.");
  }
  // Nothing is created by asking.
  EXPECT_FALSE(std::filesystem::exists(recordings_ / "missing-00000000"));
}

TEST_F(RecordingsTest, FreshMetaIsWrittenWithNullsAndWithoutOptionalKeys) {
  // Two kinds of absence are fixed here. Keys such as `endedAt` and `summary` are written as null,
  // while `domains`, `context`, `node`, `template` and `event` are left out altogether. The text
  // ends at the closing brace without a newline.
  EXPECT_EQ(meta_json_text(Meta{}),
            "{\n"
            "  \"id\": \"\",\n"
            "  \"kind\": null,\n"
            "  \"state\": null,\n"
            "  \"createdAt\": 0,\n"
            "  \"endedAt\": null,\n"
            "  \"language\": \"\",\n"
            "  \"smooth\": false,\n"
            "  \"words\": [],\n"
            "  \"text\": null,\n"
            "  \"original\": null,\n"
            "  \"transcribed\": 0,\n"
            "  \"lines\": [],\n"
            "  \"lastSpeakers\": [],\n"
            "  \"speakers\": 0,\n"
            "  \"me\": null,\n"
            "  \"summary\": null,\n"
            "  \"attempts\": 0,\n"
            "  \"nextTry\": 0,\n"
            "  \"error\": null,\n"
            "  \"failed\": false,\n"
            "  \"audioDeleted\": false\n"
            "}");
}

TEST_F(RecordingsTest, FullMetaIsWrittenInTheFixedOrder) {
  // Compared as one string, so key order, the two-space indent and the `.0` on whole doubles all
  // count. Umlauts stay as UTF-8 instead of becoming escapes, each `lastSpeakers` entry is a
  // two-element array, and empty lists inside the summary are written as `[]` rather than dropped.
  EXPECT_EQ(meta_json_text(full_meta()),
            R"({
  "id": "1700000000000-0badcafe",
  "kind": "meeting",
  "state": "done",
  "createdAt": 1700000000000,
  "endedAt": 1700000060000,
  "language": "de",
  "smooth": true,
  "words": [
    "Wendrova",
    "Ölpreis"
  ],
  "domains": [
    "Recht"
  ],
  "context": {
    "field": "Betreff",
    "material": null,
    "formulate": true,
    "tone": "locker"
  },
  "node": "https://ch.example",
  "text": "Hallo \"Welt\"\n",
  "original": null,
  "transcribed": 3,
  "lines": [
    {
      "speaker": "A",
      "start": 1.0,
      "end": 2.5,
      "text": "Guten Tag"
    }
  ],
  "lastSpeakers": [
    [
      "A",
      "Anna"
    ]
  ],
  "speakers": 2,
  "me": "A",
  "summary": {
    "title": "Runde",
    "summary": "Kurz",
    "decisions": [
      "Ja"
    ],
    "todos": [],
    "questions": [],
    "names": [
      {
        "speaker": "A",
        "name": "Anna",
        "confidence": 0.75
      }
    ],
    "template": "standard",
    "sections": [
      {
        "title": "Punkte",
        "items": [
          "eins"
        ]
      }
    ]
  },
  "template": "standard",
  "attempts": 1,
  "nextTry": 42,
  "error": "Zeitüberschreitung",
  "failed": false,
  "audioDeleted": true,
  "event": {
    "title": "Termin",
    "attendees": [
      {
        "name": "Anna",
        "email": "anna@example.org"
      }
    ]
  }
})");
}

TEST_F(RecordingsTest, NumbersAndStringsTakeTheirExactForms) {
  struct Case {
    double value;
    std::string text;
  };
  // The cases sit on both sides of the switch to exponent form: 1e-5 is still written as `0.00001`
  // but 1e-6 as `1e-6`, and 1e15 is written out in full but 1e16 as `1e16`. Whole values in plain
  // form keep `.0`.
  for (const auto& c :
       {Case{1.0, "1.0"}, Case{2.5, "2.5"}, Case{0.0, "0.0"}, Case{-0.0, "-0.0"}, Case{0.1, "0.1"},
        Case{0.0001, "0.0001"}, Case{1e-7, "1e-7"}, Case{1.5e-7, "1.5e-7"},
        Case{123.456, "123.456"}, Case{1e15, "1000000000000000.0"}, Case{1e16, "1e16"},
        Case{1e-5, "0.00001"}, Case{1e-6, "1e-6"}, Case{1e21, "1e21"}, Case{1.25e22, "1.25e22"},
        Case{-3.0, "-3.0"}, Case{1234567.0, "1234567.0"}}) {
    SCOPED_TRACE(c.text);
    Meta m;
    m.lines = {Line{"s", c.value, 0.0, ""}};
    const std::string text = meta_json_text(m);
    // The trailing comma and newline are part of the search so that a longer number can't match by
    // its beginning, as `1.05` would for `1.0`.
    EXPECT_NE(text.find("\"start\": " + c.text + ",\n"), std::string::npos) << text;
    auto back = parse_meta(text);
    ASSERT_TRUE(back.has_value());
    // Negative zero compares equal to zero here, so its sign is checked by the text search above
    // and not by this line.
    EXPECT_EQ(back->lines[0].start, c.value);
  }

  Meta m;
  m.text = "a\"b\\c\n\t\r\b\f\x01\x1f\x7f ü";
  EXPECT_NE(meta_json_text(m).find(R"("text": "a\"b\\c\n\t\r\b\f\u0001\u001f)"
                                   "\x7f"
                                   R"( ü")"),
            std::string::npos);
}

TEST_F(RecordingsTest, NonFiniteNumbersNeverMakeMetaUnreadable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Meta m;
  m.id = "1-aaaaaaaa";
  // JSON has no form for NaN or infinity, and a null in `start` is refused by the reader, so one
  // bad number would make the whole recording unreadable. The writer therefore has to put a real
  // number there, and it reads back as 0.0.
  m.lines = {Line{"A", nan, inf, "x"}};
  Summary s;
  s.names = {NameHint{"A", "Anna", -inf}};
  m.summary = s;
  const auto folder = recordings_ / "1-aaaaaaaa";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(write_meta(folder, m).has_value());
  auto back = read_meta(folder);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->lines[0].start, 0.0);
  EXPECT_EQ(back->lines[0].end, 0.0);
  EXPECT_EQ(back->summary->names[0].confidence, 0.0);

  // Readers of replies refuse them.
  base::Json line = {{"speaker", "A"}, {"start", nan}, {"end", 1.0}, {"text", ""}};
  // The value is built in memory, where a double can hold NaN although JSON text can't, so the
  // reader has to test for finite numbers itself.
  EXPECT_FALSE(read_line(line).has_value());
  base::Json summary = {{"names", {{{"confidence", inf}}}}};
  EXPECT_FALSE(audio::read_summary(summary).has_value());
}

TEST_F(RecordingsTest, MetaRoundTripsThroughItsFile) {
  const auto folder = recordings_ / "1700000000000-0badcafe";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(write_meta(folder, full_meta()).has_value());
  // The new content goes to `meta.json.tmp` first and is then renamed over `meta.json`, so after
  // success no temporary file may remain.
  EXPECT_FALSE(std::filesystem::exists(folder / "meta.json.tmp"));
  auto back = read_meta(folder);
  ASSERT_TRUE(back.has_value());
  // Both sides are compared as text, which covers every field the writer puts out without needing
  // an equality operator on `Meta`.
  EXPECT_EQ(meta_json_text(*back), meta_json_text(full_meta()));
}

TEST_F(RecordingsTest, ReaderTakesDefaultsNullsAndSkipsUnknownKeys) {
  auto empty = parse_meta(" {} \n");
  // An empty object, even with white space around it, is valid and equals a default `Meta`, so a
  // key missing at the top level isn't an error.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(meta_json_text(*empty), meta_json_text(Meta{}));

  auto nulls = parse_meta(
      R"({"kind": null, "state": null, "context": null, "node": null, "template": null,
          "event": null, "summary": null, "endedAt": null, "futureKey": {"x": [1, 2]}})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->kind || nulls->state || nulls->context || nulls->node || nulls->event);
  const std::string text = meta_json_text(*nulls);
  EXPECT_NE(text.find("\"kind\": null"), std::string::npos);
  EXPECT_EQ(text.find("futureKey"), std::string::npos);

  // Absent keys inside nested objects take defaults as well, unknown ones are skipped there too,
  // and whole numbers are accepted for doubles. The `createdAt` value is 2^64 - 1, the largest a
  // 64-bit unsigned field holds; reading it through a double or a signed type would change it.
  auto sparse = parse_meta(
      R"({"kind": "dictation", "state": "recording", "context": {"field": "Mail"},
          "summary": {}, "lines": [{"speaker": "A", "start": 1, "end": 2, "text": "t", "x": 0}],
          "createdAt": 18446744073709551615})");
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->kind, RecordingKind::kDictation);
  EXPECT_EQ(sparse->state, RecordingState::kRecording);
  EXPECT_EQ(sparse->context->field, "Mail");
  EXPECT_FALSE(sparse->context->material.has_value());
  EXPECT_FALSE(sparse->context->formulate);
  EXPECT_TRUE(sparse->summary->names.empty());
  EXPECT_EQ(sparse->lines[0].start, 1.0);
  EXPECT_EQ(sparse->created_at, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(RecordingsTest, ReaderRefusesWhatTheWriterWouldNeverWrite) {
  // Each entry breaks one rule: enum names match by case, keys may not repeat at any tested depth,
  // a required key or a list may not be missing or null, and types aren't converted.
  // 18446744073709551616 is 2^64 and 4294967296 is 2^32, each one past its field's range, so they
  // must fail rather than wrap to 0. Text after the object, a top-level array, empty input and a
  // byte that isn't UTF-8 fail as well.
  for (const char* text : {
           R"({"kind": "Meeting"})",
           R"({"state": "interrupted"})",
           R"({"id": "a", "id": "b"})",
           R"({"summary": {"title": "a", "title": "b"}})",
           R"({"context": {}})",
           R"({"context": {"field": "x", "tone": 3}})",
           R"({"lines": [{"speaker": "x"}]})",
           R"({"lines": [{"speaker": "x", "start": null, "end": 1, "text": ""}]})",
           R"({"lines": null})",
           R"({"createdAt": -1})",
           R"({"createdAt": 1.5})",
           R"({"createdAt": 18446744073709551616})",
           R"({"attempts": 4294967296})",
           R"({"speakers": "2"})",
           R"({"smooth": null})",
           R"({"words": [1]})",
           R"({"text": 5})",
           R"({"lastSpeakers": [["a"]]})",
           R"({"lastSpeakers": [["a", 1]]})",
           R"({"lastSpeakers": [["a", "b", "c"]]})",
           R"({"event": {"title": "x"}})",
           R"({"event": {"title": "x", "attendees": [{"name": "a"}]}})",
           R"({"summary": {"names": [{"confidence": null}]}})",
           R"({} x)",
           R"([])",
           "",
           "{\"id\": \"\xff\"}",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_meta(text).has_value());
  }
}

TEST_F(RecordingsTest, WriteMetaLeavesTheOldFileWhenTheRenameFails) {
  const auto folder = make_recording("1-aaaaaaaa", R"({"id": "1-aaaaaaaa"})");
  // The fault hits the last step, when the new content is already in the temporary file. `EACCES`
  // is 13 on Linux, which is the number expected in the message.
  hl_.files_.fail(platform::headless::HeadlessFiles::Op::kRename, "meta.json.tmp", EACCES);
  Meta m;
  m.id = "changed";
  auto failed = write_meta(folder, m);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("(os error 13)"), std::string::npos);
  EXPECT_EQ(read_file(folder / "meta.json"), R"({"id": "1-aaaaaaaa"})");

  // Succeeds without resetting the backend, so the injected fault covers a single rename, and the
  // earlier failure doesn't block a later write.
  ASSERT_TRUE(write_meta(folder, m).has_value());
  EXPECT_EQ(read_meta(folder)->id, "changed");

  // The folder is not created for the caller.
  EXPECT_FALSE(write_meta(recordings_ / "missing", m).has_value());
  EXPECT_FALSE(std::filesystem::exists(recordings_ / "missing"));
}

TEST_F(RecordingsTest, ListingIsNewestFirstWithoutDiscardedOrUnreadable) {
  // Folder names are numbered apart from their times, and only `createdAt` decides the order.
  // `4-broken`, `5-thrown` and `6-dir` have the newest times, so they would come first if they
  // weren't filtered out.
  make_recording("1-old", R"({"id": "1-old", "createdAt": 100})");
  make_recording("3-new", R"({"id": "3-new", "createdAt": 300})");
  make_recording("2-tie-a", R"({"id": "2-tie-a", "createdAt": 200})");
  make_recording("2-tie-b", R"({"id": "2-tie-b", "createdAt": 200})");
  make_recording("4-broken", R"({"kind": "Meeting", "createdAt": 400})");
  const auto thrown = make_recording("5-thrown", R"({"id": "5-thrown", "createdAt": 500})");
  mark_discarded(thrown);
  const auto marker_dir = make_recording("6-dir", R"({"id": "6-dir", "createdAt": 600})");
  // The marker counts by its presence, whatever its type: a directory called `discarded` hides a
  // recording just as the empty file from `mark_discarded` does.
  std::filesystem::create_directories(marker_dir / "discarded");
  std::filesystem::create_directories(recordings_ / "7-empty");
  write_file(recordings_ / "stray.json", "{}");

  EXPECT_TRUE(is_discarded(thrown));
  EXPECT_TRUE(is_discarded(marker_dir));
  EXPECT_EQ(read_file(thrown / "discarded"), "");

  // Equal times keep the order of the folder listing.
  std::vector<std::string> tie_order;
  // Directory order depends on the file system, so the test reads it instead of assuming `a`
  // before `b`. For the comparison below to hold, the listing must sort stably, leaving entries
  // with equal `createdAt` as they were found.
  FolderListing listing(recordings_);
  while (auto entry = walk_next(listing)) {
    const auto name = entry->filename().string();
    if (name.starts_with("2-")) tie_order.push_back(name);
  }

  std::vector<std::string> ids;
  for (const auto& r : list_recordings(recordings_)) {
    EXPECT_EQ(r.folder.filename().string(), r.meta.id);
    ids.push_back(r.meta.id);
  }
  ASSERT_EQ(tie_order.size(), 2u);
  EXPECT_EQ(ids, (std::vector<std::string>{"3-new", tie_order[0], tie_order[1], "1-old"}));
  EXPECT_TRUE(list_recordings(recordings_ / "missing").empty());
}

// `load_event` fills `m.event` in memory from `event.json`. Three cases leave it alone: a
// recording that isn't a meeting, one that already has an event, and a file that can't be read as
// a complete event.
TEST_F(RecordingsTest, LoadEventReadsOnlyForMeetingsWithoutOne) {
  const std::string event = R"({"title": "Runde", "attendees": [{"name": "A", "email": "a@b"}]})";
  const auto meeting = make_recording("1-m", "{}");
  write_file(meeting / "event.json", event);

  Meta m;
  m.kind = RecordingKind::kMeeting;
  load_event(meeting, m);
  ASSERT_TRUE(m.event.has_value());
  EXPECT_EQ(m.event->title, "Runde");
  EXPECT_EQ(m.event->attendees[0].email, "a@b");
  EXPECT_EQ(read_file(meeting / "meta.json"), "{}");  // nothing written back

  Meta dictation;
  dictation.kind = RecordingKind::kDictation;
  load_event(meeting, dictation);
  EXPECT_FALSE(dictation.event.has_value());

  Meta has_one;
  has_one.kind = RecordingKind::kMeeting;
  has_one.event = Event{"Alt", {}};
  load_event(meeting, has_one);
  EXPECT_EQ(has_one.event->title, "Alt");

  // Without `attendees` the file is refused as a whole, so no event with just a title appears.
  write_file(meeting / "event.json", R"({"title": "Runde"})");
  Meta incomplete;
  incomplete.kind = RecordingKind::kMeeting;
  load_event(meeting, incomplete);
  EXPECT_FALSE(incomplete.event.has_value());
}

TEST_F(RecordingsTest, DeletingAudioKeepsEverythingElse) {
  const auto folder = make_recording("1-a", "{}");
  // The first four names are the audio data to be removed. `Segments.txt` differs from
  // `segments.txt` in case alone and must survive, which needs a file system that keeps the two
  // apart.
  for (const char* name : {"seg-00000.wav", "seg-00001.part.wav", "segments.txt", "levels.bin",
                           "event.json", "names.json", "share.json", "discarded", "Segments.txt"}) {
    write_file(folder / name, "x");
  }
  std::filesystem::create_directories(folder / "sub");
  write_file(folder / "sub" / "seg-00002.wav", "x");
  delete_recording_audio(folder);

  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    left.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before comparing. The sort
  // goes by byte value, which puts the capital `S` first.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"Segments.txt", "discarded", "event.json", "meta.json",
                                            "names.json", "share.json", "sub"}));
  EXPECT_TRUE(std::filesystem::exists(folder / "sub" / "seg-00002.wav"));
  delete_recording_audio(folder / "missing");  // a folder that cannot be listed is no error
}

TEST_F(RecordingsTest, FreeSpaceComesFromThePlatform) {
  hl_.files_.set_free_space(123456);
  EXPECT_EQ(free_disk_space(tmp_.path()), 123456u);
  hl_.files_.fail(platform::headless::HeadlessFiles::Op::kFreeSpace, "", EIO);
  // Failure gives an empty optional rather than 0, so a caller can tell an unknown amount from a
  // full disk.
  EXPECT_EQ(free_disk_space(tmp_.path()), std::nullopt);
}

TEST(FormatDate, GivesDayMonthYearInUtc) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  };
  // A day has 86,400,000 ms, so 86,399,999 is still the first day and one more millisecond starts
  // the second. The cases around 29 February 2000 cover a century year that is a leap year, and
  // the last one shows the year growing to five digits.
  for (const auto& c :
       {Case{0, "01.01.1970"}, Case{86'399'999, "01.01.1970"}, Case{86'400'000, "02.01.1970"},
        Case{951'782'400'000, "29.02.2000"}, Case{951'868'799'999, "29.02.2000"},
        Case{951'868'800'000, "01.03.2000"}, Case{1'700'000'000'000, "14.11.2023"},
        Case{253'402'300'799'999, "31.12.9999"}, Case{253'402'300'800'000, "01.01.10000"}}) {
    EXPECT_EQ(format_date(c.ms), c.text) << c.ms;
  }
  // The largest time still gives a date rather than garbage.
  EXPECT_FALSE(format_date(std::numeric_limits<std::uint64_t>::max()).empty());
}

}  // namespace
}  // namespace wendrova::audio
