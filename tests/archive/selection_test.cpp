/*
 * Checks what the archive uploads and in which form: which recordings are due and in what order,
 * the JSON text made from a dictation or a meeting, and the notice for the team chat with the
 * address it may go to. Recordings are built in memory by a helper that yields a finished
 * dictation, and the tests change single fields of it. Expected texts are compared in full, so key
 * order, escaping and blanks are part of the result.
 */
#include "archive/selection.h"

#include <gtest/gtest.h>

#include <cmath>

#include "archive/entry.h"
#include "platform/headless/headless.h"

namespace wendrova::archive {
namespace {

using audio::RecordingKind;
using audio::RecordingState;

// The defaults give a recording that is due once dictations are on and its time is late enough, so
// a case that changes one field shows the effect of that field.
audio::Meta meta(std::string id, std::uint64_t at, RecordingKind kind = RecordingKind::kDictation) {
  audio::Meta m;
  m.id = std::move(id);
  m.kind = kind;
  m.state = RecordingState::kDone;
  m.created_at = at;
  m.text = "Text";
  return m;
}

TEST(UploadSelection, ARecordingIsDueOnlyWhenFinishedNewEnoughUnsentAndWorthKeeping) {
  storage::ArchiveState state;
  state.since = 1000;
  state.dictations = true;
  // The id "again" stands in both lists: having been sent holds a recording back, and the resend
  // mark overrides that.
  state.sent = {"sent", "again"};
  state.resend = {"again"};
  // Takes the recording by value, so an edit for one row does not reach the shared meeting or
  // another row.
  auto with = [](audio::Meta m, auto edit) {
    edit(m);
    return m;
  };
  // Without a text, a meeting can become due through its lines or its protocol alone.
  audio::Meta meeting = meta("m", 1000, RecordingKind::kMeeting);
  meeting.text.reset();
  struct Case {
    const char* why;
    audio::Meta meta;
    bool due;
  };
  // The time limit is inclusive: 1000 is due, 999 is not. Unset fields differ: no state counts as
  // unfinished, but no kind still lets a recording with text through. A non-breaking blank counts
  // as white space, and even an empty protocol is enough for a meeting.
  const Case cases[] = {
      {"made at the moment of switching on", meta("a", 1000), true},
      {"made a millisecond before", meta("a", 999), false},
      {"pending", with(meta("a", 2000), [](auto& m) { m.state = RecordingState::kPending; }),
       false},
      {"without a state", with(meta("a", 2000), [](auto& m) { m.state.reset(); }), false},
      {"already sent", meta("sent", 2000), false},
      {"sent and marked for a resend", meta("again", 2000), true},
      {"a dictation without text", with(meta("a", 2000), [](auto& m) { m.text.reset(); }), false},
      {"a dictation of white space", with(meta("a", 2000), [](auto& m) { m.text = "\u00a0 \n"; }),
       false},
      {"without a kind", with(meta("a", 2000), [](auto& m) { m.kind.reset(); }), true},
      {"a meeting without lines or protocol", meeting, false},
      {"a meeting with a line",
       with(meeting,
            [](auto& m) {
              m.lines.push_back({"Sprecher 1", 0.0, 1.0, "Hallo"});
            }),
       true},
      {"a meeting with a protocol", with(meeting, [](auto& m) { m.summary = audio::Summary{}; }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_due_for_archive(state, c.meta), c.due);
  }
  // The switch governs dictations; the meeting stays due without it.
  state.dictations = false;
  EXPECT_FALSE(is_due_for_archive(state, meta("a", 2000)));
  EXPECT_TRUE(
      is_due_for_archive(state, with(meeting, [](auto& m) { m.summary = audio::Summary{}; })));
}

TEST(UploadSelection, PendingUploadsAreOldestFirstAndEqualTimesKeepTheListOrder) {
  storage::ArchiveState state;
  state.dictations = true;
  std::vector<audio::Recording> list;
  // b2 stands before b1 at the same time 20, so a sort that fell back on the id would put b1
  // first. The list order must decide, which takes a stable sort.
  for (auto [id, at] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"c", 30}, {"b2", 20}, {"b1", 20}, {"a", 10}})
    list.push_back({"/x/" + id, meta(id, at)});
  std::vector<std::string> order;
  for (const auto& r : pending_uploads(state, list)) order.push_back(r.meta.id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b2", "b1", "c"}));
}

TEST(DictationEntry, IsWrittenWithSortedKeysAndATitleOfSixtyCharactersAtMost) {
  audio::Meta m = meta("a", 1700000000123);
  m.language = "de";
  m.original = "vorher";
  // The title takes 60 of the 70 letters, while the text keeps its full length and its line
  // breaks.
  m.text = std::string(70, 'x') + "\n\n  weiter";
  EXPECT_EQ(crypto::entry_text(archive_entry(m, {})).value(),
            R"({"kind":"dictation","language":"de","original":"vorher","startedAt":1700000000123,)"
            R"("text":")" +
                std::string(70, 'x') + R"(\n\n  weiter","title":")" + std::string(60, 'x') +
                R"(","v":1})");

  std::string umlauts;
  for (int i = 0; i < 70; ++i) umlauts += "ä";
  // The limit counts characters, not bytes: 60 umlauts of two UTF-8 bytes each make 120.
  EXPECT_EQ(dictation_title(umlauts).size(), 120u);
  EXPECT_EQ(dictation_title("Ein\t kurzer \n Text"), "Ein kurzer Text");
  EXPECT_EQ(dictation_title(" \n "), "Diktat");
  EXPECT_EQ(dictation_title(""), "Diktat");

