#include <gtest/gtest.h>

#include <string>

#include "account/account.h"
#include "api/install.h"
#include "audio/recordings.h"
#include "audio/speakers.h"
#include "bridge_fixture.h"
#include "core/core.h"
#include "meetings/protocol_share.h"
#include "standin/server.h"

namespace wendrova::bridge::meeting_commands_test {
namespace {

// The digits before the hyphen are the creation time in milliseconds and must match created_at in
// meeting(), since the expected answers show both.
constexpr const char* kId = "1773446400000-00001a2b";  // 14.03.2026, 00:00 UTC

// Fixture for one recording folder named kId. The helpers write the same files the commands read,
// so a test can change the stored state between two calls without going through a command.
class MeetingCommandsTest : public BridgeTest {
 protected:
  // The base class has to run first, because core_ is used below. A fatal failure here makes
  // GoogleTest skip the test body, so no test runs against a server that did not start.
  void SetUp() override {
    BridgeTest::SetUp();
    ASSERT_TRUE(server_.start());
    auto client = api::make_api_client(server_.base_url());
    ASSERT_TRUE(client);
    core_->api = *client;
  }

  std::filesystem::path folder() const { return dir_.path() / "recordings" / kId; }

  // A finished German meeting with two lines and a protocol, returned by value so that each test
  // can change its own copy before storing it.
  audio::Meta meeting() {
    audio::Meta meta;
    meta.id = kId;
    meta.kind = audio::RecordingKind::kMeeting;
    meta.state = audio::RecordingState::kDone;
    meta.created_at = 1'773'446'400'000;
    meta.language = "de";
    // Marks the second label as the user. That is why the expected texts say "Ich" wherever
    // "Sprecher 2" spoke, while "Sprecher 1" keeps its label until it gets a name.
    meta.me = "Sprecher 2";
    meta.lines = {{"Sprecher 1", 0.0, 2.0, "Hallo"}, {"Sprecher 2", 2.0, 4.0, "Hi"}};
    audio::Summary summary;
    summary.title = "Alt";
    meta.summary = summary;
    meta.template_name = "allgemein";
    meta.attempts = 0;
    return meta;
  }

  // Can be called again to replace the record: an existing folder is no error, and other files in
  // it, such as names.json or share.json, stay. The assertion leaves only this helper, not the
  // calling test.
  void store(const audio::Meta& meta) {
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(audio::write_meta(folder(), meta));
  }

  // Signed in as ich@example.com on an installation the stand-in knows.
  void sign_in() {
    // The installation id and token must be the same here and in the server's table below, as one
    // side sends them and the other looks them up.
    ASSERT_TRUE(api::save_install(
        core_->install, api::Install{"inst-1", "token-1", server_.base_url(), "ich@example.com",
                                     std::nullopt, std::nullopt, false}));
    std::lock_guard<std::mutex> guard(server_.state().mutex);
    server_.state().installations["inst-1"] = {"inst-1", "token-1", false, "ich@example.com"};
  }

  // The team's rule as a fresh account answer gave it; null for no team.
  static void team_rule(const std::string& protocol_json) {
    // The text "null" becomes an empty optional, meaning no team; anything else is placed under
    // the key "protocol". It has to be valid JSON, because the parse result is dereferenced
    // unchecked.
    std::optional<base::Json> team;
    if (protocol_json != "null") {
      team = base::Json::object();
      (*team)["protocol"] = *base::parse_json_strict(protocol_json);
    }
    // The rule is not handed to core_, so a test whose result depends on it sets it itself instead
    // of counting on a default.
    account::apply_team_policy(team, api::now_millis());
  }

  static std::string id_args() { return R"({"id":")" + std::string(kId) + R"("})"; }

  // Built as JSON rather than pasted together, because the names under test contain tabs and line
  // breaks that have to be escaped.
  static std::string rename_args(const std::string& label, const std::string& name) {
    base::Json args = {{"id", kId}, {"label", label}, {"name", name}};
    return base::to_compact_json(args);
  }

