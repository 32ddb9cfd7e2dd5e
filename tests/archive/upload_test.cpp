/*
 * Runs the archive's command line tool against a local test server and checks what a pass uploads,
 * what it writes to the local record and when it stops. A pass picks the due recordings from the
 * folder, sends them oldest first as sealed items and notes the stored ones in the record. Tests
 * and pass share that record: some tests change it, or a recording, while the server holds a
 * request, to check that the pass notices before it writes. The fixture switches the archive on
 * first, and the recordings are placed around the time this happened.
 */
#include "archive/upload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "archive/keys.h"
#include "archive_fixture.h"
#include "audio/recordings.h"
#include "audio/speakers.h"

namespace wendrova::archive {
namespace {

// The items are opened by this separate Python script and not by the C++ code under test, so a
// mistake that sealing and opening share there would still show.
const std::filesystem::path kOpener =
    std::filesystem::path(WENDROVA_SOURCE_DIR) / "tests" / "archive" / "open_items.py";

// A folder whose tool switched the archive of team-1 on, with dictations archived.
class UploadTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    sign_in(f_, "a@praxis.de");
    const ToolRun on = run(f_, {"einschalten"});
    ASSERT_EQ(on.code, 0) << on.err;
    // The tool prints the recovery key after the first ": " in its grouped form of 39 characters;
    // the 32 characters without dashes are kept.
    recovery_ = normalize_code(on.out.substr(on.out.find(": ") + 2, 39));
    auto state = storage::load_archive_state(f_.store);
    ASSERT_TRUE(state);
    state->dictations = true;
    ASSERT_TRUE(storage::save_archive_state(f_.store, *state));
    // The time from which recordings count as new enough; the tests give their times relative to
    // it.
    since_ = state->since;
    // Signing in and switching on made requests too; dropping them lets a test count its own.
    server_.clear_requests();
  }

  std::filesystem::path folder(const std::string& id) {
    return f_.dir.path() / std::string(kCliRecordingsFolder) / id;
  }

  // Writes a recording as a folder with its meta data alone. A second call with the same id
  // replaces the meta data, which is how a test changes a recording during its upload.
  void write(const std::string& id, std::uint64_t created_at, std::optional<std::string> text,
             audio::RecordingState state = audio::RecordingState::kDone,
             audio::RecordingKind kind = audio::RecordingKind::kDictation) {
    audio::Meta meta;
    meta.id = id;
    meta.kind = kind;
    meta.state = state;
    meta.created_at = created_at;
    meta.language = "de";
    meta.text = std::move(text);
    std::filesystem::create_directories(folder(id));
    ASSERT_TRUE(audio::write_meta(folder(id), meta));
  }

  // Keeps the order of the server's request list, so a comparison checks the upload order along
  // with the ids.
  std::vector<std::string> put_ids() const {
    std::vector<std::string> ids;
    for (const auto& r : server_.requests())
      if (r.method == "PUT") ids.push_back(r.path.substr(std::string("/v1/archive/items/").size()));
    return ids;
  }

  // Throws when there is no record; the test that expects none loads it directly instead.
  storage::ArchiveState record() const { return storage::load_archive_state(f_.store).value(); }

  // The items' plaintexts as an opener that holds only the recovery key reads them.
  Json open_with_recovery_key(const Json& items) {
    api::HttpRequest get{api::HttpMethod::Get,
                         server_.base_url() + "/_standin/archive?team=team-1",
                         {},
                         std::nullopt,
                         "",
                         {}};
    auto team = base::parse_json_strict(client_.http->send(get).value().body).value();
    testing::TempDir dir;
    // The job holds the recovery key, the key id and wrapped team key as the server has them, and
    // the items. The local team key is not in it, so opening shows that the recovery key is
    // enough.
    const Json job = {{"recoveryKey", recovery_},
                      {"teamId", "team-1"},
                      {"keyId", team["keyId"]},
                      {"recoveryBlob", team["recovery"]},
                      {"items", items}};
    testing::write_file(dir / "job.json", base::to_compact_json(job));
    // The single quotes keep a path with blanks in one piece for the shell.
    const std::string command = "python3 '" + kOpener.string() + "' '" +
                                (dir / "job.json").string() + "' > '" +
                                (dir / "out.json").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "python3 with python3-cryptography is needed";
    auto out = base::parse_json_strict(testing::read_file(dir / "out.json"));
    EXPECT_TRUE(out);
    return out ? *out : Json::array();
  }

