// The hot-key handler's decisions and the Original offer: the second hot key, the hold states,
// and where the undo and the original text go.
#include "dictation/hotkey_worker.h"

#include <gtest/gtest.h>

#include "dictation/paste.h"
#include "spine_fixture.h"

namespace wendrova::dictation {
namespace {

using platform::kModAlt;
using platform::kModControl;
using platform::kModShift;
using platform::kModSuper;

TEST(SecondHotkey, AddsShiftOrControl) {
  struct Case {
    platform::Shortcut main;
    std::optional<platform::Shortcut> second;
  };
  const std::vector<Case> cases{
      {{kModControl | kModAlt, "Space"},
       platform::Shortcut{kModControl | kModAlt | kModShift, "Space"}},
      {{kModShift, "F9"}, platform::Shortcut{kModControl | kModShift, "F9"}},
      {{kModSuper, "KeyH"}, platform::Shortcut{kModSuper | kModShift, "KeyH"}},
      {{0, "F8"}, platform::Shortcut{kModShift, "F8"}},
      // Control+Shift+D would give itself: there is no second hot key.
      {{kModControl | kModShift, "KeyD"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main.code);
    EXPECT_EQ(core::second_hotkey(c.main), c.second);
  }
}

class Hotkey : public SpineTest {
 protected:
  void SetUp() override {
    SpineTest::SetUp();
    register_main_key();
  }
  std::vector<std::string> key_events() const {
    std::vector<std::string> out;
    for (const auto& e : hl_->keys_.log()) out.push_back(e.event);
    return out;
  }
  const platform::Shortcut second_{kModControl | kModAlt | kModShift, "Space"};
};

TEST_F(Hotkey, HoldStatesMoveByPressReleaseAndTime) {
  using core::DictationState;
  using core::Hold;
  struct Case {
    const char* name;
    DictationState state;
    Hold hold;
    platform::KeyState key;
    std::chrono::milliseconds since_press;
    Hold hold_after;
    DictationState state_after;  // after the job, if any, has run
  };
  const auto kP = platform::KeyState::kPressed;
  const auto kR = platform::KeyState::kReleased;
  // With no recording behind the state, a finish job only moves the state to Working.
  const std::vector<Case> cases{
      {"repeat while held", DictationState::kRecording, Hold::kHeld, kP, 50ms, Hold::kHeld,
       DictationState::kRecording},
      {"press while latched", DictationState::kRecording, Hold::kLatched, kP, 5s, Hold::kNone,
       DictationState::kWorking},
      {"press after a release", DictationState::kRecording, Hold::kNone, kP, 5s, Hold::kNone,
       DictationState::kWorking},
      {"tap", DictationState::kRecording, Hold::kHeld, kR, 399ms, Hold::kLatched,
       DictationState::kRecording},
      {"push to talk", DictationState::kRecording, Hold::kHeld, kR, 400ms, Hold::kNone,
       DictationState::kWorking},
      {"release while latched", DictationState::kRecording, Hold::kLatched, kR, 5s, Hold::kLatched,
       DictationState::kRecording},
      {"release without press", DictationState::kIdle, Hold::kNone, kR, 5s, Hold::kNone,
       DictationState::kIdle},
      {"press while working", DictationState::kWorking, Hold::kNone, kP, 5s, Hold::kNone,
       DictationState::kWorking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_state([&](core::CoreState& s) {
      s.dictation_state = c.state;
      s.hold = c.hold;
      s.last_press = spine_clock().now() - c.since_press;
    });
    on_hotkey(handle_, kMainKey, c.key);
    drain_worker();
    EXPECT_EQ(with_state([](core::CoreState& s) { return s.hold; }), c.hold_after);
    EXPECT_EQ(dictation_state(), c.state_after);
  }
  with_state([](core::CoreState& s) { s.dictation_state = DictationState::kIdle; });
}

// A release handled long after a quick tap still latches when the desktop's time stamps say
// the key was down only briefly; without stamps the time since the press counts.
TEST_F(Hotkey, TheDesktopsTimeStampsDecideBetweenTapAndHold) {
  using core::Hold;
  struct Case {
    const char* name;
    std::chrono::milliseconds since_press;
    std::optional<std::chrono::milliseconds> held;
    Hold hold_after;
  };
  const Case cases[] = {
      {"tap handled a second late", 1s, 80ms, Hold::kLatched},
      {"hold handled at once", 100ms, 500ms, Hold::kNone},
      {"no stamps: a late release is a hold", 1s, std::nullopt, Hold::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_state([&](core::CoreState& s) {
      s.dictation_state = core::DictationState::kRecording;
      s.hold = Hold::kHeld;
      s.last_press = spine_clock().now() - c.since_press;
    });
    on_hotkey(handle_, kMainKey, platform::KeyState::kReleased, c.held);
    drain_worker();
    EXPECT_EQ(with_state([](core::CoreState& s) { return s.hold; }), c.hold_after);
  }
  with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kIdle; });
}

TEST_F(Hotkey, EscapeAndTheSecondKeyActOnPressOnly) {
  with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kRecording; });
  on_hotkey(handle_, kEscapeShortcut, platform::KeyState::kReleased);
  drain_worker();
  EXPECT_EQ(dictation_state(), core::DictationState::kRecording);
  on_hotkey(handle_, kEscapeShortcut, platform::KeyState::kPressed);
  drain_worker();
  EXPECT_EQ(dictation_state(), core::DictationState::kIdle);