  // GoogleTest builds a new fixture for each test, so the list of recorded requests starts empty
  // and counts in a test cover only its own calls.
  standin::Server server_;
};

// The cases run in order on one meeting and names.json carries over. A new name is added next to
// the earlier ones, a blank one removes its entry, and a refused label leaves the file exactly as
// the case before left it.
TEST_F(MeetingCommandsTest, RenamingASpeakerCleansTheNameAndKnowsOnlyTranscriptLabels) {
  store(meeting());
  struct Case {
    std::string label;
    std::string name;
    Answer answer;
    std::string names_json;
  };
  // Runs of whitespace shrink to one space and the ends are trimmed, so "  Anna \t Berg\n" is
  // stored as "Anna Berg". A name of 41 letters is cut to 40. The last case shows that labels are
  // compared with regard to case.
  const Case cases[] = {
      {"Sprecher 1", "  Anna \t Berg\n", ok("null"), R"({"Sprecher 1":"Anna Berg"})"},
      {"Sprecher 2", std::string(41, 'b'), ok("null"),
       R"({"Sprecher 1":"Anna Berg","Sprecher 2":")" + std::string(40, 'b') + R"("})"},
      {"Sprecher 1", "   ", ok("null"), R"({"Sprecher 2":")" + std::string(40, 'b') + R"("})"},
      {"Sprecher 3", "Carl", fail("Diesen Sprecher gibt es nicht."),
       R"({"Sprecher 2":")" + std::string(40, 'b') + R"("})"},
      {"sprecher 2", "Carl", fail("Diesen Sprecher gibt es nicht."),
       R"({"Sprecher 2":")" + std::string(40, 'b') + R"("})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("rename_speaker", rename_args(c.label, c.name)), c.answer) << c.label;
    EXPECT_EQ(testing::read_file(folder() / "names.json"), c.names_json) << c.label;
  }
}

// Covers both sources of the stored template: the one asked for in the first call and the one
// named by the server's reply in the second.
TEST_F(MeetingCommandsTest, RewritingStoresTheNewProtocolAndItsTemplate) {
  store(meeting());
  EXPECT_EQ(call("rewrite_protocol", R"({"id":")" + std::string(kId) + R"(","template":"kunde"})"),
            ok("null"));
  const auto sent = server_.requests_to("/v1/meeting/summary");
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared, so key order counts too. Transcript lines are joined by a blank
  // line, and the user's own label goes out as "Ich" instead of "Sprecher 2".
  EXPECT_EQ(sent[0].body,
            R"({"lang":"de","recordingId":")" + std::string(kId) +
                R"(","template":"kunde","transcript":"Sprecher 1: Hallo\n\nIch: Hi"})");
  auto meta = audio::read_meta(folder());
  ASSERT_TRUE(meta);
  // The stored title was "Alt", so this proves that the protocol was replaced and not merely kept
  // with a new template.
  EXPECT_EQ(meta->summary->title, "Protokoll " + std::string(kId));
  EXPECT_EQ(meta->template_name, "kunde");
  EXPECT_EQ(meta->state, audio::RecordingState::kDone);

