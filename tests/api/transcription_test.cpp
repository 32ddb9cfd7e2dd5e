#include "api/transcription.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "api/protocol_request.h"
#include "dictation/send.h"
#include "meetings/meeting_parts.h"

namespace wendrova::api {
namespace {

// The recorded meetings the tests send.
using namespace wendrova::meetings;

using api::ApiErrorClass;
using dictation::SendOutcome;

// Passed to the sender as the current time in milliseconds. Being fixed, it lets retry times and
// fallback end times be compared exactly.
constexpr std::uint64_t kNow = 1'800'000'000'000;

std::string part_text(const standin::RecordedRequest& request, std::string_view name) {
  const auto* part = request.part(name);
  return part ? part->content : std::string("<none>");
}

// WAV data seconds of a request's audio.
double audio_seconds(const standin::RecordedRequest& request) {
  // Takes off the 44-byte WAV header and divides by 16'000 samples of 2 bytes per second: 48'000
  // data bytes are 1.5 s. The request must have an audio part.
  return static_cast<double>(request.part("audio")->content.size() - 44) / 32000.0;
}

class TranscriptionTest : public dictation::StandinTest {
 protected:
  std::filesystem::path recordings() const { return dir_.path() / "recordings"; }

  // The sending loop of the outbox and the file mode: steps while batches go out.
  dictation::SendResult send_all(const std::filesystem::path& folder) {
    // One call sends at most one batch, and batch_sent means there is more to do. An error or
    // another outcome ends the loop and is returned as it is.
    dictation::SendResult result;
    do {
      result = dictation::send_stored_recording(folder, service_, kNow);
    } while (result && *result == SendOutcome::batch_sent);
    return result;
  }

  api::AudioUpload short_upload() {
    // Uploads parts 0 up to but not including 1, a single part of 0.5 s. ASSERT macros need a void
    // function, so a failure is recorded with EXPECT and an empty upload is returned.
    auto upload = api::wav_upload(store_meeting(recordings(), pending_meeting("1-a"), {0.5}), 0, 1);
    EXPECT_TRUE(upload);
    return upload.value_or(api::AudioUpload{});
  }

  // Leaves node at its default, which sends the batch to the service's own server.
  MeetingBatch batch() {
    MeetingBatch b;
    b.recording_id = "1-a";
    b.lang = "de";
    return b;
  }
};

// Follows a whole meeting: 23 parts become three batches, their answers are merged into the stored
// meta, and one protocol request closes it.
TEST_F(TranscriptionTest, AMeetingOfTwentyThreePartsGoesOutInThreeBatchesThenOneProtocol) {
  service_.settings.meeting_template = "teamrunde";
  service_.settings.fixups = "Teil => Abschnitt";
  auto folder = store_meeting(recordings(), pending_meeting(), growing_parts(23));

  auto result = send_all(folder);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, SendOutcome::finished);

  const auto batches = server_.requests_to("/v1/meeting/transcribe");
  ASSERT_EQ(batches.size(), 3u);
  struct Expected {
    std::string batch;
    std::string overlap;
    double seconds;  // parts s..e-1
  };
  // Part i lasts 0.5 + 0.01 * i seconds. From the second batch on, the last part of the batch
  // before is sent again so that speakers can be matched: batch 1 repeats part 9 and reports its
  // 0.59 s, batch 2 repeats part 19 and reports 0.69 s.
  const Expected expected[] = {
      {"0", "0.00", 10 * 0.5 + 0.01 * 45},         // parts 0-9
      {"1", "0.59", 11 * 0.5 + 0.01 * (9 + 145)},  // parts 9-19
      {"2", "0.69", 4 * 0.5 + 0.01 * (19 + 63)},   // parts 19-22
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(part_text(batches[i], "batch"), expected[i].batch);
    EXPECT_EQ(part_text(batches[i], "overlapSeconds"), expected[i].overlap);
    EXPECT_NEAR(audio_seconds(batches[i]), expected[i].seconds, 1e-6) << i;
    EXPECT_EQ(part_text(batches[i], "recordingId"), "1700000000000-0000beef");
    EXPECT_EQ(part_text(batches[i], "lang"), "de");
    // The word list travels as one JSON array, so the quotes and the backslash in the second word
    // have to be escaped.
    EXPECT_EQ(part_text(batches[i], "words"), R"(["Müller","say \"hi\"\\"])");
    EXPECT_EQ(batches[i].part("audio")->filename, "audio.wav");
  }
  // The audio comes first in the form, ahead of the text fields.
  EXPECT_EQ(batches[0].parts.front().name, "audio");

