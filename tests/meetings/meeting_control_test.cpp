/*
 * Takes a meeting recording through start, pause, end, discard and failure on the headless
 * platform. The tests act through the control functions or the bar's actions and then compare the
 * meeting slot in the core state, the files in the recording folder, the bar and the number of
 * "changed" events. The slot is given up at once, while the capture winds down later on the manual
 * clock. Checks on that later work therefore go through advance_until, or wait_until where the
 * clock need not move.
 */
#include "meetings/meeting_control.h"

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "bar/bar.h"
#include "bridge/bar_actions.h"
#include "core/core.h"
#include "meeting_fixture.h"
#include "support/support.h"

namespace wendrova::meetings {
namespace {

using dictation::advance_until;
using dictation::wait_until;
using namespace std::chrono_literals;

class MeetingControl : public MeetingTest {};

TEST_F(MeetingControl, ToggleRecordsMicrophoneAndComputerSoundAndEndsWithTheEndedMarker) {
  // The value tells which way the toggle went: true for started, false for ended. A refusal is an
  // error instead.
  auto started = toggle_meeting(handle_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(*started);

  auto folder = running_folder();
  ASSERT_TRUE(folder);
  auto meta = audio::read_meta(*folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->kind, audio::RecordingKind::kMeeting);
  EXPECT_EQ(meta->state, audio::RecordingState::kRecording);
  EXPECT_EQ(meta->language, "de");
  EXPECT_TRUE(meta->smooth);
  // The folder is named after the id, which is how discard by id and the outbox's claim refer to
  // the same recording.
  EXPECT_EQ(meta->id, folder->filename().string());
  EXPECT_EQ(hl_->audio_.running_inputs("mic"), 1u);
  EXPECT_EQ(hl_->audio_.running_inputs("spk"), 1u);
  EXPECT_TRUE(bar_shows("meeting", bar::kMeetingRunningLabel));
  EXPECT_EQ(bar_events().back()["controls"], true);
  EXPECT_EQ(bar_events().back()["id"], meta->id);
  EXPECT_EQ(changed_events(), 1u);

  auto ended = toggle_meeting(handle_);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  EXPECT_FALSE(meeting_running(handle_));
  EXPECT_TRUE(bar_shows("info", kMeetingSaved));
  // The meeting already counts as over here, but the marker appears only after the capture has had
  // its time on the clock.
  ASSERT_TRUE(advance_until([&] { return std::filesystem::exists(*folder / "ended"); }));
  EXPECT_TRUE(wait_until([&] { return hl_->audio_.running_inputs("mic") == 0; }));
  EXPECT_TRUE(wait_until([&] { return hl_->audio_.running_inputs("spk") == 0; }));
  // "stopped" carries the reason of a capture that broke off by itself, so a normal end must not
  // leave it behind.
  EXPECT_FALSE(std::filesystem::exists(*folder / "stopped"));
  EXPECT_TRUE(wait_until([&] { return changed_events() == 2u; }));
}

// A working dictation blocks the start just as a recording one does, and a refusal must not leave
// a folder behind.
TEST_F(MeetingControl, StartIsRefusedWhileADictationRecordsOrWorks) {
  for (auto busy : {core::DictationState::kRecording, core::DictationState::kWorking}) {
    with_state([&](core::CoreState& s) { s.dictation_state = busy; });
    auto started = toggle_meeting(handle_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), kDictationRunning);
    EXPECT_TRUE(folders().empty());
    EXPECT_FALSE(meeting_running(handle_));
  }
  // No real dictation runs that would reset the state, so the test puts it back itself.
  with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kIdle; });
}

TEST_F(MeetingControl, ARunningMeetingIsNeverOverwrittenByASecondStart) {
  ASSERT_TRUE(start_meeting(handle_));
  const auto first = running_folder();
  // The refused start stops its own capture, which waits for the last words on the clock.
  dictation::spine_clock().set_auto_advance(true);
  auto second = start_meeting(handle_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kMeetingStillRunning);
  EXPECT_EQ(running_folder(), first);
  // The refused start had a capture of its own; its folder must be gone and the first meeting's
  // must remain.
  EXPECT_EQ(folders(), std::vector<std::filesystem::path>{*first});
  EXPECT_TRUE(audio::read_meta(*first));
}