  // The byte 0xff cannot occur in UTF-8, so the entry has no valid JSON text and packing reports
  // an error.
  m.text = "kaputt \xff";
  EXPECT_EQ(crypto::entry_text(archive_entry(m, {})).error(), crypto::kPackFailed);
}

TEST(MeetingEntry, CarriesTheLinesAndTheProtocolWithTheChosenNamesPutIn) {
  audio::Meta m = meta("m", 1000, RecordingKind::kMeeting);
  m.ended_at = 61000;
  m.language = "de";
  m.me = "Sprecher 1";
  // NaN has no form in JSON, so this start time comes out as null while the end time of the same
  // line is kept.
  m.lines = {{"Sprecher 1", 0.0, 12.0, "Hallo Sprecher 2"},
             {"Sprecher 2", std::nan(""), 13.25, "Ja"}};
  audio::Summary summary;
  summary.title = "  Planung mit Sprecher 2 ";
  summary.summary = "Sprecher 2 und Sprecher 1 planen.";
  summary.decisions = {"Sprecher 2 bucht"};
  summary.todos = {"Sprecher 1 schreibt"};
  summary.questions = {};
  // The names and the template name inside the protocol do not appear in the entry; the names put
  // in come from the separate argument.
  summary.names = {{"Sprecher 2", "Eva", 0.9}};
  summary.template_name = "standard";
  summary.sections = {{"Mit Sprecher 2", {"Punkt von Sprecher 2"}}};
  m.summary = summary;
  const audio::SpeakerNames names = {{"Sprecher 2", "Eva"}};
  // The chosen name replaces the speaker label and its mentions in the protocol, but spoken text
  // keeps "Hallo Sprecher 2". The title of the entry is trimmed, the protocol's own title is not.
  EXPECT_EQ(crypto::entry_text(archive_entry(m, names)).value(),
            R"({"endedAt":61000,"kind":"meeting","language":"de","lines":[)"
            R"({"end":12.0,"speaker":"Sprecher 1","start":0.0,"text":"Hallo Sprecher 2"},)"
            R"({"end":13.25,"speaker":"Eva","start":null,"text":"Ja"}],"startedAt":1000,)"
            R"("summary":{"decisions":["Eva bucht"],"questions":[],"sections":[{"items":)"
            R"(["Punkt von Eva"],"title":"Mit Eva"}],"summary":"Eva und Sprecher 1 planen.",)"
            R"("title":"  Planung mit Eva ","todos":["Sprecher 1 schreibt"]},)"
            R"("title":"Planung mit Eva","v":1})");

  // Without a protocol the title falls back to "Meeting"; missing end time and protocol are
  // written as null and not left out.
  m.summary.reset();
  m.ended_at.reset();
  m.lines.clear();
  EXPECT_EQ(crypto::entry_text(archive_entry(m, {})).value(),
            R"({"endedAt":null,"kind":"meeting","language":"de","lines":[],"startedAt":1000,)"
            R"("summary":null,"title":"Meeting","v":1})");
}

TEST(SlackWebhook, OnlyTheServicesAddressOfTheChatWithoutWhiteSpaceIsTaken) {
  // The accepted prefix can be changed through the platform's environment, as the upload tests do,
  // so a platform is installed before the checks.
  platform::headless::install();
  const std::string prefix = "https://hooks.slack.com/services/";
  struct Case {
    std::string address;
    bool taken;
  };
  // The whole address may have 249 characters but not 250. The prefix must match in case, and
  // white space inside or in front is refused, not trimmed.
  const Case cases[] = {
      {prefix, true},
      {prefix + "T0/B0/abc", true},
      {prefix + std::string(249 - prefix.size(), 'a'), true},
      {prefix + std::string(250 - prefix.size(), 'a'), false},
      {"https://hooks.slack.com/Services/T0", false},
      {"http://hooks.slack.com/services/T0", false},
      {"https://example.org/services/T0", false},
      {prefix + "T0 B0", false},
      {prefix + "T0\nB0", false},
      {prefix + "T0\u2003B0", false},
      {" " + prefix + "T0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_slack_webhook(c.address), c.taken);
  }
  EXPECT_EQ(slack_webhook_hint(),
            "Bitte die Webhook-Adresse aus Slack einfügen (beginnt mit " + prefix + ").");
}

TEST(SlackNotice, NamesTheTitleTheSummaryAndTheToDosWithMarkupEscaped) {
  EXPECT_EQ(slack_notice_text(std::nullopt), "");
  audio::Summary summary;
  summary.title = "  Planung <!channel>  ";
  summary.summary = "";
  summary.todos = {"Angebot & Preis", "Termin <morgen>"};
  summary.decisions = {"nicht im Text"};
  // Slack reads <!channel> as a call to the whole channel; escaped, it arrives as plain text. An
  // empty summary leaves no line of its own, and decisions are not part of the notice.
  EXPECT_EQ(slack_notice_text(summary),
            "*Planung &lt;!channel&gt;*\n\n*To-dos*\n\u2022 Angebot &amp; Preis\n"
            "\u2022 Termin &lt;morgen&gt;\n");
  // A blank title falls back to "Meeting", and without to-dos their heading is dropped.
  summary.title = " ";
  summary.summary = " Kurz gesagt. ";
  summary.todos.clear();
  EXPECT_EQ(slack_notice_text(summary), "*Meeting*\nKurz gesagt.\n");
}

}  // namespace
}  // namespace wendrova::archive