  const auto summaries = server_.requests_to("/v1/meeting/summary");
  ASSERT_EQ(summaries.size(), 1u);
  // The body is compared as text, so the order of its keys counts too. The three lines share a
  // speaker and are joined under one label, and the fixup has already turned "Teil" into
  // "Abschnitt".
  EXPECT_EQ(summaries[0].body,
            R"({"lang":"de","recordingId":"1700000000000-0000beef","template":"teamrunde",)"
            R"("transcript":"Sprecher 1: Abschnitt 0 Abschnitt 1 Abschnitt 2"})");

  auto meta = audio::read_meta(folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->state, audio::RecordingState::kDone);
  // Counts parts of the meeting, not parts sent: the batches carried 10 + 11 + 4 = 25, and the two
  // repeated ones do not count twice.
  EXPECT_EQ(meta->transcribed, 23u);
  EXPECT_EQ(meta->speakers, 1u);
  ASSERT_EQ(meta->lines.size(), 3u);
  // The overlap's repeat only matched the labels; the texts were cleaned once.
  EXPECT_EQ(meta->lines[1].speaker, "Sprecher 1");
  EXPECT_EQ(meta->lines[1].text, "Abschnitt 1");
  // Batch 1 begins where part 8 ends, at 4.5 + 0.36 = 4.86 s. Its first new speech follows the
  // 0.59 s overlap, so the line starts at 5.45 s of the meeting.
  EXPECT_NEAR(meta->lines[1].start, 4.5 + 0.01 * 36 + 0.59, 1e-9);
  EXPECT_EQ(meta->template_name, "teamrunde");
  ASSERT_TRUE(meta->summary);
  EXPECT_EQ(meta->summary->title, "Protokoll 1700000000000-0000beef");
  EXPECT_EQ(meta->attempts, 0u);
}

// Nine parts are one short of a batch, so a meeting still recording sends nothing. The "ended"
// file lifts that minimum, and the same nine parts go out.
TEST_F(TranscriptionTest, ARunningMeetingWaitsForTenPartsAndTheEndedMarkerMakesItPending) {
  auto meta = pending_meeting();
  meta.state = audio::RecordingState::kRecording;
  auto folder = store_meeting(recordings(), meta, growing_parts(9));
  auto result = dictation::send_stored_recording(folder, service_, kNow);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, SendOutcome::nothing_sent);
  EXPECT_TRUE(server_.requests_to("/v1/meeting/transcribe").empty());

  struct Case {
    std::string marker;
    std::uint64_t ended_at;
  };
  // The marker holds the end time in milliseconds; a leading space, a plus sign and a line break
  // are accepted. Unreadable or empty content still ends the meeting, with the time of the call as
  // its end.
  const Case cases[] = {{" +1700000009000\n", 1'700'000'009'000}, {"ab", kNow}, {"", kNow}};
  for (const auto& c : cases) {
    // Starts each case from a fresh folder, without the progress and the marker of the case
    // before.
    std::filesystem::remove_all(folder);
    folder = store_meeting(recordings(), meta, growing_parts(9));
    std::ofstream(folder / "ended") << c.marker;
    // A single step on purpose: it sends the batch and leaves the meeting pending for its
    // protocol, while send_all would go on until it is done.
    ASSERT_TRUE(dictation::send_stored_recording(folder, service_, kNow));
    auto stored = audio::read_meta(folder);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, audio::RecordingState::kPending) << c.marker;
    EXPECT_EQ(stored->ended_at, c.ended_at) << c.marker;
    EXPECT_EQ(stored->transcribed, 9u);
  }
}

