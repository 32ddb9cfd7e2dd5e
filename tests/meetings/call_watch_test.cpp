/*
 * Checks how programs on the microphone turn into an offer to record a call. CallWatchPasses feeds
 * one CallWatch a series of passes with made-up times and looks at the step each pass returns,
 * with no thread and no shared clock. CallOffer starts the watch on the headless platform and
 * moves the manual clock until the bar shows or drops the offer. The remaining tests cover the
 * choice of one program among several names and the wording of the offer.
 */
#include "meetings/call_watch.h"

#include <gtest/gtest.h>

#include "bridge/bar_actions.h"
#include "meeting_fixture.h"
#include "meetings/call_offer.h"

namespace wendrova::meetings {
namespace {

using namespace std::chrono_literals;
using dictation::spine_clock;
using dictation::wait_until;

// The order of the names counts only between named programs: discord before slack gives Discord,
// while Teams beats a browser that stands before it.
TEST(CallApps, NamedCallProgramsWinOverBrowsersAndOtherNamesAreNoCall) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> expected;
  };
  // "zo" guards against matching the mere beginning of "zoom", and the empty list must give no
  // call rather than a browser.
  const std::vector<Case> cases = {
      {{"chrome.exe", "ms-teams.exe"}, "Teams"},  // the browser listed first still loses
      {{"firefox"}, "Browser"},                   // a Linux executable has no ".exe"
      {{"zoom"}, "Zoom"},
      {{"Zoom.exe"}, "Zoom"},
      {{"us.zoom.xos"}, "Zoom"},
      {{"discord", "slack"}, "Discord"},  // the first named program in the list
      {{"parecord", "wendrova"}, std::nullopt},
      {{"zo"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_app_among(c.names), c.expected) << ::testing::PrintToString(c.names);
  }
}

// Passes every 3 s from t = 0 on a clock of its own.
class CallWatchPasses : public ::testing::Test {
 protected:
  // The watch state carries over from one call to the next, so the seconds must grow within a
  // test. `found` is the program already picked from the names, empty when no call program holds
  // the microphone.
  CallWatchStep pass_at(int seconds, std::optional<std::string> found, Busy busy = Busy::kFree,
                        bool detect = true) {
    return call_watch_pass(watch_, busy, detect, start_ + std::chrono::seconds(seconds), found);
  }
  CallWatch watch_;
  base::Instant start_{};
};

// The call is first seen at 0, so the offer is due at 6 and is made once, not again at 9. The last
// sighting is at 9: the passes at 12 and 15 are 3 s and 6 s later, the one at 18 is 9 s later and
// passes the limit of eight. The withdrawal too is reported once.
TEST_F(CallWatchPasses, ACallIsOfferedAfterSixSecondsAndWithdrawnEightSecondsAfterItsLastSighting) {
  EXPECT_FALSE(pass_at(0, "Teams").offer);
  EXPECT_FALSE(pass_at(3, "Teams").offer);
  EXPECT_EQ(pass_at(6, "Teams").offer, "Teams");
  EXPECT_FALSE(pass_at(9, "Teams").offer);
  EXPECT_FALSE(pass_at(12, std::nullopt).withdraw);
  EXPECT_FALSE(pass_at(15, std::nullopt).withdraw);
  EXPECT_TRUE(pass_at(18, std::nullopt).withdraw);
  EXPECT_FALSE(pass_at(21, std::nullopt).withdraw);
}

// The pass at 101 matters as much as the one at 95: had the gap begun a new call at 95, its offer
// would fall due six seconds later, at 101. The empty passes then run from 104 to 191, and the
// sighting at 194 starts the six seconds again.
TEST_F(CallWatchPasses, AGapUnderNinetySecondsIsTheSameCallAndLongerMakesANewOne) {
  pass_at(0, "Zoom");
  ASSERT_TRUE(pass_at(6, "Zoom").offer);
  EXPECT_FALSE(pass_at(95, "Zoom").offer);  // 89 s after the last sighting
  EXPECT_FALSE(pass_at(101, "Zoom").offer);
  for (int t = 104; t < 194; t += 3) pass_at(t, std::nullopt);
  EXPECT_FALSE(pass_at(194, "Zoom").offer);  // 93 s later: a new call that starts now
  EXPECT_EQ(pass_at(200, "Zoom").offer, "Zoom");
}

// The offer that was due at 6 is kept back, not lost, and comes with the first free pass without
// another six seconds of waiting.
TEST_F(CallWatchPasses, ABusyProgramDelaysTheOfferUntilItIsFree) {
  pass_at(0, "Webex");
  EXPECT_FALSE(pass_at(6, "Webex", Busy::kOther).offer);
  EXPECT_EQ(pass_at(9, "Webex").offer, "Webex");
}

// Twenty seconds without a sighting are needed here, against eight for withdrawing an offer: 18 is
// still too early, 21 reports the end, and 24 does not repeat it.
TEST_F(CallWatchPasses, DuringAMeetingTheCallEndsAfterTwentySecondsAndComesBack) {
  pass_at(0, "Teams", Busy::kMeeting);
  EXPECT_FALSE(pass_at(3, std::nullopt, Busy::kMeeting).call_over);
  EXPECT_FALSE(pass_at(18, std::nullopt, Busy::kMeeting).call_over);
  EXPECT_EQ(pass_at(21, std::nullopt, Busy::kMeeting).call_over, true);
  EXPECT_FALSE(pass_at(24, std::nullopt, Busy::kMeeting).call_over);
  EXPECT_EQ(pass_at(27, "Teams", Busy::kMeeting).call_over, false);
  // The call that ran during the meeting is not offered once the meeting has ended.
  EXPECT_FALSE(pass_at(30, "Teams").offer);
  // The last sighting with the meeting running was at 27, and the passes at 30 and 60 stay under
  // the ninety seconds, so this is still the call that was already recorded.
  EXPECT_FALSE(pass_at(60, "Teams").offer);
}

// Teams returns at 15, only nine seconds after the sighting at 6. A remembered call would count as
// the same one and get no second offer, so the offer at 21 shows that the state was dropped.
TEST_F(CallWatchPasses, SwitchingDetectionOffForgetsTheCallWithoutWithdrawing) {
  pass_at(0, "Teams");
  ASSERT_TRUE(pass_at(6, "Teams").offer);
  const auto off = pass_at(9, "Teams", Busy::kFree, false);
  EXPECT_FALSE(off.withdraw);
  EXPECT_FALSE(pass_at(12, std::nullopt).withdraw);  // the state started fresh
  pass_at(15, "Teams");
  EXPECT_EQ(pass_at(21, "Teams").offer, "Teams");
}

class CallOffer : public MeetingTest {
 protected:
  // The watch needs the handle and the platform that the base class sets up, so it starts last.
  void SetUp() override {
    MeetingTest::SetUp();
    start_call_watch(handle_);
  }
  // Moves the clock pass by pass (3 s) until the condition holds, at most `passes` times.
  bool pass_until(const std::function<bool()>& condition, int passes) {
    // The condition is tested passes + 1 times, and a failed run also advances after the last
    // test. With passes = 1 it looks at t = 0 and t = 3 and leaves the clock at 6, where the next
    // call looks first.
    for (int i = 0; i <= passes; ++i) {
      if (wait_until(condition, 200ms)) return true;
      // The clock may move only once somebody waits on it; a watch that goes to sleep after the
      // advance would count its 3 s from the later time and miss this pass.
      wait_until([&] { return spine_clock().waiters() > 0; }, 200ms);
      spine_clock().advance(3s);
    }
    return false;
  }
  // This looks for an offer among the bar's events, not at the bar itself, so it cannot tell that
  // an offer was withdrawn.
  bool offer_shown() { return !offers().empty(); }
  std::vector<base::Json> offers() {
    std::vector<base::Json> out;
    for (const auto& e : bar_events()) {
      if (e["kind"] == "offer") out.push_back(e);
    }
    return out;
  }
};

TEST_F(CallOffer, ACallProgramOnTheMicrophoneIsOfferedAtSixSecondsAndTheOfferStartsTheMeeting) {
  hl_->audio_.set_recording_applications(std::vector<std::string>{"ms-teams.exe"});
  ASSERT_FALSE(pass_until([&] { return offer_shown(); }, 1));  // t = 3: not yet
  ASSERT_TRUE(pass_until([&] { return offer_shown(); }, 1));   // t = 6
  const auto offer = offers().front();
  EXPECT_EQ(offer["label"], "Call in Teams erkannt. Aufnehmen? Sag vorher Bescheid.");
  EXPECT_EQ(offer["offer"], true);
  EXPECT_NE(bar::offer_shown_at().load(), 0u);

  // Copying the notice does not answer the offer: the bar keeps the kind "offer" and only its
  // label changes.
  bridge::run_bar_action(handle_, "offer-notice", std::nullopt);
  EXPECT_EQ(hl_->clipboard_.content(), std::string(kNoticeLocal));
  EXPECT_TRUE(bar_shows("offer", kNoticeCopiedLabel));

  bridge::run_bar_action(handle_, "offer-start", std::nullopt);
  auto folder = running_folder();
  ASSERT_TRUE(folder);
  auto meta = audio::read_meta(*folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->kind, audio::RecordingKind::kMeeting);
  EXPECT_EQ(meta->state, audio::RecordingState::kRecording);
  EXPECT_EQ(bar_events().back()["kind"], "meeting");
  EXPECT_EQ(changed_events(), 1u);

  // A second press on the same offer must leave the running meeting alone: same folder, no second
  // folder and no further "changed" event.
  bridge::run_bar_action(handle_, "offer-start", std::nullopt);
  EXPECT_EQ(running_folder(), folder);
  EXPECT_EQ(folders().size(), 1u);
  EXPECT_EQ(changed_events(), 1u);
}

TEST_F(CallOffer, TheOfferIsWithdrawnWhenTheCallProgramLeavesTheMicrophone) {
  hl_->audio_.set_recording_applications(std::vector<std::string>{"firefox"});
  ASSERT_TRUE(pass_until([&] { return offer_shown(); }, 3));
  // The browser gets "im" where a named program gets "in", so the label is more than the program
  // name put into one sentence.
  EXPECT_EQ(offers().front()["label"], "Call im Browser erkannt. Aufnehmen? Sag vorher Bescheid.");
  hl_->audio_.set_recording_applications(std::vector<std::string>{});
  // The bar may not be on screen yet when the offer's event is seen, so the wait is for the
  // withdrawal itself: the offer no longer marked and the bar hidden.
  ASSERT_TRUE(pass_until([&] { return bar::offer_shown_at().load() == 0 && !bar_visible(); }, 4));
}

TEST(OfferTitle, IsTrimmedAndCutToFortyCharacters) {
  EXPECT_EQ(offer_title("  Planung Q3 \n"), "Planung Q3");
  EXPECT_EQ(offer_title(" \t "), std::nullopt);
  const std::string forty = "Ä" + std::string(39, 'x');
  EXPECT_EQ(offer_title(forty), forty);
  // The limit counts characters, not bytes: "Ä" takes two bytes in UTF-8, yet the forty-character
  // title above stays whole. One character more, and 39 are kept plus the ellipsis, forty again.
  EXPECT_EQ(offer_title(forty + "y"), "Ä" + std::string(38, 'x') + "\u2026");
  EXPECT_EQ(offer_label("Zoom", offer_title(" Planung ")),
            "\u201ePlanung\u201c läuft. Aufnehmen? Sag vorher Bescheid.");
  EXPECT_EQ(offer_label("Zoom", std::nullopt),
            "Call in Zoom erkannt. Aufnehmen? Sag vorher Bescheid.");
}

}  // namespace
}  // namespace wendrova::meetings
