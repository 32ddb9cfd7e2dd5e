/*
 * Takes updates from the manifest through download and signature check to the install, which is
 * started by an interactive check, the tray item, the background loop or the end of the program.
 * The application runs on its own thread, and the tests watch it through update_state, the
 * headless installer's records, the tray label and the bar's notices. Periods of program time pass
 * only when a test advances the manual clock, while downloads and installs take real time and are
 * waited for with wait_until. Where the application ends by itself, the test joins loop_ before it
 * reads exit_code_, which that thread writes.
 */
#include "updates/updates.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "desktop/desktop.h"
#include "update_fixture.h"

namespace wendrova::updates {
namespace {

// The length is given because the bytes include a zero, at which a plain literal would end: 1 + 16
// + 3 = 20. The literal is split since E is a hex digit and would otherwise be read as part of the
// \x7f escape.
const std::string kPackage = std::string(
    "\x7f"
    "ELF new program \0\x01\x02",
    20);

TEST(UpdateState, ACheckIsDueWithoutOneTheClockSetBackOrEnoughWholeSeconds) {
  struct Case {
    const char* why;
    std::optional<std::uint64_t> last;
    std::uint64_t now;
    bool due;
  };
  // Times are in milliseconds, the interval in seconds. 3'599'900 ms are 3599 whole seconds and
  // not yet due; 3'600'000 ms are 3600 and due. A last check later than now counts as due, where
  // an unsigned difference would wrap.
  const Case cases[] = {
      {"no check yet", std::nullopt, 5, true},
      {"clock set back a second", 10'000, 9'000, true},
      {"3599.9 s", 10'000, 10'000 + 3'599'900, false},
      {"exactly 3600 s", 10'000, 10'000 + 3'600'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_due(c.last, c.now, 3600), c.due);
  }
}

TEST_F(UpdateAppTest, TheSecondHostServesWhenTheFirstRefusesAndBothSignatureFormsPass) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // Clears the release the round before left pending, so each signature form has to bring in its
    // own.
    reset_update_state();
    std::string version = legacy ? "1.4.1" : "1.4.0";
    publish(version, kPackage, keys_.sign(kPackage, legacy));
    check_for_update(handle_, false);
    EXPECT_EQ(pending_update_version(), version);
    EXPECT_EQ(testing::read_file(update_state().pending.lock()->value().file), kPackage);
  }
  EXPECT_FALSE(first_.requests_to("/download/windows.json").empty());
  EXPECT_EQ(tray_label(kUpdatesItem), kInstallLabel);
  // One event for each stored release, hence two after both rounds.
  EXPECT_EQ(hl_->windows_.events_for(core::kMainWindow, "changed").size(), 2u);
  EXPECT_TRUE(notices().empty());  // a silent check shows nothing
  EXPECT_TRUE(hl_->installer_.installed().empty());
}

TEST_F(UpdateAppTest, TamperedPackagesAreNeverStoredOrInstalled) {
  testing::MinisignKeys stranger;
  std::string flipped = kPackage;
  // Byte 5 is the n of "new"; the flipped bit makes it N. The length stays the same, so only the
  // content can give the change away.
  flipped[5] ^= 0x20;
  auto comment_edited = [&] {
    std::string file = *base::base64_decode(keys_.sign(kPackage));
    // The signature travels as base64 of the whole minisign file. The leading newline in the
    // search skips the first line, whose "untrusted comment: " contains the same words, and 18 is
    // the length of the searched string, so the x lands at the start of the comment's text. The
    // package's own signature stays valid; only the one covering the comment breaks.
    auto at = file.find("\ntrusted comment: ") + 18;
    file.insert(at, "x");
    return base::base64_encode(file);
  };
  struct Case {
    const char* why;
    std::string served;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"a flipped byte", flipped, keys_.sign(kPackage), "Die Signatur passt nicht zum Paket."},
      {"a foreign key", kPackage, stranger.sign(kPackage),
       "Die Signatur stammt von einem anderen Schlüssel."},
      {"an edited trusted comment", kPackage, comment_edited(),
       "Der vertrauenswürdige Kommentar der Signatur wurde verändert."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    reset_update_state();
    publish("1.4.0", c.served, c.signature);
    ::testing::internal::CaptureStderr();
    // Interactive, so a package that passed would be installed at once. The exact reason goes to
    // stderr, while the user sees one general notice.
    check_for_update(handle_, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "update: " + c.error + "\n");
    EXPECT_FALSE(pending_update_version());
    EXPECT_EQ(notices().back(), "error: Update-Suche hat nicht geklappt. Später nochmal.");
  }
  EXPECT_EQ(tray_label(kUpdatesItem), "Nach Updates suchen …");
  EXPECT_TRUE(hl_->installer_.installed().empty());
}