// Three runs over one folder: the first fails on the batch, the second on the protocol, and the
// third finishes from what was stored.
TEST_F(TranscriptionTest, AFailedBatchKeepsTheMeetingPendingWithItsAudioAndError) {
  auto folder = store_meeting(recordings(), pending_meeting(), growing_parts(12));
  script("/v1/meeting/transcribe", 503, "");
  auto result = send_all(folder);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Schrift-Dienst gerade nicht erreichbar.");
  auto meta = audio::read_meta(folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->state, audio::RecordingState::kPending);
  EXPECT_EQ(meta->transcribed, 0u);
  EXPECT_EQ(meta->attempts, 1u);
  // The caller gets the bare message, while the record keeps the full sentence with the promise to
  // try again.
  EXPECT_EQ(meta->error, "Schrift-Dienst gerade nicht erreichbar. Wird nachgeholt.");
  // The first failed attempt of class Retry waits 5 s.
  EXPECT_EQ(meta->next_try, kNow + 5'000);
  EXPECT_EQ(audio::read_segments(folder).size(), 12u);

  // The protocol failing leaves the transcript and asks again next time.
  script("/v1/meeting/summary", 200, R"({"title":null})");
  // Runs at the same kNow although next_try lies 5 s ahead: the step itself does not hold a
  // recording back. Parts 0-9 and 9-11 now go through, then the protocol reply with a null title
  // counts as unreadable.
  result = send_all(folder);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Keine Verbindung zum Wendrova-Server.");
  meta = audio::read_meta(folder);
  EXPECT_EQ(meta->transcribed, 12u);
  EXPECT_EQ(meta->lines.size(), 2u);
  EXPECT_FALSE(meta->summary);
  EXPECT_EQ(send_all(folder), SendOutcome::finished);
  // One failed batch plus the two of the second run. The third run sent no audio, because the
  // stored transcript was enough to ask for the protocol.
  EXPECT_EQ(server_.requests_to("/v1/meeting/transcribe").size(), 3u);
}

// Batch answers just under the reply limit grew meta.json past what it is read back with: the
// meeting then left every list and the file mode printed an empty protocol as a success.
TEST_F(TranscriptionTest, ABatchThatWouldGrowTheRecordPastItsReadLimitIsRefusedNotStored) {
  // The stored lines already hold 16'000'000 characters and can still be read back; the answer
  // below adds 900'000 more, which is too much.
  auto meta = pending_meeting();
  for (int i = 0; i < 16; ++i) {
    meta.lines.push_back({"Sprecher 1", i * 1.0, i + 1.0, std::string(1'000'000, 'a')});
  }
  auto folder = store_meeting(recordings(), meta, growing_parts(12));
  const std::string big(450'000, 'b');
  script("/v1/meeting/transcribe", 200,
         R"({"segments":[{"speaker":"A","start":0,"end":1,"text":")" + big +
             R"("},{"speaker":"A","start":1,"end":2,"text":")" + big + R"("}]})");
  auto result = send_all(folder);
  ASSERT_FALSE(result);
  // The server answered 200, so this refusal arises on the client, before the merged record
  // replaces the old one.
  EXPECT_EQ(result.error(),
            (api::SendError{ApiErrorClass::Refused, std::string(audio::kMetaTooLargeText)}));
  auto stored = audio::read_meta(folder);
  ASSERT_TRUE(stored);
  // The old lines and the part count stay as they were. Only the failure is noted, which keeps the
  // record small enough to read.
  EXPECT_EQ(stored->lines.size(), 16u);
  EXPECT_EQ(stored->transcribed, 0u);
  EXPECT_TRUE(stored->failed);
  EXPECT_EQ(stored->error,
            "Der Server nimmt diese Aufnahme nicht an: " + std::string(audio::kMetaTooLargeText) +
                " Die Aufnahme bleibt gespeichert.");
  // A refused recording is not sent again on its own.
  server_.clear_requests();
  EXPECT_EQ(send_all(folder), SendOutcome::nothing_sent);
  EXPECT_TRUE(server_.requests().empty());
}