  // The second hot key never counts as the dictation hot key, even without an offer.
  on_hotkey(handle_, second_, platform::KeyState::kPressed);
  on_hotkey(handle_, second_, platform::KeyState::kReleased);
  drain_worker();
  EXPECT_EQ(dictation_state(), core::DictationState::kIdle);
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.hold; }), core::Hold::kNone);

  // Without a registered dictation hot key it is just another shortcut: a start.
  with_state([](core::CoreState& s) {
    s.hotkey.reset();
    s.dictation_state = core::DictationState::kWorking;  // keeps the start job from recording
  });
  on_hotkey(handle_, second_, platform::KeyState::kPressed);
  drain_worker();
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.hold; }), core::Hold::kNone);
  with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kIdle; });
  on_hotkey(handle_, second_, platform::KeyState::kPressed);
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.hold; }), core::Hold::kHeld);
  drain_worker();
}

// What a desktop's own shortcut gives, which runs the program again with --diktat.
TEST_F(Hotkey, ATapStartsADictationThatRecordsUntilTheNextTap) {
  // From idle the press starts and the release at once latches.
  with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kIdle; });
  tap_hotkey(handle_);
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.hold; }), core::Hold::kLatched);
  drain_worker();

  with_state([](core::CoreState& s) {
    s.dictation_state = core::DictationState::kRecording;
    s.hold = core::Hold::kLatched;
  });
  tap_hotkey(handle_);
  drain_worker();
  EXPECT_EQ(dictation_state(), core::DictationState::kWorking);
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.hold; }), core::Hold::kNone);
  with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kIdle; });
}

class Offer : public Hotkey {
 protected:
  void SetUp() override {
    Hotkey::SetUp();
    spine_clock().set_auto_advance(true);
    hl_->foreground_.set(program_window(500, "/usr/bin/gedit", "Brief.txt"));
    with_state([](core::CoreState& s) {
      s.serial = 9;
      s.target_process = 500;
    });
    hl_->clipboard_.copy_from_user("vorher");
  }
  // Sends the second hot key and waits for the paste thread to be done.
  void take_offer(const std::function<bool()>& done) {
    ASSERT_TRUE(hl_->hotkeys_.press(second_));
    drain_worker();
    ASSERT_TRUE(wait_until(done));
  }
  bool original_notice() {
    return bar_shows("info", "Original in der Zwischenablage, Strg+V fügt ein");
  }
};

TEST_F(Offer, TheSecondKeyUndoesThePasteAndPastesTheOriginal) {
  offer_original(handle_, 9, "so wie gesagt", 500u);
  EXPECT_TRUE(hl_->hotkeys_.is_registered(second_));
  take_offer([&] { return key_events().size() == 6; });
  EXPECT_EQ(key_events(), (std::vector<std::string>{"down Control", "tap z", "up Control",
                                                    "down Control", "tap v", "up Control"}));
  const auto keys = hl_->keys_.log();
  base::Instant set_at;
  for (const auto& e : hl_->clipboard_.log()) {
    if (e.action == "set" && e.text == "so wie gesagt") set_at = e.at;
  }
  EXPECT_EQ(set_at - keys[1].at, 120ms);
  EXPECT_TRUE(wait_until([&] { return hl_->clipboard_.content() == "vorher"; }));
  EXPECT_FALSE(hl_->hotkeys_.is_registered(second_));
  EXPECT_FALSE(with_state([](core::CoreState& s) { return s.original_offer.has_value(); }));

  // Taken once: the button afterwards does nothing.
  use_original(handle_);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(key_events().size(), 6u);
}

