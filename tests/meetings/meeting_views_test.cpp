/*
 * Checks how a stored meeting becomes what the user sees: its row in the list, the sentence about
 * sending its protocol, and the names suggested for its speakers. Most tests start from
 * finished_meeting() and change their own copy, so a case shows just what differs. The row and
 * list tests read real folders through the headless platform's files. The share and speaker tests
 * work on values alone, with the current time passed in.
 */
#include "meetings/meeting_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::meetings {
namespace {

// One hour after the meeting's created_at: 1'773'450'000'000 - 1'773'446'400'000 = 3'600'000 ms.
constexpr std::uint64_t kNow = 1'773'450'000'000;

audio::Meta finished_meeting() {
  audio::Meta meta;
  meta.id = "1773446400000-00001a2b";
  meta.kind = audio::RecordingKind::kMeeting;
  meta.state = audio::RecordingState::kDone;
  meta.created_at = 1'773'446'400'000;
  // An empty summary is enough to count as a finished protocol; without one, share_view returns an
  // empty view.
  meta.summary = audio::Summary{};
  meta.event = audio::Event{
      "Runde",
      {{"Anna Berg", "Anna@Firma.de"}, {"Bert", "bert@extern.org"}, {"Ich selbst", "me@firma.de"}}};
  return meta;
}

// kAll lets attendees of any domain receive the protocol, kCompany only those at firma.de. The
// addresses here and in the event differ in case on purpose, since comparisons must ignore it.
const account::TeamPolicy kAll{"all", std::nullopt};
const account::TeamPolicy kCompany{"company", "firma.de"};
const std::vector<std::string> kOwn = {"Me@Firma.de"};

// The folder readers go through the platform's files.
class MeetingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::headless::install(); }
};

class MeetingRows : public MeetingFolderTest {};

// The row's length has several sources, and this test removes or adds them one at a time on the
// same meta, so the order of the steps matters.
TEST_F(MeetingRows, LengthAndStatusFollowTheFolderAndTheStoredState) {
  struct Case {
    const char* what;
    std::optional<audio::RecordingState> state;
    bool ended_file;
    bool failed;
    std::optional<std::string> error;
    std::string status;
  };
  // "done" wins even over a failure and an error. A meeting still marked as recording counts as
  // running until the "ended" file exists, and only then does the failed flag decide. For a
  // pending one, an error without that flag means waiting for another try.
  const Case cases[] = {
      {"done", audio::RecordingState::kDone, false, true, "x", "done"},
      {"recording", audio::RecordingState::kRecording, false, true, "x", "running"},
      {"end noted, no error", audio::RecordingState::kRecording, true, false, std::nullopt,
       "working"},
      {"end noted, failed", audio::RecordingState::kRecording, true, true, "x", "failed"},
      {"pending with error", audio::RecordingState::kPending, false, false, "x", "waiting"},
      {"pending", audio::RecordingState::kPending, false, false, std::nullopt, "working"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    audio::Meta meta = finished_meeting();
    meta.state = c.state;
    meta.failed = c.failed;
    meta.error = c.error;
    // Only the file tells the ended recordings from the running ones; the stored state is the same
    // in both.
    if (c.ended_file) testing::write_file(dir / "ended", "1773446500000");
    EXPECT_EQ(meeting_rows(dir.path(), meta).status, c.status) << c.what;
  }

  testing::TempDir dir;
  audio::Meta meta = finished_meeting();
  EXPECT_EQ(meeting_rows(dir.path(), meta).seconds, 0.0) << "no parts, no end";
  meta.ended_at = meta.created_at + 90'500;
  // 90'500 ms between start and end give 90.5 s, used as long as there are no lines and no parts.
  EXPECT_EQ(meeting_rows(dir.path(), meta).seconds, 90.5);
  // The last line counts, even when an earlier one ends later.
  meta.lines = {{"Sprecher 1", 0, 80, "a"}, {"Sprecher 2", 10, 12, "b"}};
  // The lines take precedence over the end time, which would still give 90.5.
  EXPECT_EQ(meeting_rows(dir.path(), meta).seconds, 12.0);
  // An end before the start must give zero; these are unsigned milliseconds, and a bare difference
  // would wrap.
  meta.ended_at = meta.created_at - 5;
  meta.lines.clear();
  EXPECT_EQ(meeting_rows(dir.path(), meta).seconds, 0.0) << "end before start";
  testing::write_file(dir / "segments.txt", "0 10.5\n1 4.25\n");
  // The parts are added up, 10.5 + 4.25, and make up for the unusable end time.
  EXPECT_EQ(meeting_rows(dir.path(), meta).seconds, 14.75);

  testing::write_file(dir / "stopped", "Das Mikrofon ist weg.");
  // A blank protocol title counts as none, so the row falls back to the event's title.
  meta.summary->title = "  ";
  const MeetingRow row = meeting_rows(dir.path(), meta);
  EXPECT_EQ(row.stopped, "Das Mikrofon ist weg.");
  EXPECT_EQ(row.title, "Runde");
  EXPECT_EQ(row.id, meta.id);
}

class MeetingList : public MeetingFolderTest {};

// The dictation and the entry without a kind are the two newest, so they would head the list if
// they were not filtered out.
TEST_F(MeetingList, ListsOnlyMeetingsNewestFirst) {
  testing::TempDir dir;
  auto store = [&](std::string id, std::optional<audio::RecordingKind> kind, std::uint64_t at) {
    audio::Meta meta = finished_meeting();
    meta.id = id;
    meta.kind = kind;
    meta.created_at = at;
    std::filesystem::create_directories(dir / id);
    // A failed ASSERT leaves only the lambda, not the test; the comparison at the end then shows
    // the missing row.
    ASSERT_TRUE(audio::write_meta(dir / id, meta));
  };
  store("1-a", audio::RecordingKind::kMeeting, 1);
  store("3-a", audio::RecordingKind::kDictation, 3);
  store("2-a", audio::RecordingKind::kMeeting, 2);
  store("4-a", std::nullopt, 4);
  std::vector<std::string> ids;
  for (const auto& row : list_meetings(dir.path())) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"2-a", "1-a"}));
}

