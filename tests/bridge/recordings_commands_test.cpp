/*
 * Checks the commands for stored recordings, the history and the archive folder against real files
 * below the test's own directories. Most tests build a recording with stored(), send a command
 * through call(), and then look at the answer, the folder and the calls noted by the fake file
 * manager. The waiting list is read back through get_state, so changes made by commands and
 * changes written straight to disk are both seen the way the main window gets them.
 */
#include <gtest/gtest.h>

#include "audio/recordings.h"
#include "audio/segments.h"
#include "bridge/downloads.h"
#include "bridge_fixture.h"
#include "core/core.h"

namespace wendrova::bridge::recordings_commands_test {
namespace {

constexpr const char* kId = "1773446400000-00001a2b";  // 14.03.2026, 00:00 UTC

// Fixture whose recordings start out refused, so that a retry has something to clear and the
// waiting list has something to mark.
class RecordingCommandsTest : public BridgeTest {
 protected:
  // Makes or renews a recording and returns its folder. With zero samples no audio is written,
  // only the record. It checks with EXPECT because GoogleTest's ASSERT macros cannot be used in a
  // function that returns a value.
  std::filesystem::path stored(const std::string& id, std::size_t samples) {
    auto folder = dir_.path() / "recordings" / id;
    std::filesystem::create_directories(folder);
    if (samples > 0) {
      auto writer = audio::open_segment_writer(folder);
      EXPECT_TRUE(writer && audio::write_samples(*writer, std::vector<float>(samples, 0.25f)));
      EXPECT_TRUE(audio::finish_segments(std::move(*writer)));
    }
    audio::Meta meta;
    meta.id = id;
    meta.kind = audio::RecordingKind::kDictation;
    meta.state = audio::RecordingState::kPending;
    // Takes the digits before the hyphen, so "2-gone" was created at 2. An id that does not start
    // with a number makes stoull throw.
    meta.created_at = std::stoull(id.substr(0, id.find('-')));
    meta.attempts = 4;
    meta.next_try = 99;
    meta.failed = true;
    meta.error = "Abgelehnt.";
    EXPECT_TRUE(audio::write_meta(folder, meta));
    return folder;
  }

  // Pastes the id in without escaping, so it must not contain quotes or backslashes.
  std::string args(const std::string& id) { return R"({"id":")" + id + R"("})"; }
};

// The second save must get a new name and the same content. Both files are shown to the user, in
// the order they were saved.
TEST_F(RecordingCommandsTest, KeepingAudioTwiceNeverReplacesAFileAndRevealsEach) {
  stored(kId, 16000);
  EXPECT_EQ(call("keep_audio", args(kId)), ok(R"("Wendrova Aufnahme 14.03.2026 1a2b.wav")"));
  EXPECT_EQ(call("keep_audio", args(kId)), ok(R"("Wendrova Aufnahme 14.03.2026 1a2b (2).wav")"));
  const auto first = downloads_.path() / "Wendrova Aufnahme 14.03.2026 1a2b.wav";
  const auto second = downloads_.path() / "Wendrova Aufnahme 14.03.2026 1a2b (2).wav";
  EXPECT_EQ(hl_->urls_.revealed(), (std::vector<std::string>{first.string(), second.string()}));
  const std::string wav = testing::read_file(first);
  // Each sample takes two bytes in the WAV file, so 16000 samples give 32000 bytes after the
  // header.
  EXPECT_EQ(wav.size(), audio::kWavHeaderSize + 2 * 16000);
  EXPECT_EQ(testing::read_file(second), wav);
  // Nothing but the two files: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads_.path()), {}), 2);
}

// Each recording lacks something different, and each lack has its own answer.
TEST_F(RecordingCommandsTest, KeepingAudioSaysWhatIsMissing) {
  stored("1-empty", 0);
  auto folder = stored("2-gone", 16000);
  // The record stays while its audio file is gone. This must be reported as unreadable audio and
  // not as an empty recording.
  std::filesystem::remove(folder / audio::segment_file_name(0, false));
  EXPECT_EQ(call("keep_audio", args("1-empty")), fail("Die Aufnahme ist leer."));
  EXPECT_EQ(call("keep_audio", args("2-gone")), fail("Aufnahme ließ sich nicht lesen."));
  EXPECT_EQ(call("keep_audio", args("3-none")), fail("Gibt es nicht."));
  stored(kId, 16000);
  // A download folder that cannot be made, below a file.
  testing::write_file(dir_.path() / "datei", "x");
  hl_->system_.set_env("XDG_DOWNLOAD_DIR", (dir_.path() / "datei" / "Downloads").string());
  EXPECT_EQ(call("keep_audio", args(kId)), fail("Downloads-Ordner fehlt."));
}

// The user's download folder, from user-dirs.dirs, is made when it does not exist yet.
TEST_F(RecordingCommandsTest, KeepingAudioMakesTheUsersMissingDownloadFolder) {
  stored(kId, 16000);
  const auto home = dir_.path() / "home";
  testing::write_file(
      home / ".config" / "user-dirs.dirs",
      "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen\"\n");
  // With this variable set, the folder would come from it and the file would not matter. With
  // XDG_CONFIG_HOME unset as well, the configuration is looked for in .config below HOME.
  hl_->system_.set_env("XDG_DOWNLOAD_DIR", std::nullopt);
  hl_->system_.set_env("XDG_CONFIG_HOME", std::nullopt);
  hl_->system_.set_env("HOME", home.string());
  EXPECT_EQ(call("keep_audio", args(kId)), ok(R"("Wendrova Aufnahme 14.03.2026 1a2b.wav")"));
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "Heruntergeladen" /
                                               "Wendrova Aufnahme 14.03.2026 1a2b.wav"));
}