TEST_F(UpdateAppTest, ACheckThatFindsTheRunningVersionSaysSo) {
  publish("1.3.4", kPackage);
  check_for_update(handle_, true);
  EXPECT_EQ(notices(), std::vector<std::string>{"info: Wendrova ist aktuell"});
  EXPECT_FALSE(pending_update_version());
  // A check that finds nothing newer still counts as a check for the hourly rule.
  EXPECT_TRUE(update_state().last_check.lock()->has_value());
}

TEST_F(UpdateAppTest, AManifestWithoutThisPlatformFailsTheCheck) {
  publish("1.4.0", kPackage);
  {
    std::lock_guard guard(second_.state().mutex);
    auto& manifest = *second_.state().slot<standin::UpdateHostState>().manifest;
    // The right side copies the old entry before the assignment replaces the object, so the same
    // package stays on offer, but for another platform.
    manifest["platforms"] = {{"linux-x86_64", manifest["platforms"]["windows-x86_64"]}};
  }
  ::testing::internal::CaptureStderr();
  check_for_update(handle_, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "update: Das Manifest hat kein Paket für windows-x86_64.\n");
  EXPECT_EQ(notices(),
            std::vector<std::string>{"error: Update-Suche hat nicht geklappt. Später nochmal."});
}

TEST_F(UpdateAppTest, AnInteractiveCheckInstallsRightAwayAndReopensAVisibleWindow) {
  publish("1.4.0", kPackage);
  ASSERT_TRUE(hl_->windows_.show(core::kMainWindow));
  hl_->tray_.click(kUpdatesItem);
  ASSERT_TRUE(testing::wait_until([&] { return hl_->installer_.restarts() == 1; }));
  // The restart request ends the application's loop without a quit from the test. After this join
  // TearDown finds the thread no longer joinable and leaves it alone.
  loop_.join();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(hl_->installer_.installed(), std::vector<std::string>{kPackage});
  EXPECT_EQ(notices(), std::vector<std::string>{"info: Update wird geladen …"});
  // The marker is written because the window was visible; TwoQuickTrayClicksMakeOneInstall shows
  // the hidden case without it.
  EXPECT_EQ(testing::read_file(data_ / kReopenMarker), "1");
}

TEST_F(UpdateAppTest, TwoQuickTrayClicksMakeOneInstall) {
  publish("1.4.0", kPackage);
  // Leaves the update pending, so both clicks mean install rather than search.
  check_for_update(handle_, false);
  hl_->tray_.click(kUpdatesItem);
  hl_->tray_.click(kUpdatesItem);
  ASSERT_TRUE(testing::wait_until([&] { return hl_->installer_.restarts() == 1; }));
  loop_.join();
  EXPECT_EQ(hl_->installer_.installed().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(data_ / kReopenMarker));  // the window was hidden
}