  Folder f_;
  std::string recovery_;
  std::uint64_t since_ = 0;
};

TEST_F(UploadTest, DueDictationsGoUpOldestFirstAndOpenWithTheRecoveryKeyAlone) {
  write("r-30", since_ + 30, "Dritter Text");
  write("r-10", since_ + 10, "Erster  Text\nmit Umbruch");
  write("r-20", since_ + 20, "Zweiter Text");
  // None of the next four is due: one was made before switching on, one is unfinished, one is
  // blank and one has no text.
  write("r-old", since_ - 1, "Vor dem Einschalten");
  write("r-pending", since_ + 5, "Noch unterwegs", audio::RecordingState::kPending);
  write("r-blank", since_ + 6, " \n ");
  write("r-none", since_ + 7, std::nullopt);
  // A folder whose meta names another id is not sent under either name.
  write("r-moved", since_ + 8, "Verschoben");
  std::filesystem::rename(folder("r-moved"), folder("r-elsewhere"));

  const ToolRun first = run(f_, {"hochladen"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "3 hochgeladen\n");
  EXPECT_EQ(put_ids(), (std::vector<std::string>{"r-10", "r-20", "r-30"}));

  Json items = Json::array();
  for (const auto& put : server_.requests()) {
    if (put.method != "PUT") continue;
    auto body = put.json().value();
    const std::string data = body["data"].get<std::string>();
    // The whole body is compared: a dictation is not shared, and a first upload carries no replace
    // field.
    EXPECT_EQ(put.body, R"({"kind":"dictation","shared":false,"keyId":1,"data":")" + data + "\"}");
    // The prefix /v1/archive/items/ has 18 characters; what follows is the id.
    items.push_back({{"id", put.path.substr(18)}, {"kind", "dictation"}, {"data", data}});
  }
  // Builds the plaintext expected from the opener. The text keeps its double blank and line break,
  // while the title is passed in with both collapsed to single blanks.
  auto entry = [&](std::uint64_t at, const std::string& text, const std::string& title) {
    return R"({"kind":"dictation","language":"de","original":null,"startedAt":)" +
           std::to_string(at) + R"(,"text":)" + base::to_compact_json(Json(text)) +
           R"(,"title":")" + title + R"(","v":1})";
  };
  EXPECT_EQ(open_with_recovery_key(items),
            (Json{entry(since_ + 10, "Erster  Text\nmit Umbruch", "Erster Text mit Umbruch"),
                  entry(since_ + 20, "Zweiter Text", "Zweiter Text"),
                  entry(since_ + 30, "Dritter Text", "Dritter Text")}));
  EXPECT_EQ(record().sent, (std::vector<std::string>{"r-10", "r-20", "r-30"}));

  server_.clear_requests();
  EXPECT_EQ(run(f_, {"hochladen"}).out, "0 hochgeladen\n");
  // With nothing due, the pass does not contact the server at all.
  EXPECT_TRUE(server_.requests().empty());

  ASSERT_TRUE(storage::mark_for_resend(f_.store, "r-20"));
  EXPECT_EQ(run(f_, {"hochladen"}).out, "1 hochgeladen\n");
  auto resend = server_.requests_to("/v1/archive/items/r-20");
  ASSERT_EQ(resend.size(), 1u);
  // A resend differs from a first upload by this field. Afterwards the mark is gone and the id
  // still stands just once in the sent list.
  EXPECT_TRUE(resend[0].body.ends_with(R"(","replace":true})")) << resend[0].body;
  EXPECT_EQ(record().sent, (std::vector<std::string>{"r-10", "r-20", "r-30"}));
  EXPECT_TRUE(record().resend.empty());
}