Share share_with(std::vector<std::string> pending, std::vector<std::string> sent) {
  Share share;
  share.key = "k";
  share.pending = std::move(pending);
  share.sent = std::move(sent);
  // A minute ahead of kNow, so a share with pending addresses counts as scheduled unless the test
  // changes it.
  share.due = kNow + 60'000;
  return share;
}

// {zeit} and {datum} stay in the text as placeholders; the view carries the matching times as
// numbers in due and expires_at.
TEST(ShareViewText, EveryStateOfTheShareHasItsSentence) {
  struct Case {
    const char* what;
    std::optional<Share> share;
    std::optional<account::TeamPolicy> policy;
    std::string text;
    bool waiting;
    bool can_send;
  };
  Share scheduled = share_with({"b@x.de"}, {});
  Share stopped = scheduled;
  stopped.stopped = true;
  // One address is still pending here, but after a stop the sentence speaks only of the one
  // already sent.
  Share stopped_after_sent = share_with({"b@x.de"}, {"a@x.de"});
  stopped_after_sent.stopped = true;
  Share two = share_with({"b@x.de", "c@x.de"}, {});
  Share sending = two;
  // A due time that has passed turns the scheduled share into one that is going out, and it no
  // longer counts as waiting.
  sending.due = 0;
  Share retrying = sending;
  // An error alone means that sending will be tried again, so it is added to the sentence. With
  // the failed flag set, the error is the whole text.
  retrying.error = "Wird später nachgeholt.";
  Share refused = sending;
  refused.failed = true;
  refused.error = "Nein.";
  // Automatic with neither pending nor sent addresses: nobody in the event matched the rule, and
  // the sentence depends on which rule it was.
  Share nobody;
  nobody.automatic = true;
  Share done = share_with({}, {"a@x.de", "b@x.de"});
  done.expires_at = kNow + 1;
  Share done_open = share_with({}, {"a@x.de"});
  Share auto_failed = nobody;
  auto_failed.failed = true;
  auto_failed.error = "Nein.";

  // waiting is true only while the due time lies ahead. can_send depends on the team rule being
  // there, not on the state of the share, so even a refused or finished share can be sent again.
  const Case cases[] = {
      {"scheduled, rule for all", scheduled, kAll,
       "Das Protokoll geht um {zeit} Uhr an 1 Teilnehmer. Bis dahin kannst du noch Sprecher "
       "benennen.",
       true, true},
      {"scheduled, company rule", two, kCompany,
       "Das Protokoll geht um {zeit} Uhr an 2 Teilnehmer aus deiner Firma (@firma.de). Bis dahin "
       "kannst du noch Sprecher benennen.",
       true, true},
      {"stopped", stopped, kAll, "Das Protokoll wurde nicht verschickt.", false, true},
      {"stopped after a send", stopped_after_sent, kAll, "An 1 Teilnehmer geschickt.", false, true},
      {"going out", sending, kAll, "Das Protokoll geht gerade an 2 Teilnehmer …", false, true},
      {"retrying", retrying, kAll,
       "Das Protokoll an 2 Teilnehmer ist noch nicht raus. Wird später nachgeholt.", false, true},
      {"refused", refused, kAll, "Nein.", false, true},
      {"nobody automatic, company", nobody, kCompany,
       "Im Termin war niemand aus deiner Firma (@firma.de), der das Protokoll automatisch bekommt.",
       false, true},
      {"nobody automatic, all", nobody, kAll,
       "Im Termin war niemand, der das Protokoll automatisch bekommt.", false, true},
      {"automatic refused", auto_failed, kAll, "Nein.", false, true},
      {"done with expiry", done, kAll, "An 2 Teilnehmer geschickt. Der Link gilt bis zum {datum}.",
       false, true},
      {"done without expiry, no rule", done_open, std::nullopt, "An 1 Teilnehmer geschickt.", false,
       false},
      {"no share, no rule", std::nullopt, std::nullopt, "", false, false},
      {"no share, rule", std::nullopt, kAll, "", false, true},
  };
  for (const auto& c : cases) {
    const ShareView view = share_view(finished_meeting(), c.share, c.policy, kOwn, kNow);
    EXPECT_EQ(view.text, c.text) << c.what;
    EXPECT_EQ(view.waiting, c.waiting) << c.what;
    EXPECT_EQ(view.can_send, c.can_send) << c.what;
  }
}