  // The reply's own template wins; an empty argument is sent as an empty template.
  standin::Script s;
  s.path = "/v1/meeting/summary";
  s.status = 200;
  s.body = R"({"title":"Neu","template":"teamrunde"})";
  server_.script(s);
  EXPECT_EQ(call("rewrite_protocol", R"({"id":")" + std::string(kId) + R"(","template":""})"),
            ok("null"));
  // The server has recorded two requests by now; back() picks the one from the second call.
  EXPECT_NE(server_.requests_to("/v1/meeting/summary").back().body.find(R"("template":"")"),
            std::string::npos);
  EXPECT_EQ(audio::read_meta(folder())->template_name, "teamrunde");
}

// Goes through the refusals made before a request is sent and then the failures of the request
// itself. In the latter the stored record must not change by a single byte.
TEST_F(MeetingCommandsTest, RewritingFailsWithoutTranscriptWhileBusyAndOnServerFailures) {
  const std::string args = R"({"id":")" + std::string(kId) + R"(","template":"kunde"})";
  // Only the state differs from a finished meeting. Lines and protocol are present, so it is the
  // state that decides whether a transcript counts as available.
  auto pending = meeting();
  pending.state = audio::RecordingState::kPending;
  store(pending);
  EXPECT_EQ(call("rewrite_protocol", args),
            fail("Für dieses Meeting gibt es noch kein Transkript."));

  const auto done = meeting();
  store(done);
  // Taken after the finished meeting is stored; the loop below compares the file with these bytes
  // after each failed request.
  const std::string before = testing::read_file(folder() / "meta.json");
  // Stands for other work that holds the recording. It has to be released before the table runs,
  // or its cases would get the busy answer instead of their own.
  ASSERT_TRUE(core::claim_busy_id(*core_, kId));
  EXPECT_EQ(call("rewrite_protocol", args), fail("Wird gerade verarbeitet. Gleich nochmal."));
  core::release_busy_id(*core_, kId);

  struct Case {
    int status;
    std::string body;
    Answer answer;
  };
  // A 404 has a fixed text, and a 500 passes on the server's message. A 200 whose title is a
  // number cannot be read as a protocol and is answered like a lost connection.
  const Case cases[] = {
      {404, "", fail("Das kann der Server noch nicht.")},
      {500, R"({"message":"Kaputt."})", fail("Kaputt.")},
      {200, R"({"title":1})", fail("Keine Verbindung zum Wendrova-Server.")},
  };
  for (const auto& c : cases) {
    standin::Script s;
    s.path = "/v1/meeting/summary";
    s.status = c.status;
    s.body = c.body;
    server_.script(s);
    EXPECT_EQ(call("rewrite_protocol", args), c.answer) << c.status;
    // A failed rewrite keeps the old protocol, its template and the state, so the user loses
    // nothing by trying.
    EXPECT_EQ(testing::read_file(folder() / "meta.json"), before);
  }
  // Every failure gave the id back.
  EXPECT_TRUE(core::claim_busy_id(*core_, kId));
}

// Follows the export from the stored record to the file in Downloads, including a second export
// with the same name and a download folder that cannot be made.
TEST_F(MeetingCommandsTest, ExportingSavesTheMarkdownUnderTheMeetingsDate) {
  auto meta = meeting();
  // The title holds both raw labels to show that they are replaced inside the protocol as well:
  // with the name stored below it becomes "Anna und Ich".
  meta.summary->title = "Sprecher 1 und Sprecher 2";
  store(meta);
  ASSERT_TRUE(audio::write_speaker_names(folder(), {{"Sprecher 1", "Anna"}}));
  EXPECT_EQ(call("export_meeting", R"({"id":")" + std::string(kId) + R"("})"),
            ok(R"("Wendrova Meeting 14.03.2026.md")"));
  const auto file = downloads_.path() / "Wendrova Meeting 14.03.2026.md";
  // The two spaces after each time are a Markdown line break and must stay. The times come from
  // the start of each line, so 2.0 seconds reads 0:02. Only the title of the protocol is filled
  // in, hence no sections before the transcript.
  EXPECT_EQ(testing::read_file(file),
            "# Anna und Ich\n\n14.03.2026\n\n## Transkript\n\n\n**Anna** (0:00)  \nHallo"
            "\n\n**Ich** (0:02)  \nHi\n");
  EXPECT_EQ(hl_->urls_.revealed(), (std::vector<std::string>{file.string()}));

  // Any recording with a readable meta.json can be exported.
  auto dictation = meta;
  // The copy keeps created_at, so it asks for the same file name and gets " (2)" instead of
  // overwriting the first export.
  dictation.id = "1773446400000-00002a2b";
  dictation.kind = audio::RecordingKind::kDictation;
  dictation.summary->title = "Diktat";
  std::filesystem::create_directories(dir_.path() / "recordings" / dictation.id);
  ASSERT_TRUE(audio::write_meta(dir_.path() / "recordings" / dictation.id, dictation));
  EXPECT_EQ(call("export_meeting", R"({"id":")" + dictation.id + R"("})"),
            ok(R"("Wendrova Meeting 14.03.2026 (2).md")"));
  // The first file stays as it was; nothing but the two files is left in Downloads.
  EXPECT_EQ(testing::read_file(file).substr(0, 16), "# Anna und Ich\n\n");
  EXPECT_EQ(
      testing::read_file(downloads_.path() / "Wendrova Meeting 14.03.2026 (2).md").substr(0, 10),
      "# Diktat\n\n");
  // Counts every entry in the folder, so a leftover temporary file would make this fail.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads_.path()),
                          std::filesystem::directory_iterator()),
            2);
  // A plain file in the middle of the path makes it impossible to create the download folder below
  // it.
  testing::write_file(dir_.path() / "datei", "x");
  hl_->system_.set_env("XDG_DOWNLOAD_DIR", (dir_.path() / "datei" / "Downloads").string());
  EXPECT_EQ(call("export_meeting", R"({"id":")" + std::string(kId) + R"("})"),
            fail("Downloads-Ordner fehlt."));
}