TEST_F(RecordingCommandsTest, ARevealThatFailsStillAnswersTheSavedName) {
  stored(kId, 16000);
  // Showing the file is an extra: the audio is already saved by then, so a failure there must not
  // turn the answer into an error.
  hl_->urls_.fail_next("kein Dateimanager");
  EXPECT_EQ(call("keep_audio", args(kId)), ok(R"("Wendrova Aufnahme 14.03.2026 1a2b.wav")"));
}

// Two things hold a recording: a claim on its id and a running meeting that writes to its folder.
// Each is set and taken away in turn before the deletion goes through.
TEST_F(RecordingCommandsTest, DeletingAHeldRecordingIsRefusedAndTheFolderStays) {
  auto folder = stored(kId, 16000);
  ASSERT_TRUE(core::claim_busy_id(*core_, kId));
  EXPECT_EQ(call("delete_recording", args(kId)), fail("Wird gerade verarbeitet. Gleich nochmal."));
  EXPECT_TRUE(std::filesystem::exists(folder / "meta.json"));
  core::release_busy_id(*core_, kId);

  {
    // The inner block gives the lock back before the next call, which has to look at the same
    // state to see the running meeting.
    auto state = core_->state.lock();
    state->meeting.emplace();
    state->meeting->folder = folder;
  }
  EXPECT_EQ(call("delete_recording", args(kId)), fail("Das Meeting läuft noch."));
  core_->state.lock()->meeting.reset();

  EXPECT_EQ(call("delete_recording", args(kId)), ok("null"));
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The deletion gave its claim back.
  EXPECT_TRUE(core::claim_busy_id(*core_, kId));
}

// stored() left 4 attempts, a next try at 99, the refusal and its error. All four are reset, while
// the state stays pending so that the recording is still waiting to be sent.
TEST_F(RecordingCommandsTest, RetryingClearsTheRefusalAndNothingElse) {
  auto folder = stored(kId, 16000);
  EXPECT_EQ(call("retry_recording", args(kId)), ok("null"));
  auto meta = audio::read_meta(folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->attempts, 0u);
  EXPECT_EQ(meta->next_try, 0u);
  EXPECT_FALSE(meta->failed);
  EXPECT_FALSE(meta->error);
  EXPECT_EQ(meta->state, audio::RecordingState::kPending);
  EXPECT_EQ(call("retry_recording", args("x/y")), fail("Gibt es nicht."));
}

// The waiting list the main window shows follows each change: a retry, a recording sent by
// the outbox, a new one and a deletion, each seen by the next get_state.
TEST_F(RecordingCommandsTest, TheWaitingListFollowsEveryChange) {
  // Reads the waiting list as ids and adds " refused" to those marked as failed, so that one
  // comparison covers order, membership and mark.
  auto pending = [&] {
    auto state = call("get_state");
    EXPECT_TRUE(state && state->ok);
    std::vector<std::string> out;
    if (!state) return out;
    const auto parsed = base::parse_json_strict(state->body);
    if (!parsed) return out;
    for (const auto& view : (*parsed)["pending"]) {
      out.push_back(view["id"].get<std::string>() + (view["failed"].get<bool>() ? " refused" : ""));
    }
    return out;
  };
  auto folder = stored(kId, 16000);
  EXPECT_EQ(pending(), std::vector<std::string>{std::string(kId) + " refused"});
  EXPECT_EQ(call("retry_recording", args(kId)), ok("null"));
  EXPECT_EQ(pending(), std::vector<std::string>{kId});

  stored("1773446500000-00001a2c", 16000);
  // The newer recording comes first, and the earlier retry of the other one still holds.
  EXPECT_EQ(pending(),
            (std::vector<std::string>{"1773446500000-00001a2c refused", std::string(kId)}));
  // Writes the record directly, as the outbox would after sending. The list has to notice this
  // although no command was involved.
  auto sent = *audio::read_meta(folder);
  sent.state = audio::RecordingState::kDone;
  ASSERT_TRUE(audio::write_meta(folder, sent));
  EXPECT_EQ(pending(), std::vector<std::string>{"1773446500000-00001a2c refused"});
  EXPECT_EQ(call("delete_recording", args("1773446500000-00001a2c")), ok("null"));
  EXPECT_EQ(pending(), std::vector<std::string>{});
}