TEST_F(UploadTest, ARefusedFirstUploadHoldsNoOtherBackWhileAServerFailureStopsThePass) {
  write("r-1", since_ + 1, "Eins");
  write("r-2", since_ + 2, "Zwei");
  write("r-3", since_ + 3, "Drei");
  // A 400 concerns this one item, so the pass goes on with the others, but the run ends with code
  // 1 and the server's message. The id is not noted as sent, so the next run tries it again.
  answer("/v1/archive/items/r-1", 400, R"({"message":"Zu groß.","error":"too_large"})");
  const ToolRun refused = run(f_, {"hochladen"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "2 hochgeladen\n");
  EXPECT_EQ(refused.err, "archiv: Zu groß.\n");
  EXPECT_EQ(record().sent, (std::vector<std::string>{"r-2", "r-3"}));

  server_.clear_requests();
  EXPECT_EQ(run(f_, {"hochladen"}).out, "1 hochgeladen\n");
  EXPECT_EQ(put_ids(), (std::vector<std::string>{"r-1"}));

  write("r-4", since_ + 4, "Vier");
  write("r-5", since_ + 5, "Fünf");
  // A 503 concerns the server as a whole, so the pass stops here and r-5 is not tried.
  answer("/v1/archive/items/r-4", 503, R"({"message":"Später.","error":"busy"})");
  server_.clear_requests();
  const ToolRun busy = run(f_, {"hochladen"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.out, "0 hochgeladen\n");
  EXPECT_EQ(put_ids(), (std::vector<std::string>{"r-4"}));
  // The list follows the order in which uploads succeeded and not the age of the recordings: r-1,
  // refused at first, stands last.
  EXPECT_EQ(record().sent, (std::vector<std::string>{"r-2", "r-3", "r-1"}));
}

// The list of uploads kept every id ever sent: at about 35,000 the record passed the 1 MiB it
// is read back with, and the archive counted as not joined from then on.
TEST_F(UploadTest, TheRecordKeepsOnlyUploadsStillOnDiskAndTheArchiveStaysJoined) {
  auto state = record();
  // These ids have 22 characters (13 digits, a dash and eight hex digits), so each one adds the
  // same number of bytes to the record.
  auto id_of = [](std::size_t n) {
    char id[32];
    std::snprintf(id, sizeof id, "1600000000000-%08zx", n);
    return std::string(id);
  };
  // Estimates the size of the record from its indented JSON form; the size of the real file is
  // checked before the run.
  auto size_of = [](const storage::ArchiveState& s) {
    return base::to_pretty_json(storage::archive_state_to_json(s)).size();
  };
  // Uploads of recordings deleted long ago, to just below the read limit.
  state.sent.push_back(id_of(0));
  const std::size_t one = size_of(state);
  state.sent.push_back(id_of(1));
  // The cost of one more id, with its quotes, indentation and separator.
  const std::size_t step = size_of(state) - one;
  // n ids take one + (n - 1) * step bytes. With the count computed below that is at most limit - 3
  // * step, which leaves three entries of room. At a step of 30 bytes, for instance, the count
  // comes to about 34,900.
  const std::size_t limit = std::size_t{1} << 20;
  // Room left for the two ids below and one upload more.
  const std::size_t count = 2 + (limit - 4 * step - one) / step;
  while (state.sent.size() < count) state.sent.push_back(id_of(state.sent.size()));
  ASSERT_GT(state.sent.size(), 34'000u);
  // Still on disk: one that went up before, and one whose meta.json cannot be read just now.
  write("r-kept", since_ + 1, "Schon oben");
  state.sent.push_back("r-kept");
  // An unreadable meta.json must not count as a deleted recording: if its id were dropped, the
  // recording would go up a second time once the file can be read again.
  std::filesystem::create_directories(folder("r-broken"));
  testing::write_file(folder("r-broken") / "meta.json", "{kaputt");
  state.sent.push_back("r-broken");
  ASSERT_TRUE(storage::save_archive_state(f_.store, state));
  ASSERT_LT(
      std::filesystem::file_size(storage::protected_record_path(f_.store.store, f_.store.name)),
      limit);

  for (int i = 0; i < 4; ++i) write("r-new-" + std::to_string(i), since_ + 10 + i, "Neu");
  EXPECT_EQ(run(f_, {"hochladen"}).out, "4 hochgeladen\n");
  auto after = storage::load_archive_state(f_.store);
  ASSERT_TRUE(after) << "the archive no longer counts as joined";
  // Ids without a folder are gone; the two still on disk keep their order, and the new uploads
  // follow.
  EXPECT_EQ(after->sent, (std::vector<std::string>{"r-kept", "r-broken", "r-new-0", "r-new-1",
                                                   "r-new-2", "r-new-3"}));
  server_.clear_requests();
  EXPECT_EQ(run(f_, {"hochladen"}).out, "0 hochgeladen\n");
  EXPECT_TRUE(put_ids().empty());
}

// A proxy or a captive portal answers 2xx with a page of its own; the server never saw the item.
TEST_F(UploadTest, OnlyTheServersAnswerForAStoredItemCountsAsStored) {
  write("r-1", since_ + 1, "Eins");
  write("r-2", since_ + 2, "Zwei");
  struct Case {
    int status;
    std::string body;
    std::string content_type;
  };
  // Each row has a 2xx status but no JSON object as its body: a page, two empty bodies, an array
  // and a string.
  for (const Case& c :
       {Case{200, "<html><body>Bitte anmelden</body></html>", "text/html"},
        Case{200, "", "application/json"}, Case{204, "", "text/plain"},
        Case{200, "[]", "application/json"}, Case{200, "\"ok\"", "application/json"}}) {
    SCOPED_TRACE(c.body);
    standin::Script s;
    s.path = "/v1/archive/items/r-1";
    s.status = c.status;
    s.body = c.body;
    s.content_type = c.content_type;
    server_.script(std::move(s));
    server_.clear_requests();
    const ToolRun run_once = run(f_, {"hochladen"});
    EXPECT_EQ(run_once.code, 1);
    EXPECT_EQ(run_once.out, "0 hochgeladen\n");
    // Reported like a server that cannot be reached, and treated so: the pass stops before r-2,
    // and r-1 is not noted as sent.
    EXPECT_EQ(run_once.err, "archiv: Keine Verbindung zum Wendrova-Server.\n");
    EXPECT_EQ(put_ids(), (std::vector<std::string>{"r-1"}));
    EXPECT_TRUE(record().sent.empty());
  }
  // The scripted answers are used up. As nothing was noted before, both recordings are still due.
  server_.clear_requests();
  EXPECT_EQ(run(f_, {"hochladen"}).out, "2 hochgeladen\n");
  EXPECT_EQ(put_ids(), (std::vector<std::string>{"r-1", "r-2"}));
  EXPECT_EQ(record().sent, (std::vector<std::string>{"r-1", "r-2"}));
}

TEST_F(UploadTest, ARecordingChangedWhileItsUploadRunsGoesUpAgain) {
  write("r-1", since_ + 1, "Erste Fassung");
  standin::Script hold;
  hold.path = "/v1/archive/items/r-1";
  // The server keeps the request open until it is released, so the change below falls between the
  // sending and the noting of the result.
  hold.hold = true;
  server_.script(hold);
  // The pass blocks while its request is held, so it runs on a thread of its own. Waiting until
  // the server holds the request makes sure that the first version has already been sent.
  auto pass = std::async(std::launch::async, [&] { return run(f_, {"hochladen"}); });
  ASSERT_TRUE(server_.wait_held(hold.path, 1, std::chrono::seconds(20)));
  write("r-1", since_ + 1, "Zweite Fassung");
  server_.release(hold.path);
  EXPECT_EQ(pass.get().out, "1 hochgeladen\n");
  // The server has the first version, so the id counts as sent; the resend mark makes the second
  // version due in the next run.
  EXPECT_EQ(record().sent, (std::vector<std::string>{"r-1"}));
  EXPECT_EQ(record().resend, (std::vector<std::string>{"r-1"}));

  EXPECT_EQ(run(f_, {"hochladen"}).out, "1 hochgeladen\n");
  EXPECT_TRUE(record().resend.empty());
}

TEST_F(UploadTest, APassStopsWhenTheRecordIsReplacedOrForgottenMeanwhile) {
  struct Case {
    const char* why;
    std::function<void(storage::ArchiveState&)> change;  // none: the record is deleted
  };
  // The first four rows each change one field that tells one joining from another: key, key id,
  // time or team. The last one removes the record.
  const Case cases[] = {
      {"another key of the same team",
       [](storage::ArchiveState& s) { s.key = crypto::encode_b64(std::string(32, 'k')); }},
      {"another key id", [](storage::ArchiveState& s) { s.key_id = 2; }},
      {"joined anew", [](storage::ArchiveState& s) { s.since += 1; }},
      {"another team", [](storage::ArchiveState& s) { s.team_id = "team-2"; }},
      {"forgotten", nullptr},
  };
  write("r-1", since_ + 1, "Eins");
  write("r-2", since_ + 2, "Zwei");
  const storage::ArchiveState original = record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each round starts from the record in which nothing is sent yet, so r-1 is due again.
    ASSERT_TRUE(storage::save_archive_state(f_.store, original));
    standin::Script hold;
    hold.path = "/v1/archive/items/r-1";
    hold.hold = true;
    server_.script(hold);
    server_.clear_requests();
    auto pass = std::async(std::launch::async, [&] { return run(f_, {"hochladen"}); });
    ASSERT_TRUE(server_.wait_held(hold.path, 1, std::chrono::seconds(20)));
    storage::ArchiveState changed = original;
    if (c.change) {
      c.change(changed);
      ASSERT_TRUE(storage::save_archive_state(f_.store, changed));
    } else {
      storage::remove_protected_record(f_.store.store, f_.store.name);
    }
    server_.release(hold.path);
    // r-1 did reach the server, but under a record that no longer holds, so it is not counted, and
    // r-2 is not sent with the old key.
    EXPECT_EQ(pass.get().out, "0 hochgeladen\n");
    EXPECT_EQ(put_ids(), (std::vector<std::string>{"r-1"}));
    if (c.change) {
      // The whole record is compared, so an r-1 added to its sent list would show. In the other
      // branch, a deleted record must not be written anew.
      EXPECT_EQ(storage::load_archive_state(f_.store), changed);
    } else {
      EXPECT_FALSE(storage::load_archive_state(f_.store));
    }
  }
}

TEST_F(UploadTest, AMeetingsFirstUploadIsSharedAndToldToTheTeamChatButItsResendIsNot) {
  // Lets an address of the test server pass as a webhook address, which otherwise has to begin
  // with Slack's own.
  hl_->system_.set_env("WENDROVA_SLACK_WEBHOOK_PREFIX", server_.base_url() + "/services/");
  const std::string hook = server_.base_url() + "/services/T0/B0/x";
  auto state = record();
  state.slack_url = hook;
  ASSERT_TRUE(storage::save_archive_state(f_.store, state));
  write("m-1", since_ + 1, std::nullopt, audio::RecordingState::kDone,
        audio::RecordingKind::kMeeting);
  // The helper writes neither lines nor a protocol, without which a meeting is not due, so the
  // meta data is read back, filled in and written again.
  auto meta = audio::read_meta(folder("m-1")).value();
  meta.lines = {{"Sprecher 2", 0.0, 1.5, "Guten Morgen"}};
  audio::Summary summary;
  summary.title = "Planung <!channel> & Sprecher 2";
  summary.summary = "Sprecher 1 und Sprecher 2 planen.";
  summary.todos = {"Sprecher 2 bucht <b>"};
  meta.summary = summary;
  meta.me = "Sprecher 1";
  ASSERT_TRUE(audio::write_meta(folder("m-1"), meta));
  ASSERT_TRUE(audio::write_speaker_names(folder("m-1"), {{"Sprecher 2", "Eva"}}));

  EXPECT_EQ(run(f_, {"hochladen"}).out, "1 hochgeladen\n");
  auto put = server_.requests_to("/v1/archive/items/m-1").at(0);
  const std::string data = put.json().value()["data"].get<std::string>();
  // A meeting goes up as shared, unlike a dictation.
  EXPECT_EQ(put.body, R"({"kind":"meeting","shared":true,"keyId":1,"data":")" + data + "\"}");
  auto posts = server_.requests_to("/services/T0/B0/x");
  ASSERT_EQ(posts.size(), 1u);
  // In the notice the speaker marked as me reads "Ich", and the other one has the name written
  // next to the recording. Angle brackets and ampersands are escaped.
  EXPECT_EQ(posts[0].json().value()["text"],
            "*Planung &lt;!channel&gt; &amp; Eva*\nIch und Eva planen.\n\n*To-dos*\n"
            "\u2022 Eva bucht &lt;b&gt;\n");
  auto opened =
      open_with_recovery_key(Json::array({{{"id", "m-1"}, {"kind", "meeting"}, {"data", data}}}));
  EXPECT_NE(opened[0].get<std::string>().find(R"("lines":[{"end":1.5,"speaker":"Eva")"),
            std::string::npos)
      << opened;

  // A name given while the upload is on its way sends the meeting again, as a replace.
  ASSERT_TRUE(storage::mark_for_resend(f_.store, "m-1"));
  standin::Script hold;
  hold.path = "/v1/archive/items/m-1";
  hold.hold = true;
  server_.script(hold);
  auto pass = std::async(std::launch::async, [&] { return run(f_, {"hochladen"}); });
  ASSERT_TRUE(server_.wait_held(hold.path, 1, std::chrono::seconds(20)));
  ASSERT_TRUE(audio::write_speaker_names(folder("m-1"), {{"Sprecher 2", "Eva Roth"}}));
  server_.release(hold.path);
  EXPECT_EQ(pass.get().out, "1 hochgeladen\n");
  // The names changed after the held upload had taken them, so the mark has to survive this pass;
  // the next one sends the new name and clears it.
  EXPECT_EQ(record().resend, (std::vector<std::string>{"m-1"}));
  EXPECT_EQ(run(f_, {"hochladen"}).out, "1 hochgeladen\n");
  EXPECT_TRUE(record().resend.empty());
  EXPECT_EQ(record().sent, (std::vector<std::string>{"m-1"}));
  auto puts = server_.requests_to("/v1/archive/items/m-1");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_TRUE(puts[2].body.ends_with(R"(","replace":true})"));
  // Three uploads but a single notice: the two resends are not announced.
  EXPECT_EQ(server_.requests_to("/services/T0/B0/x").size(), 1u);
}

TEST_F(UploadTest, TheChatNoticeIsPostedAsItsTextWithoutCredential) {
  post_slack_notice(server_.base_url() + "/services/T0/B0/x", "*Planung*\n");
  auto posts = server_.requests_to("/services/T0/B0/x");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"text":"*Planung*\n"})");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  // This request goes to the chat service, which must not be given the sign-in for the archive
  // server.
  EXPECT_FALSE(posts[0].header("Authorization"));
  // A webhook that is not there is dropped without a word.
  post_slack_notice("http://127.0.0.1:9/services/x", "*Planung*\n");
}

}  // namespace
}  // namespace wendrova::archive