// Stores a meeting, a dictation and a newer meeting. The dictation lies between the other two in
// time, so it would turn up in the middle of the answer if it were not filtered out.
TEST_F(MeetingCommandsTest, TheListHoldsOnlyMeetingsNewestFirst) {
  EXPECT_EQ(call("list_meetings"), ok("[]"));
  auto meta = meeting();
  // Without lines and protocol there is no title in the record, so the list has to take it from
  // event.json, trimmed to "Teamrunde". The length of 10.5 seconds comes from segments.txt.
  meta.lines.clear();
  meta.summary.reset();
  meta.state = audio::RecordingState::kPending;
  meta.error = "Keine Verbindung zum Wendrova-Server. Wird nachgeholt.";
  store(meta);
  testing::write_file(folder() / "segments.txt", "0 10.5\n");
  testing::write_file(folder() / "event.json", R"({"title":" Teamrunde ","attendees":[]})");
  auto dictation = meeting();
  dictation.id = "1773446500000-00002a2b";
  // Each offset matches the digits in the id: 1773446400000 plus 100000 gives 1773446500000.
  dictation.created_at += 100'000;
  dictation.kind = audio::RecordingKind::kDictation;
  std::filesystem::create_directories(dir_.path() / "recordings" / dictation.id);
  ASSERT_TRUE(audio::write_meta(dir_.path() / "recordings" / dictation.id, dictation));
  auto newer = meeting();
  newer.id = "1773446600000-00003a2b";
  newer.created_at += 200'000;
  newer.audio_deleted = true;
  std::filesystem::create_directories(dir_.path() / "recordings" / newer.id);
  ASSERT_TRUE(audio::write_meta(dir_.path() / "recordings" / newer.id, newer));
  // The content of the file named "stopped" is shown as the reason; a meeting without this file
  // gets null.
  testing::write_file(dir_.path() / "recordings" / newer.id / "stopped", "Mikrofon weg.");

  // Compared as one text, so the order of the keys and the form of the numbers count. The newer
  // meeting has no segments.txt and therefore shows 0.0 seconds, and a pending recording is shown
  // as "waiting".
  EXPECT_EQ(call("list_meetings"),
            ok(R"([{"id":"1773446600000-00003a2b","title":"Alt","createdAt":1773446600000,)"
               R"("seconds":0.0,"status":"done","error":null,"audioDeleted":true,)"
               R"("stopped":"Mikrofon weg."},)"
               R"({"id":"1773446400000-00001a2b","title":"Teamrunde","createdAt":1773446400000,)"
               R"("seconds":10.5,"status":"waiting","error":"Keine Verbindung zum )"
               R"(Wendrova-Server. Wird nachgeholt.","audioDeleted":false,"stopped":null}])"));
}