// A full disk stopped the meeting before its part was closed, and even the end time in the
// "ended" marker could not be written. Such a meeting was marked done with no lines; it now
// waits until its part can be closed and then goes out whole.
TEST_F(TranscriptionTest, AMeetingCutOffByAFullDiskIsSentWholeOnceThereIsRoom) {
  auto meta = pending_meeting();
  meta.state = audio::RecordingState::kRecording;
  const auto folder = recordings() / meta.id;
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(audio::write_meta(folder, meta));
  // Passing true gives the name of a part that is still open. Its 24'000 samples at 16'000 per
  // second are 1.5 s of sound.
  testing::write_file(folder / audio::segment_file_name(0, true),
                      audio::write_wav(dictation::tone_samples(24000)));
  // The marker exists but is empty: the meeting is over, only its end time is missing.
  testing::write_file(folder / "ended", "");

  using platform::headless::HeadlessFiles;
  // Both names must match the files the sender writes: the open part, and the temporary file from
  // which meta.json is replaced. The first run uses these failures up, so the second succeeds
  // without any reset.
  hl_->files_.fail(HeadlessFiles::Op::kWrite, "seg-00000.part.wav", ENOSPC);
  hl_->files_.fail(HeadlessFiles::Op::kCreateTruncate, "meta.json.tmp", ENOSPC);
  auto full = send_all(folder);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, ApiErrorClass::Retry);
  EXPECT_NE(full.error().message.find("sobald wieder Platz ist"), std::string::npos);
  EXPECT_TRUE(server_.requests().empty());
  // The stored state has not moved on, so the next run finds the meeting as it was and can start
  // over from the marker.
  EXPECT_EQ(audio::read_meta(folder)->state, audio::RecordingState::kRecording);

  auto room = send_all(folder);
  ASSERT_TRUE(room) << room.error().message;
  EXPECT_EQ(*room, SendOutcome::finished);
  const auto batches = server_.requests_to("/v1/meeting/transcribe");
  ASSERT_EQ(batches.size(), 1u);
  // The full 1.5 s arrive, so nothing of the open part was lost when it was closed.
  EXPECT_NEAR(audio_seconds(batches[0]), 1.5, 1e-6);
  auto stored = audio::read_meta(folder);
  EXPECT_EQ(stored->state, audio::RecordingState::kDone);
  EXPECT_FALSE(stored->lines.empty());
  EXPECT_TRUE(stored->summary);
  // The name of the open part is gone once the part has been closed.
  EXPECT_FALSE(std::filesystem::exists(folder / audio::segment_file_name(0, true)));
}

// Cleaning leaves nothing of "(Musik)", so no line is stored and there is no transcript to ask a
// protocol for. The label still counts as a speaker, and the unknown "extra" key does not spoil
// the reply.
TEST_F(TranscriptionTest, APendingMeetingWithoutLinesIsDoneWithoutAProtocol) {
  auto folder = store_meeting(recordings(), pending_meeting(), growing_parts(2));
  script(
      "/v1/meeting/transcribe", 200,
      R"j({"segments":[{"speaker":"A","start":0,"end":1,"text":"(Musik)"}],"extra":{"a":[1]}})j");
  EXPECT_EQ(send_all(folder), SendOutcome::finished);
  EXPECT_TRUE(server_.requests_to("/v1/meeting/summary").empty());
  auto meta = audio::read_meta(folder);
  EXPECT_TRUE(meta->lines.empty());
  EXPECT_EQ(meta->speakers, 1u);
  EXPECT_EQ(meta->state, audio::RecordingState::kDone);
}