TEST_F(Offer, TheOriginalGoesToTheClipboardWhenTheUndoWouldGoAstray) {
  struct Case {
    const char* name;
    std::optional<platform::ForegroundWindow> front;
    std::optional<std::uint32_t> pasted_into;
    std::uint32_t held = 0;
  };
  const std::uint32_t own = platform::system().process_id();
  const std::vector<Case> cases{
      {"own window in front", program_window(own, "/usr/bin/wendrova"), 500u},
      {"another program in front now", program_window(501, "/usr/bin/kate"), 500u},
      {"the paste went to a terminal",
       program_window(502, "/usr/libexec/gnome-terminal-server", "bash"), 502u},
      {"the user still holds Alt", program_window(500, "/usr/bin/gedit"), 500u, kModAlt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hl_->keys_.set_user_modifiers(c.held);
    offer_original(handle_, 9, std::string("Original: ") + c.name, c.pasted_into);
    hl_->foreground_.set(c.front);
    const auto before = bar_events().size();
    take_offer([&] { return bar_events().size() > before && original_notice(); });
    EXPECT_EQ(hl_->clipboard_.content(), std::string("Original: ") + c.name);
    bool undo = false;
    for (const auto& e : key_events()) undo = undo || e == "tap z";
    EXPECT_FALSE(undo);
    hl_->keys_.set_user_modifiers(0);
  }
}

// Nothing undoes a paste in a terminal and Ctrl+Z would suspend the program running there, even
// when the terminal is known only by its window: the original waits where the terminal's own
// paste stroke takes it from, and the notice names that stroke.
TEST_F(Offer, ATerminalGetsNoUndoButTheOriginalForItsOwnPasteStroke) {
  using platform::PasteKeys;
  struct Case {
    PasteKeys window;
    const char* notice;
    std::optional<std::string> primary;
  };
  const Case cases[] = {
      {PasteKeys::kCtrlShiftV, "Original in der Zwischenablage, Strg+Umschalt+V fügt ein",
       std::nullopt},
      {PasteKeys::kShiftInsertPrimary, "Original in der Zwischenablage, Umschalt+Einfg fügt ein",
       "so wie gesagt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    hl_->foreground_.set(program_window(500, "/opt/term/bin/term-wrapper", "make"));
    hl_->keys_.set_paste_keys(c.window);
    offer_original(handle_, 9, "so wie gesagt", 500u);
    const auto before = bar_events().size();
    take_offer([&] { return bar_events().size() > before && bar_shows("info", c.notice); });
    EXPECT_TRUE(key_events().empty());
    EXPECT_EQ(hl_->clipboard_.content(), "so wie gesagt");
    EXPECT_EQ(hl_->clipboard_.primary_content(), c.primary);
  }
}

TEST_F(Offer, WithoutADictationHotKeyOnlyTheButtonOffersIt) {
  with_state([](core::CoreState& s) { s.hotkey_paused = true; });
  offer_original(handle_, 9, "so wie gesagt", 500u);
  EXPECT_FALSE(hl_->hotkeys_.is_registered(second_));
  use_original(handle_);
  EXPECT_TRUE(wait_until([&] { return key_events().size() == 6; }));
  with_state([](core::CoreState& s) { s.hotkey_paused = false; });
}

TEST_F(Offer, ANewerOfferReplacesTheTextAndReleaseNeedsItsOwnSerial) {
  offer_original(handle_, 8, "alt", 500u);
  offer_original(handle_, 9, "neu", 500u);
  EXPECT_TRUE(hl_->hotkeys_.is_registered(second_));
  core::release_original_hotkey(handle_, 8);
  EXPECT_TRUE(hl_->hotkeys_.is_registered(second_));
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.original_offer->text; }), "neu");
  core::release_original_hotkey(handle_, 9);
  EXPECT_FALSE(hl_->hotkeys_.is_registered(second_));
  // A later press of the second key finds nothing to do and starts nothing.
  on_hotkey(handle_, second_, platform::KeyState::kPressed);
  drain_worker();
  EXPECT_TRUE(key_events().empty());
  EXPECT_EQ(dictation_state(), core::DictationState::kIdle);
}

}  // namespace
}  // namespace wendrova::dictation
