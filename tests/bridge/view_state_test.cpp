/*
 * Compares the state that the bridge hands to the page with prepared data: recordings and JSON
 * files in the data folder, an install record, and values set directly in the core's state. One
 * test fixes the full text byte for byte, one checks the values that stand for missing data, and
 * one checks that a refused save leaves state, disk and registered keys as they were. Data set up
 * in files and in memory meets in view_state_json(), which get_state must repeat unchanged.
 */
#include "bridge/view_state.h"

#include <gtest/gtest.h>

#include "account/summary.h"
#include "api/install.h"
#include "audio/recordings.h"
#include "bridge_fixture.h"
#include "core/hotkey.h"
#include "shell/shortcut.h"

namespace wendrova::bridge {
namespace {

class ViewStateTest : public BridgeTest {
 protected:
  // The hot key problem is set through a free function and not through a member of the fixture, so
  // it is cleared here. Otherwise the text set by one test could show up in another that expects
  // null.
  void TearDown() override { core::set_hotkey_problem(std::nullopt); }

  // Writes one recording folder with its meta data. The time comes from the digits before the
  // first "-" of the id, so "1700000000002-aaaa0002" gives 1700000000002; an id that does not
  // begin with a number makes std::stoull throw.
  void recording(const std::string& id, std::optional<audio::RecordingKind> kind,
                 std::optional<audio::RecordingState> state, const std::string& segments = "",
                 std::optional<std::string> error = std::nullopt, bool failed = false) {
    audio::Meta meta;
    meta.id = id;
    meta.kind = kind;
    meta.state = state;
    meta.created_at = std::stoull(id.substr(0, id.find('-')));
    meta.error = std::move(error);
    meta.failed = failed;
    auto folder = dir_.path() / "recordings" / id;
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(audio::write_meta(folder, meta));
    // Without segments the file is left out altogether, which is the case that has to count as 0
    // seconds.
    if (!segments.empty()) testing::write_file(folder / "segments.txt", segments);
  }
};

TEST_F(ViewStateTest, AFixtureDataFolderGivesTheExactBytes) {
  using audio::RecordingKind;
  using audio::RecordingState;
  // The second column of the segments is summed: 1.500 + 2.250 gives the 3.75 seconds expected
  // below. This newer recording is written first and must also be listed first.
  recording("1700000000002-aaaa0002", RecordingKind::kDictation, RecordingState::kPending,
            "0 1.500\n1 2.250\n", "Keine Verbindung zum Wendrova-Server. Wird nachgeholt.");
  // A dictation without a state waits as well; one without segments has 0 seconds.
  recording("1700000000001-bbbb0001", std::nullopt, std::nullopt, "", std::nullopt, true);
  // This meeting and the two dictations after it, one done and one still recording, must stay out
  // of "pending", although they lie in the same folder.
  recording("1700000000003-cccc0003", RecordingKind::kMeeting, RecordingState::kPending,
            "0 30.000\n");
  recording("1700000000004-dddd0004", RecordingKind::kDictation, RecordingState::kDone);
  recording("1700000000005-eeee0005", RecordingKind::kDictation, RecordingState::kRecording);
  testing::write_file(dir_.path() / "history.json",
                      R"([{"at":20,"text":"Neu"},{"at":10,"text":"Alt","original":"alt"}])");
  testing::write_file(dir_.path() / "review.json",
                      R"({"firstOkAt":5,"ok":2,"lastErrorAt":7,"lastOk":true})");
  testing::write_file(dir_.path() / "team-snippets.json",
                      R"([{"cue":"Team","text":"Das \"Team\""}])");
  api::Install install;
  install.install_id = "i";
  install.token = "t";
  install.server = "http://127.0.0.1:9";
  install.swiss = "https://ch.example";
  install.swiss_offered = true;
  // This record's offer turns up as "offered" and "available" in the expected text. The next test
  // writes the same offer for a different server and gets neither.
  ASSERT_TRUE(api::write_install_file(core_->install.records, "install", install));
  {
    // The lock ends with the block, before view_state_json() reads the same state.
    auto state = core_->state.lock();
    state->settings.snippets = {{"gruss", "Viele Grüße"}};
    state->meeting.emplace();
    state->meeting->started = 1'700'000'000'500;
    // An offer without an address is not the same as no offer: it gives {"url":null} here, while
    // the next test, which sets no summary, expects a plain null.
    state->account_summary = core::AccountSummary{storage::ReviewOffer{std::nullopt}};
  }
  core::set_hotkey_problem("Strg+Alt+Leertaste benutzt schon ein anderes Programm.");