// Sends one batch per row, to the main server or to a separate node, and compares class and raw
// text. The host decides which connection text is used when a reply is unusable.
TEST_F(TranscriptionTest, RepliesAndStatusesMapToTheirFailures) {
  standin::Server node(server_.shared_state());
  ASSERT_TRUE(node.start());
  struct Case {
    std::string name;
    bool via_node;
    int status;
    std::string body;
    // A 401 is tried once more, so that row needs two answers; with one, the second try would no
    // longer meet the 401.
    std::uint64_t times;
    ApiErrorClass kind;
    std::string text;
  };
  const std::string wendrova = "Keine Verbindung zum Wendrova-Server.";
  const std::string swiss = "Keine Verbindung zum Schweizer Server.";
  // A node's 503 message gives way to the fixed text, but its 400 message is passed on with its
  // padding, unless it is blank. Unreadable replies with status 200 become Retry: a missing list,
  // a null or overflowing start (1e999 does not fit a double), a repeated key, an array of five
  // instead of four, or a second JSON value.
  const Case cases[] = {
      {"server 503 without body", false, 503, "", 1, ApiErrorClass::Retry,
       "Schrift-Dienst gerade nicht erreichbar."},
      {"server 503 with message", false, 503, R"({"message":"Wartung."})", 1, ApiErrorClass::Retry,
       "Wartung."},
      {"node 503 with message", true, 503, R"({"message":"Wartung."})", 1, ApiErrorClass::Retry,
       swiss},
      {"node 400 blank message", true, 400, R"({"message":"   "})", 1, ApiErrorClass::Refused,
       swiss},
      {"node 400 padded message", true, 400, R"({"message":" Zu lang. "})", 1,
       ApiErrorClass::Refused, " Zu lang. "},
      {"404", false, 404, R"({"message":"x"})", 1, ApiErrorClass::NotSupported, ""},
      {"401 twice", false, 401, "", 2, ApiErrorClass::Refused,
       "Schrift-Dienst gerade nicht erreichbar."},
      {"no segments", false, 200, R"({"lines":[]})", 1, ApiErrorClass::Retry, wendrova},
      {"not JSON", true, 200, "ok", 1, ApiErrorClass::Retry, swiss},
      {"start null", false, 200, R"({"segments":[{"speaker":"A","start":null,"end":1,"text":""}]})",
       1, ApiErrorClass::Retry, wendrova},
      {"start out of range", false, 200,
       R"({"segments":[{"speaker":"A","start":1e999,"end":1,"text":"x"}]})", 1,
       ApiErrorClass::Retry, wendrova},
      {"speaker twice", false, 200,
       R"({"segments":[{"speaker":"A","speaker":"B","start":0,"end":1,"text":"x"}]})", 1,
       ApiErrorClass::Retry, wendrova},
      {"array of five", false, 200, R"({"segments":[["A",0,1,"x","y"]]})", 1, ApiErrorClass::Retry,
       wendrova},
      {"second value", false, 200, R"({"segments":[]} {})", 1, ApiErrorClass::Retry, wendrova},
  };
  const auto upload = short_upload();
  for (const auto& c : cases) {
    auto b = batch();
    standin::Script s;
    s.path = std::string(kTranscribePath);
    s.status = c.status;
    s.body = c.body;
    s.times = c.times;
    if (c.via_node) {
      // The added spaces and slashes have to be trimmed from the address, or the request would
      // miss the path that the node is scripted for.
      b.node = "  " + node.base_url() + "//  ";
      node.script(s);
    } else {
      server_.script(s);
    }
    auto sent = send_meeting_batch(service_, upload, b);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error(), (api::ApiError{c.kind, c.text})) << c.name;
  }
  // Exactly the four rows with via_node set: the 503, the two 400s and the reply that is not JSON.
  // None of them was sent twice.
  EXPECT_EQ(node.requests_to("/v1/meeting/transcribe").size(), 4u);
}

// The first answer is a 401, which the sender gets over by itself: the second try brings the
// segments, and the caller sees no error.
TEST_F(TranscriptionTest, GoodRepliesComeBackCleanedInTheirOrder) {
  const auto upload = short_upload();
  script(std::string(kTranscribePath), 401, "");
  // The reply uses both accepted shapes. The outer array stands for the object with its segments
  // list; the first segment is an array of speaker, start, end and text, the second an object with
  // its keys in another order and one unknown key.
  script(std::string(kTranscribePath), 200,
         R"j([[["S2",1,2.5,"  Ja [LAUGHTER] genau "],{"text":"(Stille)","end":3,"start":2.5,)j"
         R"j("speaker":"S1","mood":{"x":1}}]])j");
  auto sent = send_meeting_batch(service_, upload, batch());
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_EQ(sent->size(), 2u);
  EXPECT_EQ((*sent)[0].speaker, "S2");
  EXPECT_EQ((*sent)[0].start, 1.0);
  // The bracketed tag is removed, the gap it leaves shrinks to one space and the ends are trimmed.
  EXPECT_EQ((*sent)[0].text, "Ja genau");
  // A segment that cleans to nothing stays in the list, because its label and times still matter
  // when speakers are matched.
  EXPECT_EQ((*sent)[1].text, "");
  EXPECT_EQ(server_.requests_to(std::string(kTranscribePath)).size(), 2u);
}