// Checks the complete answer once without chosen names, then only selected fields after a name was
// chosen and the protocol removed.
TEST_F(MeetingCommandsTest, TheDetailShowsTheMeetingWithTheChosenNamesAndItsSendingState) {
  sign_in();
  team_rule(R"({"to":"company","domain":"example.com"})");
  auto meta = meeting();
  meta.summary->title = "Sprecher 1 und Sprecher 2";
  meta.summary->decisions = {"Sprecher 1 macht es."};
  // The protocol's guess is only a suggestion and changes no text. As an attendee matches it, the
  // fuller "Anna Berg" from the calendar is offered in its place.
  meta.summary->names = {{"Sprecher 1", "Anna", 0.9}};
  // The four attendees test the address suggestions: Carl is outside the company's domain and the
  // last one is the user, so only Anna and Bert are offered. All four still appear by name in the
  // attendee list.
  meta.event = audio::Event{"Runde",
                            {{"Anna Berg", "anna@example.com"},
                             {"Bert", "bert@example.com"},
                             {"Carl", "carl@extern.org"},
                             {"Ich", "ich@example.com"}}};
  store(meta);
  meetings::Share share;
  share.key = "k";
  // One address waiting and one done: the text speaks of 1 Teilnehmer, and "sent" is 1.
  share.pending = {"bert@example.com"};
  share.sent = {"dora@example.com"};
  // Far enough ahead that the share still counts as waiting whenever the test runs.
  share.due = 4'102'444'800'000;  // 2100
  share.automatic = true;
  ASSERT_TRUE(meetings::write_share_store(folder(), share));

  // The view keeps the title with its raw labels, while protocol, lines and markdown show "Ich".
  // The seconds of each speaker add up from the lines, 2.0 each, although the view says 0.0 for
  // lack of a segments.txt.
  EXPECT_EQ(
      call("get_meeting", id_args()),
      ok(R"({"view":{"id":"1773446400000-00001a2b","title":"Sprecher 1 und Sprecher 2",)"
         R"("createdAt":1773446400000,"seconds":0.0,"status":"done","error":null,)"
         R"("audioDeleted":false,"stopped":null},)"
         R"("share":{"text":"Das Protokoll geht um {zeit} Uhr an 1 Teilnehmer aus deiner Firma )"
         R"((@example.com). Bis dahin kannst du noch Sprecher benennen.","due":4102444800000,)"
         R"("expiresAt":null,"waiting":true,"canSend":true,"sent":1,)"
         R"("suggestions":["anna@example.com","bert@example.com"]},)"
         R"("summary":{"title":"Sprecher 1 und Ich","summary":"","decisions":)"
         R"(["Sprecher 1 macht es."],"todos":[],"questions":[],)"
         R"("names":[{"speaker":"Sprecher 1","name":"Anna","confidence":0.9}]},)"
         R"("lines":[{"speaker":"Sprecher 1","start":0.0,"end":2.0,"text":"Hallo"},)"
         R"({"speaker":"Ich","start":2.0,"end":4.0,"text":"Hi"}],)"
         R"("speakers":[{"label":"Sprecher 1","name":"Sprecher 1","me":false,"named":false,)"
         R"("seconds":2.0,"suggestion":"Anna Berg","fromCalendar":true},)"
         R"({"label":"Sprecher 2","name":"Ich","me":true,"named":false,"seconds":2.0,)"
         R"("suggestion":null,"fromCalendar":false}],)"
         R"("markdown":"# Sprecher 1 und Ich\n\n14.03.2026\n\n## Entscheidungen\n\n- Sprecher )"
         R"(1 macht es.\n\n## Transkript\n\n\n**Sprecher 1** (0:00)  \nHallo\n\n**Ich** )"
         R"((0:02)  \nHi\n","attendees":["Anna Berg","Bert","Carl","Ich"]})"));

  // Named: the name goes everywhere and leaves the attendee list; no protocol gives null.
  ASSERT_TRUE(audio::write_speaker_names(folder(), {{"Sprecher 1", "bert"}}));
  // Without a protocol there is nothing to send, so canSend turns false although a share is still
  // stored.
  meta.summary.reset();
  store(meta);
  auto named = call("get_meeting", id_args());
  ASSERT_TRUE(named && named->ok);
  auto detail = *base::parse_json_strict(named->body);
  EXPECT_EQ(detail["summary"], nullptr);
  EXPECT_EQ(detail["lines"][0]["speaker"], "bert");
  // The chosen name "bert" removes the attendee "Bert", so the match ignores case.
  EXPECT_EQ(detail["attendees"], base::Json({"Anna Berg", "Carl", "Ich"}));
  EXPECT_EQ(detail["share"]["canSend"], false);

  // An id that would lead out of the recordings folder gets the same answer as an unknown one.
  EXPECT_EQ(call("get_meeting", R"({"id":"../x"})"), fail("Gibt es nicht."));
}