  // The comparison is by bytes, so the order of the members and the form of numbers count too: 0.0
  // must not become 0. A new member of the state has to be added here at its exact place.
  const std::string expected =
      R"({"settings":{"hotkey":"Control+Alt+Space","language":"de","smooth":true,"tone":"auto",)"
      R"("fixups":"","ignoredWords":[],"history":true,"sounds":true,"duckMusic":true,"mic":"",)"
      R"("archiveDays":30,"swiss":true,"detectMeetings":true,"domains":[],"meetingTemplate":"",)"
      R"("snippets":[{"cue":"gruss","text":"Viele Grüße"}]},)"
      R"("history":[{"at":20,"text":"Neu"},{"at":10,"text":"Alt","original":"alt"}],)"
      R"("pending":[{"id":"1700000000002-aaaa0002","createdAt":1700000000002,"seconds":3.75,)"
      R"("error":"Keine Verbindung zum Wendrova-Server. Wird nachgeholt.","failed":false},)"
      R"({"id":"1700000000001-bbbb0001","createdAt":1700000000001,"seconds":0.0,"error":null,)"
      R"("failed":true}],"meetingStarted":1700000000500,"archivePath":")" +
      (dir_.path() / "recordings").string() +
      R"(","reviewOffer":{"url":null},"mayPaste":true,"autostart":false,)"
      R"("hotkeyLabel":"Strg+Alt+Leertaste",)"
      R"("hotkeyProblem":"Strg+Alt+Leertaste benutzt schon ein anderes Programm.",)"
      R"("hotkeyNotice":null,)"
      R"("defaultHotkey":"Control+Alt+Space","isMac":false,"version":"1.3.4",)"
      R"("swiss":{"region":true,"offered":true,"available":true,"shown":true,"only":false},)"
      R"("review":{"firstOkAt":5,"ok":2,"lastErrorAt":7,"lastOk":true},)"
      R"("teamSnippets":[{"cue":"Team","text":"Das \"Team\""}],"whiteLabel":false})";
  EXPECT_EQ(view_state_json(handle_), expected);
  EXPECT_EQ(call("get_state"), ok(expected));
}

TEST_F(ViewStateTest, AnEmptyDataFolderGivesEveryMembersEmptyValue) {
  // A record made for another server offers nothing here, whatever it says.
  api::Install install;
  install.install_id = "i";
  install.token = "t";
  install.server = "https://other.example";
  install.swiss = "https://ch.example";
  install.swiss_offered = true;
  ASSERT_TRUE(api::write_install_file(core_->install.records, "install", install));
  // Autostart is made to fail, yet the state must still be built, with "autostart" reading false.
  hl_->autostart_.set_failing(true, false);
  auto state = base::parse_json_strict(view_state_json(handle_));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["history"], base::Json::array());
  EXPECT_EQ((*state)["pending"], base::Json::array());
  EXPECT_TRUE((*state)["meetingStarted"].is_null());
  EXPECT_TRUE((*state)["reviewOffer"].is_null());
  EXPECT_TRUE((*state)["hotkeyProblem"].is_null());
  EXPECT_EQ((*state)["autostart"], false);
  EXPECT_EQ(base::to_compact_json((*state)["swiss"]),
            R"({"region":true,"offered":false,"available":false,"shown":false,"only":false})");
  EXPECT_EQ(base::to_compact_json((*state)["review"]),
            R"({"firstOkAt":0,"ok":0,"lastErrorAt":0,"lastOk":false})");
  EXPECT_EQ((*state)["teamSnippets"], base::Json::array());
}

TEST_F(ViewStateTest, ASaveWithATakenHotKeyChangesNothingAndKeepsTheOldKey) {
  // The old key is really registered first, so that the test can tell whether a refused save lets
  // go of it.
  ASSERT_TRUE(core::register_hotkey(handle_, "Control+Alt+Space"));
  auto taken = shell::parse_shortcut("Control+Alt+KeyK");
  ASSERT_TRUE(taken);
  hl_->hotkeys_.set_taken(*taken, true);
  const std::string before = view_state_json(handle_);

  // The harmless "sounds" change travels with the taken key to show that a save is taken whole or
  // not at all: the refusal must drop both.
  auto answer =
      call("save_settings", R"({"settings":{"hotkey":"Control+Alt+KeyK","sounds":false}})");
  EXPECT_EQ(answer, fail(core::hotkey_label("Control+Alt+KeyK") +
                         " benutzt schon ein anderes Programm. Bitte ein anderes wählen."));
  EXPECT_EQ(view_state_json(handle_), before);
  // The refusal comes before anything is written, so not even a file with the old settings may
  // appear.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "settings.json"));
  EXPECT_TRUE(hl_->hotkeys_.is_registered(*shell::parse_shortcut("Control+Alt+Space")));
  EXPECT_FALSE(hl_->hotkeys_.is_registered(*taken));

  // The same "sounds" change without the key goes through, so the refusal above was due to the key
  // alone. It also shows that a save may name just some of the settings.
  EXPECT_EQ(call("save_settings", R"({"settings":{"sounds":false}})"), ok("null"));
  EXPECT_EQ(core_->state.lock()->settings.sounds, false);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "settings.json"));
}

}  // namespace
}  // namespace wendrova::bridge