// Bert is still suggested although he is pending; only addresses already sent to and the own one
// are left out.
TEST(ShareViewText, SuggestionsCountsAndTimesComeFromTheShareAndTheRule) {
  Share share = share_with({"bert@extern.org"}, {"anna@firma.de"});
  share.expires_at = 5;
  ShareView view = share_view(finished_meeting(), share, kAll, kOwn, kNow);
  // Anna has it, the own address never shows.
  EXPECT_EQ(view.suggestions, (std::vector<std::string>{"bert@extern.org"}));
  EXPECT_EQ(view.sent, 1u);
  EXPECT_EQ(view.due, kNow + 60'000);
  // The expiry is passed on as stored, even though 5 lies long before kNow.
  EXPECT_EQ(view.expires_at, 5u);

  view = share_view(finished_meeting(), std::nullopt, kCompany, kOwn, kNow);
  EXPECT_EQ(view.suggestions, (std::vector<std::string>{"anna@firma.de"}));
  EXPECT_EQ(view.due, 0u);

  // No rule: only what was sent shows, and nothing can be sent.
  view = share_view(finished_meeting(), share, std::nullopt, kOwn, kNow);
  EXPECT_EQ(view.text, "An 1 Teilnehmer geschickt. Der Link gilt bis zum {datum}.");
  EXPECT_EQ(view.sent, 1u);
  // The stored share is still due in a minute, but without a rule the view reports no due time and
  // its text leaves out the pending address.
  EXPECT_EQ(view.due, 0u);
  EXPECT_TRUE(view.suggestions.empty());

  // A meeting without its protocol offers nothing, whatever is stored.
  audio::Meta unfinished = finished_meeting();
  unfinished.summary.reset();
  // The share and the rule are both present, so the missing summary alone empties the view.
  EXPECT_EQ(share_view(unfinished, share, kAll, kOwn, kNow), ShareView{});
}

audio::NameHint hint(std::string speaker, std::string name, double confidence) {
  return {std::move(speaker), std::move(name), confidence};
}

// Each speaker stands for one rule: a first name that fits one attendee, a hint that is too weak,
// a first name that fits two, the user, a speaker already named, and a full name.
TEST(SpeakerViews, SuggestionsComeFromHintsAndAttendees) {
  audio::Meta meta = finished_meeting();
  meta.me = "Sprecher 4";
  // Sprecher 1 speaks for 2 s and 1.5 s, and the line from 5 to 4 adds nothing instead of taking a
  // second away, which gives 3.5.
  meta.lines = {{"Sprecher 1", 0, 2, "a"},   {"Sprecher 2", 2, 3, "b"},
                {"Sprecher 1", 5, 4, "c"},   {"Sprecher 3", 6, 9, "d"},
                {"Sprecher 4", 9, 10, "e"},  {"Sprecher 5", 10, 11, "f"},
                {"Sprecher 6", 11, 12, "g"}, {"Sprecher 1", 12, 13.5, "h"}};
  // A confidence of 0.5 is just enough and 0.49 is not. " anna " must match in spite of its spaces
  // and its small letter.
  meta.summary->names = {hint("Sprecher 1", " anna ", 0.5), hint("Sprecher 2", "Bert", 0.49),
                         hint("Sprecher 3", "Jo", 0.9),     hint("Sprecher 4", "Anna", 0.9),
                         hint("Sprecher 5", "Carla", 0.8),  hint("Sprecher 6", "Anna Berg", 0.7)};
  const audio::SpeakerNames names = {{"Sprecher 5", "Dora"}};
  const std::vector<std::string> attendees = {"Anna Berg", "Jo Alt", "Jo Neu"};
  const auto speakers = speaker_views(meta, names, attendees);
  // One view for each speaker label, though Sprecher 1 has three lines.
  ASSERT_EQ(speakers.size(), 6u);

  // The first name of exactly one attendee: that attendee's whole name.
  EXPECT_EQ(speakers[0],
            (SpeakerView{"Sprecher 1", "Sprecher 1", false, false, 3.5, "Anna Berg", true}));
  // Confidence under one half: no hint; no lone attendee either.
  EXPECT_EQ(speakers[1].suggestion, std::nullopt);
  // Two attendees are called Jo: the hint itself.
  EXPECT_EQ(speakers[2].suggestion, "Jo");
  // The name came from the hint and not from an attendee, so it must not be marked as taken from
  // the calendar.
  EXPECT_FALSE(speakers[2].from_calendar);
  // The user's own speaker shows as "Ich" and gets no suggestion, even with a hint of 0.9.
  EXPECT_EQ(speakers[3], (SpeakerView{"Sprecher 4", "Ich", true, false, 1.0, std::nullopt, false}));
  EXPECT_EQ(speakers[4],
            (SpeakerView{"Sprecher 5", "Dora", false, true, 1.0, std::nullopt, false}));
  // The first speaker is offered the same name: suggestions do not exclude each other, only names
  // already chosen do.
  EXPECT_EQ(speakers[5].suggestion, "Anna Berg");

  // A suggestion already chosen for another speaker (in another case) is not offered.
  const auto renamed = speaker_views(meta, {{"Sprecher 5", "ANNA BERG"}}, attendees);
  EXPECT_EQ(renamed[0].suggestion, std::nullopt);
  EXPECT_FALSE(renamed[0].from_calendar);
}

// There are no hints here. One attendee and one speaker besides the user leave a single possible
// pairing, so the name is suggested from the calendar.
TEST(SpeakerViews, ALoneAttendeeNamesTheOnlyOtherSpeaker) {
  audio::Meta meta = finished_meeting();
  meta.me = "Sprecher 2";
  meta.lines = {{"Sprecher 1", 0, 1, "a"}, {"Sprecher 2", 1, 2, "b"}};
  EXPECT_EQ(speaker_views(meta, {}, {"Bert"})[0].suggestion, "Bert");
  EXPECT_TRUE(speaker_views(meta, {}, {"Bert"})[0].from_calendar);
  // With a third speaker Bert could be either of two people, so nothing is suggested.
  meta.lines.push_back({"Sprecher 3", 2, 3, "c"});
  EXPECT_EQ(speaker_views(meta, {}, {"Bert"})[0].suggestion, std::nullopt);
}

// Repeats are judged by name: the second Bert has another address and is still left out. The own
// entry is found by address, ignoring case, so without an own address "Ich selbst" stays in the
// list.
TEST(AttendeeNames, LeaveOutTheCalendarsOwnAddressBlanksAndRepeats) {
  audio::Meta meta = finished_meeting();
  meta.event->attendees.push_back({"  ", "x@firma.de"});
  meta.event->attendees.push_back({"Bert", "bert2@extern.org"});
  EXPECT_EQ(attendee_names(meta, std::string("ME@firma.DE")),
            (std::vector<std::string>{"Anna Berg", "Bert"}));
  EXPECT_EQ(attendee_names(meta, std::nullopt),
            (std::vector<std::string>{"Anna Berg", "Bert", "Ich selbst"}));
}

}  // namespace
}  // namespace wendrova::meetings