// Compares the whole stored share after each command, so a change to a field that the command
// should leave alone shows up as well.
TEST_F(MeetingCommandsTest, StoppingAndHurryingChangeOnlyTheirFieldsOfTheShare) {
  store(meeting());
  EXPECT_EQ(call("share_protocol_stop", id_args()), fail("Gibt es nicht."));
  EXPECT_EQ(call("share_protocol_now", id_args()), fail("Gibt es nicht."));
  // The values differ from zero and empty so that an unwanted reset becomes visible.
  meetings::Share share;
  share.key = "k";
  share.pending = {"b@x.de"};
  share.sent = {"a@x.de"};
  share.due = 99;
  share.next_try = 77;
  share.attempts = 2;
  share.error = "Wird später nachgeholt.";
  share.expires_at = 5;
  ASSERT_TRUE(meetings::write_share_store(folder(), share));

  EXPECT_EQ(call("share_protocol_now", id_args()), ok("null"));
  // Hurrying only clears the two times. The two attempts and the error stay until something else
  // changes them.
  auto expected = share;
  expected.due = 0;
  expected.next_try = 0;
  EXPECT_EQ(meetings::read_share_store(folder()), expected);

  EXPECT_EQ(call("share_protocol_stop", id_args()), ok("null"));
  // Stopping empties the waiting addresses and drops the error, but keeps those already sent to.
  expected.pending.clear();
  expected.stopped = true;
  expected.error.reset();
  EXPECT_EQ(meetings::read_share_store(folder()), expected);
  // Hurrying a stopped share leaves it stopped.
  EXPECT_EQ(call("share_protocol_now", id_args()), ok("null"));
  EXPECT_EQ(call("share_protocol_stop", id_args()), ok("null"));
  EXPECT_EQ(meetings::read_share_store(folder()), expected);
}

// Addresses as a user might type them, separated by spaces: many_addresses(0, 2) gives p0 and p1.
// address_list() returns the same ones as the stored list should hold them.
std::string many_addresses(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += "p" + std::to_string(i) + "@example.com ";
  return out;
}

std::vector<std::string> address_list(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back("p" + std::to_string(i) + "@example.com");
  return out;
}

