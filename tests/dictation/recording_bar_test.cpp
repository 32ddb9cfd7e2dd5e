// The bar while a dictation records: its label and clock from the capture's state.
#include "dictation/recording_bar.h"

#include <gtest/gtest.h>

#include "bar/bar.h"
#include "spine_fixture.h"

namespace wendrova::dictation {
namespace {

// A named category follows the middle dot; "other" would tell the user nothing and is left out.
TEST(RecordingBar, ListeningLabels) {
  EXPECT_EQ(listening_label("mail"), "Hört zu \u00b7 Mail");
  EXPECT_EQ(listening_label("other"), "Hört zu");
}

class Bar : public SpineTest {};

TEST_F(Bar, TheRecordingStateOfTheRunningDictation) {
  refresh_dictation_bar(handle_);  // nothing records
  EXPECT_TRUE(bar_events().empty());

  struct Case {
    double seconds;
    bool paused;
    bool after_sleep;
    std::optional<std::string> notice;
    const char* category;
    std::string label;
    std::uint64_t started_at;
  };
  const std::uint64_t now = spine_clock().wall_ms();
  // The start time is now minus the recorded seconds in milliseconds, so 12.5 s gives now -
  // 12'500. It is kept within 0 and now: 1e300 seconds would reach far before zero and gives 0,
  // and -5 seconds would lie in the future and gives now. A notice replaces the listening label,
  // and the pause after sleep in turn replaces the notice.
  const std::vector<Case> cases{
      {12.5, false, false, std::nullopt, "mail", "Hört zu \u00b7 Mail", now - 12'500},
      {3.0, false, false, std::nullopt, "other", "Hört zu", now - 3'000},
      {3.0, false, false, "Mikrofon gewechselt", "mail", "Mikrofon gewechselt", now - 3'000},
      {3.0, true, true, "Mikrofon gewechselt", "mail", "Pausiert, der Computer hat geschlafen",
       now - 3'000},
      {3.0, true, false, std::nullopt, "mail", "Pausiert", now - 3'000},
      {1e300, false, false, std::nullopt, "chat", "Hört zu \u00b7 Chat", 0},
      {-5.0, false, false, std::nullopt, "chat", "Hört zu \u00b7 Chat", now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    with_state([&](core::CoreState& s) {
      core::ActiveDictation dictation;
      // The event's id "1700-abc" is the last part of this path.
      dictation.folder = "/data/recordings/1700-abc";
      dictation.capture.status->status.seconds = c.seconds;
      dictation.capture.status->status.notice = c.notice;
      dictation.capture.status->status.paused_after_sleep = c.after_sleep;
      dictation.capture.pause->store(c.paused);
      s.dictation = std::move(dictation);
      s.category = c.category;
      s.dictation_state = core::DictationState::kRecording;
    });
    refresh_dictation_bar(handle_);
    // Each refresh appends an event, so the last one belongs to this case.
    auto last = bar_events().back();
    EXPECT_EQ(last["kind"], "rec");
    EXPECT_EQ(last["label"], c.label);
    EXPECT_EQ(last["startedAt"], c.started_at);
    EXPECT_EQ(last["paused"], c.paused);
    EXPECT_EQ(last["id"], "1700-abc");
    EXPECT_EQ(last["controls"], false);
  }
  // The dictation is still stored, only its state has changed. The count staying the same shows
  // that the state decides whether the bar is refreshed.
  with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kWorking; });
  const auto shown = bar_events().size();
  refresh_dictation_bar(handle_);
  EXPECT_EQ(bar_events().size(), shown);
  // Leaves no dictation behind in the state before the fixture is torn down.
  with_state([](core::CoreState& s) {
    s.dictation.reset();
    s.dictation_state = core::DictationState::kIdle;
  });
}

}  // namespace
}  // namespace wendrova::dictation