// Runs the background loop on the stepped clock. Each test first brings it past its download, then
// moves time tick by tick and watches when an install starts.
class UpdateLoopTest : public UpdateAppTest {
 protected:
  // Starts the loop and lets its first check (8 s after start) download the release.
  void start_loop_with_download() {
    publish("1.4.0", kPackage);
    shell::AppHandle handle = handle_;
    // Threads of earlier tests may still sleep on this shared clock, so only a count above this
    // one shows that the loop sleeps. Advancing before that would set its 8 s deadline after the
    // step, and the first check would not come.
    auto sleepers = update_clock().waiters();
    handle_.runtime().spawn("update-loop", [handle]() mutable { run_update_loop(handle); });
    ASSERT_TRUE(testing::wait_until([&] { return update_clock().waiters() > sleepers; }));
    update_clock().advance(8s);
    ASSERT_TRUE(testing::wait_until(
        [&] { return !hl_->windows_.events_for(core::kMainWindow, "changed").empty(); },
        kRealLimit));
    // The loop must be asleep again before a test moves time, or its next tick would be counted
    // from a later moment.
    ASSERT_TRUE(
        testing::wait_until([&] { return update_clock().waiters() > sleepers; }, kRealLimit));
  }
  bool installed() { return !hl_->installer_.installed().empty(); }
  // The loop decides on a tick of program time to install; the install it starts then takes
  // real time, which a test waits for apart from the ticks.
  bool install_begun() { return update_state().installing || installed(); }
  // A failed release stays pending with its flag set, which is what keeps it available to the tray
  // item. With nothing pending this is false.
  bool install_failed() {
    auto pending = update_state().pending.lock();
    return pending->has_value() && (*pending)->failed;
  }

  // A safety net for what takes real time (a download, an install), far above a loaded machine.
  static constexpr std::chrono::milliseconds kRealLimit = 60s;
};

TEST_F(UpdateLoopTest, InstallsExactlyThePackageAfterThreeQuietTicks) {
  start_loop_with_download();
  // advance_until makes one step more than its limit, so this covers 176 s after the first check.
  // With ticks a minute apart the third falls at 180 s, within the next wait.
  EXPECT_FALSE(advance_until([&] { return install_begun(); }, 175s));
  ASSERT_TRUE(advance_until([&] { return install_begun(); }, 60s));
  ASSERT_TRUE(testing::wait_until([&] { return installed(); }, kRealLimit));
  EXPECT_EQ(hl_->installer_.installed(), std::vector<std::string>{kPackage});
  ASSERT_TRUE(testing::wait_until([&] { return hl_->installer_.restarts() == 1; }, kRealLimit));
}

TEST_F(UpdateLoopTest, ADictationOrTheFocusedWindowStartsTheQuietTicksAgain) {
  start_loop_with_download();
  set_dictation(core::DictationState::kWorking);
  // Covers 131 s and so the ticks at 60 and 120 s, counted from the first check; the focused
  // window then takes the one at 180 s.
  EXPECT_FALSE(advance_until([&] { return install_begun(); }, 130s));
  set_dictation(core::DictationState::kIdle);
  ASSERT_TRUE(hl_->windows_.show(core::kMainWindow));
  ASSERT_TRUE(hl_->windows_.focus(core::kMainWindow));
  EXPECT_FALSE(advance_until([&] { return install_begun(); }, 60s));
  ASSERT_TRUE(hl_->windows_.hide(core::kMainWindow));
  // The last busy or focused tick was at 180 s; three quiet ones follow, the third at 360 s.
  EXPECT_FALSE(advance_until([&] { return install_begun(); }, 160s));
  // The waits so far add up to 131 + 61 + 161 = 353 s, just short of the tick at 360 s that this
  // one passes.
  EXPECT_TRUE(advance_until([&] { return install_begun(); }, 60s));
  EXPECT_TRUE(testing::wait_until([&] { return installed(); }, kRealLimit));
}