// Each case sets the rule and the earlier share, sends typed text and checks the answer and the
// waiting addresses. On success the flags, the due time and the key are checked too.
TEST_F(MeetingCommandsTest, SendingToTypedAddressesFollowsTheTeamsRule) {
  sign_in();
  store(meeting());
  struct Case {
    const char* what;
    std::string rule;
    std::optional<meetings::Share> before;
    std::string addresses;
    Answer answer;
    std::vector<std::string> pending;  // afterwards
  };
  // A new send has to wipe the stop, the refusal, the error and the due time, yet keep the key.
  // Anna already has the protocol, so of the two typed addresses only Bert's is added.
  meetings::Share stopped;
  stopped.key = "alter-schluessel";
  stopped.stopped = true;
  stopped.failed = true;
  stopped.error = "Nein.";
  stopped.due = 99;
  stopped.sent = {"anna@example.com"};
  meetings::Share full;
  full.key = "k";
  full.sent = address_list(0, 30);
  // Leaves 29 sent, so the limit of 30 has room for one: of three new addresses p40 is taken and
  // two are reported as left out.
  meetings::Share almost = full;
  almost.sent.pop_back();
  const std::string kAll = R"({"to":"all"})";
  const std::string kCompany = R"({"to":"company","domain":"example.com"})";
  // The rule is applied before the limit. Of 201 addresses one is foreign and named as such; of
  // the remaining 200 the first 30 are taken, which leaves the 170 in the answer.
  const Case cases[] = {
      {"one address written three ways",
       kAll,
       std::nullopt,
       "<Anna@Example.COM>, anna@example.com;",
       ok(R"("Geht an 1 Teilnehmer.")"),
       {"anna@example.com"}},
      {"company rule, one foreign",
       kCompany,
       std::nullopt,
       "bert@extern.org;carl@example.com",
       ok(R"("Geht an 1 Teilnehmer. Eine Adresse bekommt es nicht (so hat es dein Team )"
          R"(eingestellt).")"),
       {"carl@example.com"}},
      {"company rule, only foreign",
       kCompany,
       std::nullopt,
       "bert@extern.org",
       fail("Dein Team schickt Protokolle nur an Adressen @example.com."),
       {}},
      {"company rule without a domain",
       R"({"to":"company"})",
       std::nullopt,
       "bert@example.com",
       fail("An diese Adressen geht das Protokoll nicht."),
       {}},
      {"only the own address",
       kAll,
       std::nullopt,
       " ICH@example.com ",
       fail("Diese Adressen haben das Protokoll schon."),
       {}},
      {"31 addresses", kAll, std::nullopt, many_addresses(0, 31),
       ok(R"("Geht an 30 Teilnehmer. Eine Adresse bekommt es nicht: Ein Protokoll geht an )"
          R"(höchstens 30 Personen.")"),
       address_list(0, 30)},
      {"201 addresses, one foreign", kCompany, std::nullopt,
       many_addresses(0, 200) + " fremd@extern.org",
       ok(R"("Geht an 30 Teilnehmer. Eine Adresse bekommt es nicht (so hat es dein Team )"
          R"(eingestellt). 170 weitere bekommen es nicht: Ein Protokoll geht an höchstens 30 )"
          R"(Personen.")"),
       address_list(0, 30)},
      {"29 sent, three new",
       kAll,
       almost,
       many_addresses(40, 3),
       ok(R"("Geht an 1 Teilnehmer. 2 Adressen bekommen es nicht: Ein Protokoll geht an )"
          R"(höchstens 30 Personen.")"),
       {"p40@example.com"}},
      {"not addresses",
       kAll,
       std::nullopt,
       "<script>@x.de javascript:alert(1)@x.de",
       fail("Bitte mindestens eine E-Mail-Adresse eingeben."),
       {}},
      {"30 sent",
       kAll,
       full,
       "neu@example.com",
       fail("Ein Protokoll geht an höchstens 30 Personen."),
       {}},
      {"stopped and refused before",
       kAll,
       stopped,
       "anna@example.com bert@example.com",
       ok(R"("Geht an 1 Teilnehmer.")"),
       {"bert@example.com"}},
      {"nothing typed",
       kAll,
       std::nullopt,
       " ;, @x.de",
       fail("Bitte mindestens eine E-Mail-Adresse eingeben."),
       {}},
      {"no team rule",
       "null",
       std::nullopt,
       "anna@example.com",
       fail("Dein Team hat das Verschicken von Protokollen nicht eingeschaltet."),
       {}},
  };
  for (const auto& c : cases) {
    // Makes the cases independent of each other. Removing a file that is not there is no error,
    // which matters after a refused case.
    std::filesystem::remove(folder() / "share.json");
    if (c.before) {
      ASSERT_TRUE(meetings::write_share_store(folder(), *c.before));
    }
    team_rule(c.rule);
    base::Json args = {{"id", kId}, {"addresses", c.addresses}};
    EXPECT_EQ(call("share_protocol_to", base::to_compact_json(args)), c.answer) << c.what;
    auto share = meetings::read_share_store(folder());
    // A refused send may leave no share at all; that counts as no waiting addresses.
    EXPECT_EQ(share ? share->pending : std::vector<std::string>{}, c.pending) << c.what;
    // Has to come before the checks below, because they dereference the share, which a refused
    // case need not have.
    if (!c.answer.ok) continue;
    EXPECT_FALSE(share->stopped || share->failed || share->error) << c.what;
    EXPECT_EQ(share->due, 0u) << c.what;
    if (c.before) {
      // An existing share keeps its key over a further send; only a first send makes a new one.
      EXPECT_EQ(share->key, c.before->key) << c.what;
    } else {
      EXPECT_EQ(share->key.size(), 43u) << c.what;
    }
  }
}

// Removes one obstacle after another, which also fixes the order of the checks: the recording must
// exist, then have a protocol, and only then is the sign-in asked for.
TEST_F(MeetingCommandsTest, SendingNeedsAFinishedProtocolAndASignedInUser) {
  // Allows every address, so the refusals below cannot come from the team's rule.
  team_rule(R"({"to":"all"})");
  const std::string args =
      base::to_compact_json(base::Json{{"id", kId}, {"addresses", "anna@example.com"}});
  EXPECT_EQ(call("share_protocol_to", args), fail("Gibt es nicht."));
  auto meta = meeting();
  meta.summary.reset();
  store(meta);
  EXPECT_EQ(call("share_protocol_to", args), fail("Das Protokoll ist noch nicht fertig."));
  store(meeting());
  EXPECT_EQ(call("share_protocol_to", args), fail("Bitte zuerst unter Konto anmelden."));
  // None of the refused calls may leave a share behind that could be sent later.
  EXPECT_FALSE(std::filesystem::exists(folder() / "share.json"));
}

}  // namespace
}  // namespace wendrova::bridge::meeting_commands_test
