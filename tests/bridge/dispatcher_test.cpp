#include "bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <set>

#include "bar/bar.h"
#include "bridge/args.h"
#include "bridge_fixture.h"

namespace wendrova::bridge {
namespace {

// The wording names key and command twice: for copy_text without text it is "invalid args `text`
// for command `copy_text`: command copy_text missing required key text".
std::string missing(const std::string& command, const std::string& key) {
  return "invalid args `" + key + "` for command `" + command + "`: command " + command +
         " missing required key " + key;
}

// For a key that is there but has the wrong type or value; why is the reason alone, such as
// "invalid type: null, expected a string".
std::string invalid(const std::string& command, const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

const std::string kNoArchive = "Dieser Computer hat das Archiv noch nicht.";
// Expected for a complete support message, because nothing listens at the fixture's default
// address.
const std::string kNotSent =
    "Senden hat nicht geklappt. Bitte später nochmal oder schreib an hilfe@wendrova.de.";
// A review with every field present, where % stands in for the rating. Its one-letter text is too
// short on purpose, so even a good rating ends in a failure before anything is sent.
const std::string kReview = R"({"rating":%,"text":"t","publish":false,"name":"","role":"",)"
                            R"("city":"","email":"a@b.de"})";

// Puts the rating in as raw JSON without quotes, so 2.5 and -1 arrive as numbers. The template
// must hold a % or find gives npos and replace throws.
std::string review_with(const std::string& rating) {
  std::string args = kReview;
  return args.replace(args.find('%'), 1, rating);
}

// One call and what it must answer.
struct Row {
  std::string command;
  std::string args;
  // None: the call only has to be answered (its answer comes from the server's absence).
  std::optional<Answer> answer;
};

class DispatcherTableTest : public BridgeTest {};

TEST_F(DispatcherTableTest, EveryCommandAnswersExactlyAsItsArgumentsAndBodySay) {
  auto ok = BridgeTest::ok;
  auto fail = BridgeTest::fail;
  // The rows run in this order on one Core, so a row sees what earlier ones left behind. Arguments
  // are read before the command's body runs: a rating of 256 fails as outside 0 to 255, while 0
  // can be read and is then refused by the body, which wants 1 to 5 stars. Unknown keys are
  // ignored, and for an optional key null is the same as leaving it out. An id that is no plain
  // name, such as "../x", gets the same answer as one that does not exist.
  const std::vector<Row> rows = {
      {"list_mics", "{}", std::nullopt},
      {"copy_text", "{}", fail(missing("copy_text", "text"))},
      {"copy_text", R"({"text":"Hallo","other":1})", ok("null")},
      {"retry_now", "{}", ok("null")},
      {"open_help", "{}", ok("null")},
      {"pause_hotkey", "{}", fail(missing("pause_hotkey", "pause"))},
      {"pause_hotkey", R"({"pause":"ja"})",
       fail(invalid("pause_hotkey", "pause", R"(invalid type: string "ja", expected a boolean)"))},
      {"pause_hotkey", R"({"pause":false})", ok("null")},
      {"bar_buttons", R"({"rects":[[1,2,3,4],[1,2,3]]})",
       fail(invalid("bar_buttons", "rects", "invalid length 3, expected an array of length 4"))},
      {"bar_buttons", R"({"rects":{}})",
       fail(invalid("bar_buttons", "rects", "invalid type: map, expected a sequence"))},
      {"bar_buttons", R"({"rects":[[0,0.5,10,20]]})", ok("null")},
      {"share_protocol_now", "{}", fail(missing("share_protocol_now", "id"))},
      {"share_protocol_now", R"({"id":"1-a"})", fail("Gibt es nicht.")},
      {"save_settings", "{}", fail(missing("save_settings", "settings"))},
      {"save_settings", R"({"settings":{"sounds":"laut"}})",
       fail(invalid("save_settings", "settings", "expected a boolean at `sounds`"))},
      {"set_autostart", R"({"on":1})",
       fail(invalid("set_autostart", "on", "invalid type: integer `1`, expected a boolean"))},
      {"set_autostart", R"({"on":true})", ok("true")},
      {"check_updates", "{}", ok("null")},
      {"rename_speaker", R"({"id":"1-a","label":"Sprecher 1"})",
       fail(missing("rename_speaker", "name"))},
      {"rename_speaker", R"({"id":"1-a","label":"Sprecher 1","name":"Eva"})",
       fail("Gibt es nicht.")},
      {"rename_speaker", R"({"id":"../x","label":"Sprecher 1","name":"Eva"})",
       fail("Gibt es nicht.")},
      {"ask_paste_permission", "{}", ok("true")},
      {"clear_history", "{}", ok("null")},
      {"delete_recording", R"({"id":"../x"})", fail("Gibt es nicht.")},
      {"retry_recording", R"({"id":5})",
       fail(invalid("retry_recording", "id", "invalid type: integer `5`, expected a string"))},
      {"keep_audio", "{}", fail(missing("keep_audio", "id"))},
      {"keep_audio", R"({"id":"a.b"})", fail("Gibt es nicht.")},
      {"open_archive", "{}", ok("null")},
      {"list_meetings", "{}", ok("[]")},
      {"get_meeting", R"({"id":null})",
       fail(invalid("get_meeting", "id", "invalid type: null, expected a string"))},
      {"get_meeting", R"({"id":"1-a"})", fail("Gibt es nicht.")},
      {"share_protocol_stop", R"({"id":"1-a"})", fail("Gibt es nicht.")},
      {"export_meeting", R"({"id":"1-a"})", fail("Gibt es nicht.")},
      {"calendar_state", "{}", ok(R"({"connected":false,"email":"","broken":false})")},
      {"toggle_meeting", "{}", std::nullopt},
      {"meeting_notice", "{}", std::nullopt},
      {"team_archive_settings", R"({"shareMeetings":true,"dictations":false})", fail(kNoArchive)},
      {"team_archive_settings", R"({"shareMeetings":true,"dictations":false,"slackUrl":null})",
       fail(kNoArchive)},
      {"team_archive_settings", R"({"shareMeetings":true,"dictations":false,"slackUrl":3})",
       fail(invalid("team_archive_settings", "slackUrl",
                    "invalid type: integer `3`, expected a string or null"))},
      {"team_archive_settings", R"({"dictations":false})",
       fail(missing("team_archive_settings", "shareMeetings"))},
      {"team_archive_forget", "{}", ok("null")},
      {"account_skip_relogin", "{}", ok("null")},
      {"use_original", "{}", ok("null")},
      {"toggle_formulate", "{}", ok("null")},
      {"bar_control", "{}", fail(missing("bar_control", "action"))},
      {"bar_control", R"({"action":"allow"})", ok("null")},
      {"bar_control", R"({"action":"discard","id":null})", ok("null")},
      {"bar_control", R"({"action":"discard","id":7})",
       fail(invalid("bar_control", "id", "invalid type: integer `7`, expected a string or null"))},
      {"team_archive_open_web", "{}", ok("null")},
      {"open_konto", "{}", fail("Die Kontoseite ist gerade nicht erreichbar.")},
      {"open_neuigkeiten", "{}", ok("null")},
      {"open_review_page", "{}", fail("Die Seite für Bewertungen ist gerade nicht bekannt.")},
      {"open_legal", "{}", fail(missing("open_legal", "page"))},
      {"open_legal", R"({"page":"AVV"})", fail("Diese Seite gibt es nicht.")},
      {"open_legal", R"({"page":" avv"})", fail("Diese Seite gibt es nicht.")},
      {"open_legal", R"({"page":"business"})", ok("null")},
      {"word_suggestions", "{}", ok("[]")},
      {"import_dragon_words", "{}", ok("null")},
      {"share_protocol_to", R"({"id":"1-a"})", fail(missing("share_protocol_to", "addresses"))},
      {"share_protocol_to", R"({"id":"1-a","addresses":"a@b.de"})", fail("Gibt es nicht.")},
      {"rewrite_protocol", R"({"id":"1-a","template":""})", fail("Gibt es nicht.")},
      {"calendar_connect", "{}", std::nullopt},
      {"calendar_disconnect", "{}", ok(R"({"connected":false,"email":"","broken":false})")},
      {"account_state", "{}", std::nullopt},
      {"account_login", "{}", fail(missing("account_login", "email"))},
      {"account_verify", R"({"requestId":"r"})", fail(missing("account_verify", "code"))},
      {"account_google", "{}", std::nullopt},
      {"account_microsoft", "{}", std::nullopt},
      {"account_logout", "{}", std::nullopt},
      {"account_delete", "{}", std::nullopt},
      {"team_archive_state", "{}", std::nullopt},
      {"team_archive_enable", "{}", std::nullopt},
      {"team_archive_join", "{}", fail(missing("team_archive_join", "code"))},
      {"team_archive_pair", "{}", fail(kNoArchive)},
      {"team_archive_mail", R"({"on":"ja"})",
       fail(
           invalid("team_archive_mail", "on", R"(invalid type: string "ja", expected a boolean)"))},
      {"team_archive_team_slack", R"({"url":""})", std::nullopt},
      {"whats_new", "{}", ok("null")},
      {"send_review", review_with("256"),
       fail(invalid("send_review", "rating",
                    "invalid value: integer `256`, expected an integer from 0 to 255"))},
      {"send_review", review_with("2.5"),
       fail(invalid("send_review", "rating",
                    "invalid type: floating point `2.5`, expected an integer from 0 to 255"))},
      {"send_review", review_with("-1"),
       fail(invalid("send_review", "rating",
                    "invalid value: integer `-1`, expected an integer from 0 to 255"))},
      {"send_review", review_with("0"), fail("Bitte wähle 1 bis 5 Sterne.")},
      {"send_review", review_with("5"), fail("Bitte schreib ein paar Worte.")},
      {"send_review", R"({"rating":5})", fail(missing("send_review", "text"))},
      {"send_support", R"({"category":"frage","text":"t","email":""})",
       fail("Bitte wähle, worum es geht.")},
      {"send_support", R"({"category":"fehler","text":"Das Mikro geht nicht.","email":""})",
       fail(kNotSent)},
      {"get_state", "{}", std::nullopt},
  };

  std::set<std::string> driven;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args);
    // Waits for the answer before the next row starts. None means that the dispatcher did not take
    // the name or that no answer came in time.
    auto answer = call(row.command, row.args);
    ASSERT_TRUE(answer.has_value()) << "not taken";
    if (row.answer) {
      EXPECT_EQ(*answer, *row.answer);
    }
    driven.insert(row.command);
  }
  // A command added to the table without a row above fails here. The opposite case, a row whose
  // name the table lacks, has already stopped the loop as not taken.
  for (const auto& entry : command_table())
    EXPECT_TRUE(driven.contains(std::string(entry.name))) << entry.name << " has no row";
}

TEST_F(DispatcherTableTest, ANameIsMatchedOnlyExactlyAndAnUnknownOneIsLeftToTheShell) {
  for (const std::string name :
       {"Get_state", "get_state ", " get_state", "getState", "get", "get_state\n", ""}) {
    // The brackets make blanks, a line break and the empty name visible in a failure message.
    SCOPED_TRACE("[" + name + "]");
    // No trimming, no change of case and no match by the beginning of a name: each of these is
    // refused, and call() then returns none.
    EXPECT_FALSE(call(name).has_value());
  }
  // Through the page's way in, the shell answers what the dispatcher did not take.
  shell::Builder builder;
  // The fixture's application has no invoke handler, because call() goes to the dispatcher
  // directly. This one is built on the same Core with the handler set, to take the whole way from
  // the page.
  builder.manage(core_);
  builder.invoke_handler(invoke_handler);
  auto app = builder.build();
  ASSERT_TRUE(app);
  auto reply = hl_->windows_.call_page("main", "Copy_text", R"({"text":"x"})")->get_future().get();
  EXPECT_FALSE(reply.ok);
  // The failure is JSON text, so the quotes belong to it.
  EXPECT_EQ(reply.json_or_error, R"("Command Copy_text not found")");
  // copy_text would have filled the clipboard; that it is empty shows that the name in the wrong
  // case did not run it.
  EXPECT_FALSE(hl_->clipboard_.content().has_value());
}

TEST_F(DispatcherTableTest, AFailedArgumentChangesNothing) {
  // Puts a known text on the clipboard first, so that a change by the failing call would show.
  ASSERT_TRUE(call("copy_text", R"({"text":"vorher"})"));
  EXPECT_EQ(call("copy_text", R"({"text":7})")->ok, false);
  EXPECT_EQ(hl_->clipboard_.content(), "vorher");

  EXPECT_EQ(call("bar_buttons", R"({"rects":[[1,2,3,4]]})"), ok("null"));
  // The first rectangle is valid and the second is not. The whole list has to be read before it
  // replaces the old one; otherwise 5, 6, 7, 8 would already be in place when the error turns up.
  EXPECT_FALSE(call("bar_buttons", R"({"rects":[[5,6,7,8],[1,2,"3",4]]})")->ok);
  EXPECT_EQ(bar::bar_rects(), (std::vector<bar::BarRect>{{1, 2, 3, 4}}));

  // Arguments that are no object are refused also by commands that read none.
  testing::write_file(dir_ / "history.json", "[]");
  // Two of these commands would leave a trace if they ran: clear_history on the file just written,
  // open_archive in the list of opened folders. Between them the shapes cover a string, a list and
  // a number.
  const std::pair<const char*, const char*> shapes[] = {
      {"clear_history", R"("alles")"}, {"open_archive", "[1]"}, {"get_state", "7"}};
  for (const auto& [command, args] : shapes) {
    EXPECT_EQ(call(command, args),
              fail("invalid args for command `" + std::string(command) + "`: invalid type: " +
                   describe_json(*base::parse_json_strict(args)) + ", expected a map"))
        << command;
  }
  // The file is still there and no folder was opened, so the refusal came before the commands did
  // their work.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "history.json"));
  EXPECT_TRUE(hl_->urls_.folders().empty());
  // Null is the one value besides an object that passes: it counts as no arguments, and the
  // command runs.
  EXPECT_EQ(call("clear_history", "null"), ok("null"));
}

// Starts four calls without waiting in between and gives them two different mistakes. If answers
// were swapped between calls, an even one would report the missing key or an odd one the wrong
// type.
TEST_F(DispatcherTableTest, AsyncCommandsAnswerEachCallOnItsOwn) {
  std::vector<std::future<Answer>> answers;
  std::vector<std::shared_ptr<std::promise<Answer>>> promises;
  for (int i = 0; i < 4; ++i) {
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    shell::Invoke invoke{"main", "account_login", base::Json::object(),
                         shell::Reply([promise](bool ok, std::string body) {
                           // The promise is held by the callback itself and so lives until the
                           // answer comes. Answering the same call twice would make set_value
                           // throw.
                           promise->set_value({ok, std::move(body)});
                         })};
    // Calls 0 and 2 get a number as the address, 1 and 3 get no address at all.
    if (i % 2 == 0) invoke.args["email"] = 5;
    // True says only that the call was taken; its result comes through the reply, failures of the
    // arguments included.
    ASSERT_TRUE(invoke_handler(handle_, invoke));
  }
  for (int i = 0; i < 4; ++i) {
    // The limit turns a lost answer into a failed test instead of one that hangs.
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answer = answers[i].get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, base::to_compact_json(
                               i % 2 == 0 ? invalid("account_login", "email",
                                                    "invalid type: integer `5`, expected a string")
                                          : missing("account_login", "email")));
  }
}

TEST_F(DispatcherTableTest, ACallWhoseTaskCannotStartIsStillAnswered) {
  // With the runtime gone, the task behind word_suggestions cannot start. The dispatcher still
  // takes the call, and the page must get the fixed failure text, not wait for an answer that
  // never comes. In the table above, with the runtime alive, the same command answers an empty
  // list.
  handle_.runtime().shutdown();
  auto answer = call("word_suggestions");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, fail(shell::kDroppedReply));
}

}  // namespace
}  // namespace wendrova::bridge