TEST_F(UpdateLoopTest, AFailedInstallIsLeftToTheUser) {
  hl_->installer_.fail_next({platform::InstallError::Kind::kFailed, "Paket kaputt"});
  start_loop_with_download();
  ::testing::internal::CaptureStderr();
  // The attempt may begin and fail between two polls, so a failure already recorded counts as
  // well.
  ASSERT_TRUE(advance_until([&] { return install_begun() || install_failed(); }, 240s));
  // Waits for the attempt to be over; otherwise the next check for a new install would see this
  // one still running.
  ASSERT_TRUE(
      testing::wait_until([&] { return install_failed() && !install_begun(); }, kRealLimit));
  // Ten quiet minutes, far more than three ticks, without a second attempt. The single line on
  // stderr confirms it, and no notice appears, as nobody asked for this install.
  EXPECT_FALSE(advance_until([&] { return install_begun(); }, 600s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "update: Paket kaputt\n");
  EXPECT_TRUE(notices().empty());
  // The tray item still installs it.
  hl_->tray_.click(kUpdatesItem);
  ASSERT_TRUE(testing::wait_until([&] { return installed(); }, kRealLimit));
}

TEST_F(UpdateAppTest, AFailedInteractiveInstallSaysSoEachTime) {
  publish("1.4.0", kPackage);
  check_for_update(handle_, false);
  hl_->installer_.fail_next({platform::InstallError::Kind::kFailed, "Paket kaputt"}, 2);
  const std::string failed = "error: Update hat nicht geklappt. Später nochmal.";
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    hl_->tray_.click(kUpdatesItem);
    ASSERT_TRUE(testing::wait_until([&] { return notices().size() == attempt; }));
    // The notice can come before the flag is cleared, and a click during a running install starts
    // no new one.
    ASSERT_TRUE(testing::wait_until([&] { return !update_state().installing; }));
    EXPECT_EQ(notices().back(), failed);
  }
  // This kind of error carries a text meant for the user, which is shown as it is; a plain failure
  // shows the fixed text and keeps its details off the bar.
  hl_->installer_.fail_next(
      {platform::InstallError::Kind::kNotReplaceable, "Wendrova darf sich nicht ersetzen."});
  hl_->tray_.click(kUpdatesItem);
  ASSERT_TRUE(testing::wait_until([&] { return notices().size() == 3; }));
  EXPECT_EQ(notices().back(), "error: Wendrova darf sich nicht ersetzen.");
  EXPECT_EQ(hl_->installer_.restarts(), 0);
}

TEST_F(UpdateAppTest, QuittingInstallsAWaitingUpdateUnlessARecordingRuns) {
  publish("1.4.0", kPackage);
  check_for_update(handle_, false);
  set_dictation(core::DictationState::kRecording);
  // Called directly, so the application keeps running and the update is still pending for the real
  // quit below.
  install_on_quit(handle_);
  EXPECT_TRUE(hl_->installer_.installed().empty());
  set_dictation(core::DictationState::kIdle);
  hl_->tray_.click("quit");
  loop_.join();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(hl_->installer_.installed(), std::vector<std::string>{kPackage});
  // The user wanted the program to end, so it is replaced but not started again.
  EXPECT_EQ(hl_->installer_.restarts(), 0);
}

// A logout sends SIGTERM; it quits as the tray's item does.
TEST_F(UpdateAppTest, SigtermInstallsAWaitingUpdateAsTheQuitItemDoes) {
  publish("1.4.0", kPackage);
  check_for_update(handle_, false);
  ASSERT_TRUE(testing::wait_until([&] { return update_state().pending.lock()->has_value(); }));
  // Addressed to the test process itself, so the application has to turn it into an ordinary end
  // of its loop for the join to return.
  testing::ask_this_process_to_end();
  loop_.join();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(hl_->installer_.installed(), std::vector<std::string>{kPackage});
  EXPECT_EQ(hl_->installer_.restarts(), 0);
}

TEST_F(UpdateAppTest, ShowingTheWindowChecksOnlyWhenTheLastCheckIsAnHourOld) {
  // Counts on the first host, which is asked in every check even though it refuses.
  auto asked = [&] { return first_.requests_to("/download/windows.json").size(); };
  desktop::show_main_window(handle_, std::nullopt);
  ASSERT_TRUE(testing::wait_until([&] { return asked() == 1 && !update_state().checking; }));
  // One second short of the hour; the further second below makes it exactly 3600 s, which is_due
  // accepts.
  update_clock().advance(3599s);
  desktop::show_main_window(handle_, std::nullopt);
  update_clock().advance(1s);
  desktop::show_main_window(handle_, std::nullopt);
  ASSERT_TRUE(testing::wait_until([&] { return asked() == 2 && !update_state().checking; }));
  // Real time for a surplus request to arrive before the final count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(asked(), 2u);
}

}  // namespace
}  // namespace wendrova::updates