// A damaged record must not hide the audio it belongs to. For each kind of damage the recording
// stays listed, can be saved and can be deleted.
TEST_F(RecordingCommandsTest, ARecordingWithADamagedRecordStaysInViewAndItsAudioCanBeKept) {
  const std::string damages[] = {
      R"({"id": "x", "state": "pending")",                    // cut off
      R"({"state": "pending", "state": "pending"})",          // a key twice
      R"({"kind": "Meeting", "state": "pending"})",           // unknown kind
      R"({"kind": "meeting", "lines": [{"speaker": "x"}]})",  // a line without its keys
      R"({"attempts": -1})",                                  // out of range
      "",
  };
  for (const auto& damaged : damages) {
    // The round before ended with the folder deleted, so each round starts from a whole recording
    // and then damages it.
    auto folder = stored(kId, 16000);
    testing::write_file(folder / "meta.json", damaged);

    auto state = call("get_state");
    ASSERT_TRUE(state && state->ok) << damaged;
    const auto pending = (*base::parse_json_strict(state->body))["pending"];
    ASSERT_EQ(pending.size(), 1u) << damaged;
    EXPECT_EQ(pending[0]["id"], kId) << damaged;
    // The record gives no time any more, so this has to come from the digits in the folder's name.
    EXPECT_EQ(pending[0]["createdAt"], 1773446400000ull) << damaged;
    EXPECT_EQ(pending[0]["failed"], true) << damaged;
    EXPECT_EQ(pending[0]["unreadable"], true) << damaged;
    // Comes from the audio, as the record is of no use: 16000 samples make one second.
    EXPECT_EQ(pending[0]["seconds"], 1.0) << damaged;
    EXPECT_TRUE(pending[0]["error"].get<std::string>().starts_with("Die Angaben")) << damaged;
    // The damaged text is kept under another name, unchanged, and meta.json itself is gone.
    EXPECT_EQ(testing::read_file(folder / "meta.json.unreadable"), damaged) << damaged;
    EXPECT_FALSE(std::filesystem::exists(folder / "meta.json")) << damaged;

    EXPECT_EQ(call("keep_audio", args(kId)), ok(R"("Wendrova Aufnahme 14.03.2026 1a2b.wav")"))
        << damaged;
    // Without this the next round would save under the name with " (2)" and miss the expected
    // answer.
    std::filesystem::remove(downloads_.path() / "Wendrova Aufnahme 14.03.2026 1a2b.wav");
    EXPECT_EQ(call("delete_recording", args(kId)), ok("null")) << damaged;
    EXPECT_FALSE(std::filesystem::exists(folder)) << damaged;
  }
  // A folder without any record is not a recording.
  std::filesystem::create_directories(dir_.path() / "recordings" / "2-leer");
  auto state = call("get_state");
  ASSERT_TRUE(state && state->ok);
  EXPECT_EQ((*base::parse_json_strict(state->body))["pending"], base::Json::array());
}

// Clearing twice or with no history is fine, because the result is the same. A deletion that did
// not work must be told to the user.
TEST_F(RecordingCommandsTest, ClearingTheHistoryCountsOnlyAMissingFileAsDone) {
  const auto history = dir_.path() / "history.json";
  EXPECT_EQ(call("clear_history"), ok("null"));
  testing::write_file(history, "[]");
  EXPECT_EQ(call("clear_history"), ok("null"));
  EXPECT_FALSE(std::filesystem::exists(history));
  // A history that cannot be looked at is not reported as cleared.
  std::filesystem::create_directories(history / "inside");
  EXPECT_EQ(call("clear_history"), fail("Konnte nicht löschen."));
}

// The folder is made if needed before the file manager is asked to open it. Here a failed opening
// is an error, as opening is all the command is for.
TEST_F(RecordingCommandsTest, OpeningTheArchiveMakesTheFolderAgain) {
  EXPECT_EQ(call("open_archive"), ok("null"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "recordings"));
  EXPECT_EQ(hl_->urls_.folders(),
            (std::vector<std::string>{(dir_.path() / "recordings").string()}));
  hl_->urls_.fail_next("kein Dateimanager");
  EXPECT_EQ(call("open_archive"), fail("Ordner ließ sich nicht öffnen."));
}

// The number 1 leaves the name as it is; from 2 on it goes before the extension. A leading dot
// does not start an extension, so ".hidden" gets its number at the end.
TEST(NumberedName, CountsBeforeTheExtension) {
  EXPECT_EQ(numbered_name("a b.wav", 1), "a b.wav");
  EXPECT_EQ(numbered_name("a b.wav", 3), "a b (3).wav");
  EXPECT_EQ(numbered_name("protokoll", 2), "protokoll (2)");
  EXPECT_EQ(numbered_name(".hidden", 2), ".hidden (2)");
}

}  // namespace
}  // namespace wendrova::bridge::recordings_commands_test