// The failure is returned to the caller, and the slot stays free for another attempt.
TEST_F(MeetingControl, ACaptureThatCannotStartLeavesNoFolderAndAnEmptySlot) {
  hl_->audio_.set_default_input(std::nullopt);
  auto started = start_meeting(handle_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Kein Mikrofon gefunden.");
  EXPECT_TRUE(folders().empty());
  EXPECT_FALSE(meeting_running(handle_));
}

// Only the microphone is essential. The start succeeds without speakers, and the label about the
// missing sound follows once the clock moves.
TEST_F(MeetingControl, AMissingComputerSoundDoesNotStopTheMeetingAndTheBarSaysSo) {
  hl_->audio_.set_default_output(std::nullopt);
  ASSERT_TRUE(start_meeting(handle_));
  ASSERT_TRUE(advance_until([&] { return bar_shows("meeting", bar::kNoSystemSoundLabel); }, 100ms));
}

// The pause label outranks the one for the ended call: call_over is still set when "Pausiert" is
// read. It has to be cleared before the normal label can return after the resume.
TEST_F(MeetingControl, TheBarLabelFollowsPauseAndTheCallThatEnded) {
  ASSERT_TRUE(start_meeting(handle_));
  with_state([](core::CoreState& s) { s.call_over = true; });
  EXPECT_EQ(bar::meeting_bar_state(handle_)->label, bar::kCallOverLabel);
  bridge::run_bar_action(handle_, "pause", std::nullopt);
  auto bar = bar::meeting_bar_state(handle_);
  EXPECT_EQ(bar->label, "Pausiert");
  EXPECT_TRUE(bar->paused);
  EXPECT_TRUE(bar_shows("meeting", "Pausiert"));
  bridge::run_bar_action(handle_, "resume", std::nullopt);
  with_state([](core::CoreState& s) { s.call_over = false; });
  EXPECT_EQ(bar::meeting_bar_state(handle_)->label, bar::kMeetingRunningLabel);
}

TEST_F(MeetingControl, FinishAndDiscardWithoutAMeetingDoNothing) {
  finish_meeting(handle_, std::nullopt);
  discard_meeting(handle_);
  EXPECT_TRUE(bar_events().empty());
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(MeetingControl, DiscardWithTheRunningIdRemovesTheFolderOnceTheOutboxLetsGoOfIt) {
  ASSERT_TRUE(start_meeting(handle_));
  const auto folder = *running_folder();
  const std::string id = folder.filename().string();
  // Claiming the id stands for the outbox working on this recording, which must keep the folder
  // from being deleted under it.
  ASSERT_TRUE(core::claim_busy_id(*core_, id));

  // An id that does not belong to the running meeting is ignored, so a late press from an older
  // bar cannot throw away the current recording.
  bridge::run_bar_action(handle_, "discard", std::string("another-id"));
  EXPECT_TRUE(meeting_running(handle_));
  bridge::run_bar_action(handle_, "discard", id);
  EXPECT_FALSE(meeting_running(handle_));
  EXPECT_TRUE(std::filesystem::exists(folder / "discarded"));
  EXPECT_TRUE(bar_shows("info", kMeetingDiscarded));

  ASSERT_TRUE(advance_until([&] { return hl_->audio_.running_inputs("mic") == 0; }));
  // The microphone has already stopped, so after ten more seconds only the claim still holds the
  // folder; releasing it lets the removal go through.
  dictation::spine_clock().advance(std::chrono::seconds(10));
  EXPECT_TRUE(std::filesystem::exists(folder));
  core::release_busy_id(*core_, id);
  ASSERT_TRUE(advance_until([&] { return !std::filesystem::exists(folder); }));
  EXPECT_TRUE(wait_until([&] { return changed_events() == 2u; }));
}

TEST_F(MeetingControl, TheWatcherEndsAMeetingWhoseCaptureStoppedByItselfWithTheReason) {
  ASSERT_TRUE(start_meeting(handle_));
  const auto folder = *running_folder();
  {
    // The error is planted where the capture reports its own failures. The state lock is taken
    // before the status mutex, and the block releases both before the clock moves, so the watcher
    // can get at them.
    auto state = core_->state.lock();
    std::lock_guard lock(state->meeting->capture.status->mutex);
    state->meeting->capture.status->status.error = "Die Festplatte ist voll.";
  }
  ASSERT_TRUE(advance_until([&] { return !meeting_running(handle_); }, 100ms));
  // The slot is given up before the bar shows why; a slow run sees the two apart.
  EXPECT_TRUE(advance_until([&] { return bar_shows("error", "Die Festplatte ist voll."); }));
  // The reason is also kept in the folder, so it can still be read after the bar has gone, and the
  // "ended" marker follows as for a normal end.
  EXPECT_EQ(testing::read_file(folder / "stopped"), "Die Festplatte ist voll.");
  ASSERT_TRUE(advance_until([&] { return std::filesystem::exists(folder / "ended"); }));
}

TEST_F(MeetingControl, ANoticeDuringTheMeetingGivesWayToTheMeetingBar) {
  ASSERT_TRUE(start_meeting(handle_));
  bar::show_notice(handle_, "info", "Kurz etwas anderes", 0);
  // Counted after the notice, so that only a later event can satisfy the wait: the meeting bar
  // coming back.
  const auto shown = bar_events().size();
  ASSERT_TRUE(advance_until([&] { return bar_events().size() > shown; }, 100ms));
  EXPECT_EQ(bar_events().back()["kind"], "meeting");
  EXPECT_TRUE(bar_visible());
}

}  // namespace
}  // namespace wendrova::meetings