// The stored relogin mark stops both calls before they reach the network, so neither audio nor
// transcript leaves the machine.
TEST_F(TranscriptionTest, AnInstallationThatMustSignInAgainSendsNothing) {
  auto install = api::get_credentials(service_.client, service_.store);
  ASSERT_TRUE(install);
  install->relogin = "person@example.org";
  ASSERT_TRUE(api::save_install(service_.store, *install));
  // Drops requests made while setting up, so the empty log at the end speaks for the two calls
  // alone.
  server_.clear_requests();
  const auto upload = short_upload();
  auto sent = send_meeting_batch(service_, upload, batch());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ApiErrorClass::SignInAgain);
  SummaryRequest request{"Sprecher 1: Hallo", "de", "1-a", std::nullopt, std::nullopt};
  auto summary = request_summary(service_, request);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind, ApiErrorClass::SignInAgain);
  EXPECT_TRUE(server_.requests().empty());
}

TEST(FormatOverlap, RoundsToHundredths) {
  EXPECT_EQ(format_overlap(0.0), "0.00");
  EXPECT_EQ(format_overlap(31.468), "31.47");
  EXPECT_EQ(format_overlap(30.004), "30.00");
}

// The default text is not blank, since a segment with blank text yields no line.
audio::Line line(std::string speaker, double start, double end, std::string text = "x") {
  return audio::Line{std::move(speaker), start, end, std::move(text)};
}

// Speakers known from the meeting are matched to the batch's own labels by shared time between 6 s
// and 10 s. B shares 2 s with Sprecher 1 and A shares 2 s with Sprecher 2, so the labels are not
// simply numbered as they appear.
TEST(MergeBatch, LabelsFollowTheTimeTheyShareInTheOverlap) {
  audio::Meta meta;
  meta.speakers = 2;
  meta.lines = {line("Sprecher 1", 0, 8), line("Sprecher 2", 8, 10)};
  // Offset 6, overlap 4: the batch starts at 6 s of the meeting.
  const std::vector<audio::Line> segments = {
      line("B", 0, 2),       // 6-8 with Sprecher 1: 2 s
      line("A", 2, 4),       // 8-10 with Sprecher 2: 2 s
      line("A", 3.5, 4.05),  // ends exactly 0.05 after the overlap: dropped
      line("A", 3.9, 6, " Weiter "),
      line("B", 6, 7),
      line("C", 7, 8, "  "),  // a new label even without text
      line("D", 8, 9),
  };
  auto lines = merge_batch(meta, segments, 6.0, 4.0);
  // Four of seven segments yield no line: the first three end within 0.05 s of the overlap's end,
  // and C has no text.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].speaker, "Sprecher 2");
  EXPECT_EQ(lines[0].text, "Weiter");
  // 6 + 3.9: a segment that runs past the overlap is kept whole and not cut at 10 s.
  EXPECT_DOUBLE_EQ(lines[0].start, 9.9);
  EXPECT_EQ(lines[1].speaker, "Sprecher 1");
  // C took Sprecher 3 although it yields no line, so D is the fourth.
  EXPECT_EQ(lines[2].speaker, "Sprecher 4");
  EXPECT_EQ(meta.speakers, 4u);
  // The mapping is kept in label order, although B was met before A, and includes C.
  EXPECT_EQ(
      meta.last_speakers,
      (std::vector<std::pair<std::string, std::string>>{
          {"A", "Sprecher 2"}, {"B", "Sprecher 1"}, {"C", "Sprecher 3"}, {"D", "Sprecher 4"}}));
}

// In the overlap from 8 s to 10 s, A and B each share 1 s with Sprecher 1. A is met first and
// takes that label. A known speaker goes to one batch label only, so B becomes a new one, Sprecher
// 2.
TEST(MergeBatch, OfTwoBatchLabelsWithEqualTimeTheFirstMetWinsTheLabel) {
  audio::Meta meta;
  meta.speakers = 1;
  meta.lines = {line("Sprecher 1", 0, 10)};
  const std::vector<audio::Line> segments = {line("A", 0, 1), line("B", 1, 2), line("B", 2, 5),
                                             line("A", 5, 6)};
  auto lines = merge_batch(meta, segments, 8.0, 2.0);
  // Only the last two segments reach past the overlap, B before A, which is why Sprecher 2 comes
  // first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].speaker, "Sprecher 2");
  EXPECT_EQ(lines[1].speaker, "Sprecher 1");
}

}  // namespace
}  // namespace wendrova::api
