// Pasting through the clipboard on the headless desktop: the clipboard and key logs carry the
// manual clock's times, so the fixed waits and their order can be read back exactly.
#include "dictation/paste.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/headless/headless.h"
#include "spine_fixture.h"

namespace wendrova::dictation {
namespace {

using platform::PasteKeys;
using platform::headless::HeadlessClipboard;
using platform::headless::HeadlessKeys;

// Each test gets a new headless backend and the shared manual clock. With auto-advance on, the
// clock moves past each wait by itself, so paste_text runs to its end on the test's own thread
// without real waiting. Tests that must act in the middle of a wait turn auto-advance off and run
// the call on a second thread.
class Paste : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    base::set_default_clock(&spine_clock());
    spine_clock().set_auto_advance(true);
  }
  // Undoes both clock settings, because the clock outlives the single test and would carry them
  // into the next one.
  void TearDown() override {
    spine_clock().set_auto_advance(false);
    base::set_default_clock(nullptr);
  }

  std::vector<std::string> key_events() const {
    std::vector<std::string> out;
    for (const auto& e : hl_->keys_.log()) out.push_back(e.event);
    return out;
  }
  // Reads are dropped, and so is what the user does: copy_from_user and select_from_user leave no
  // entry in this list. Each entry joins action and text with a space, so an action without text
  // ends in one, as in "clear-primary ".
  std::vector<std::string> clipboard_writes() const {
    std::vector<std::string> out;
    for (const auto& e : hl_->clipboard_.log()) {
      if (!e.action.starts_with("read")) out.push_back(e.action + " " + e.text);
    }
    return out;
  }
  // The cast cuts toward zero, so 60.9 ms would read as 60.
  static long ms(base::Duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

  // Tests that loop over cases install a new backend for each case and must assign it here, since
  // the helpers above read their logs through this pointer.
  platform::headless::HeadlessBackend* hl_ = nullptr;
};

// A tap is one log entry for press and release, while Insert is logged as a down and an up. Tests
// below rely on these positions and lengths: entry 1 is the v, and a finished Ctrl+V has 3
// entries.
const std::vector<std::string> kCtrlV{"down Control", "tap v", "up Control"};
const std::vector<std::string> kCtrlShiftV{"down Control", "down Shift", "tap v", "up Shift",
                                           "up Control"};
const std::vector<std::string> kShiftInsert{"down Shift", "down Insert", "up Insert", "up Shift"};

// If the text is set at time t, the v goes out at t + 60 ms and the old text comes back at t + 460
// ms. The first wait lets the new clipboard content settle before the target asks for it, the
// second lets the target read it before it is replaced.
TEST_F(Paste, SetsTheTextSendsCtrlVAfter60msAndRestoresTheOldText400msLater) {
  hl_->clipboard_.copy_from_user("vorher");
  auto pasted = paste_text("Hallo Welt", true);
  ASSERT_TRUE(pasted);
  EXPECT_FALSE(pasted->clipboard_only);
  EXPECT_EQ(clipboard_writes(), (std::vector<std::string>{"set Hallo Welt", "set vorher"}));
  EXPECT_EQ(key_events(), kCtrlV);

  const auto clip = hl_->clipboard_.log();
  const auto keys = hl_->keys_.log();
  base::Instant set_at, restore_at;
  for (const auto& e : clip) {
    if (e.action == "set" && e.text == "Hallo Welt") set_at = e.at;
    if (e.action == "set" && e.text == "vorher") restore_at = e.at;
  }
  // Measured to the v and not to the Control press before it, since the v is what triggers the
  // paste.
  EXPECT_EQ(ms(keys[1].at - set_at), 60);
  EXPECT_EQ(ms(restore_at - keys[1].at), 400);
  EXPECT_EQ(hl_->clipboard_.content(), "vorher");
}

// Two different reasons end in the same single write: an image leaves no text that could be put
// back, and with restore false the old text "alt" is given up on purpose.
TEST_F(Paste, LeavesTheDictatedTextWhenThereIsNothingToGiveBack) {
  struct Case {
    const char* name;
    std::function<void(platform::headless::HeadlessBackend&)> before;
    bool restore;
  };
  const std::vector<Case> cases{
      {"an image was on the clipboard", [](auto& hl) { hl.clipboard_.set_image(); }, true},
      {"no restore wanted", [](auto& hl) { hl.clipboard_.copy_from_user("alt"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend per case keeps the logs and the clipboard of the case before out of the exact
    // comparisons below.
    hl_ = &platform::headless::install();
    c.before(*hl_);
    auto pasted = paste_text("Diktat", c.restore);
    ASSERT_TRUE(pasted);
    EXPECT_FALSE(pasted->clipboard_only);
    EXPECT_EQ(clipboard_writes(), (std::vector<std::string>{"set Diktat"}));
    EXPECT_EQ(hl_->clipboard_.content(), "Diktat");
  }
}

// With the clock stopped, the test steps through the paste: 60 ms release the stroke, then 200 +
// 200 ms cover the 400 ms before the restore. The user's copy falls halfway, and the restore must
// notice it and give way.
TEST_F(Paste, ACopyByTheUserDuringTheWaitIsKept) {
  spine_clock().set_auto_advance(false);
  hl_->clipboard_.copy_from_user("vorher");
  // The outer optional is empty until the thread has stored a result, the expected inside tells
  // whether the paste worked. Both are read only after the join.
  std::optional<std::expected<PasteResult, std::string>> pasted;
  std::thread paste([&] { pasted = paste_text("Diktat", true); });
  auto sleeping = [] { return spine_clock().waiters() > 0; };
  // The clock may move only once the paste is waiting. Moved earlier, the wait would start from
  // the later time and the 60 ms would no longer end it.
  ASSERT_TRUE(wait_until(sleeping));
  spine_clock().advance(60ms);
  // Both halves are needed: a waiter alone could still be the first wait, and three key events
  // alone could be seen before the second wait has begun.
  ASSERT_TRUE(wait_until([&] { return hl_->keys_.log().size() == 3 && sleeping(); }));
  spine_clock().advance(200ms);
  hl_->clipboard_.copy_from_user("vom Nutzer");
  spine_clock().advance(200ms);
  paste.join();
  ASSERT_TRUE(pasted && *pasted);
  EXPECT_EQ(hl_->clipboard_.content(), "vom Nutzer");
  // No "set vorher" follows, so the restore was left out, not merely overwritten by the user's
  // copy.
  EXPECT_EQ(clipboard_writes(), (std::vector<std::string>{"set Diktat"}));
}

// Refused keys do not make the paste an error. The text is on the clipboard, clipboard_only tells
// the caller so, and "vorher" is not put back because that would take away the text the user now
// has to paste by hand.
TEST_F(Paste, FailedKeyStrokesLeaveTheTextOnTheClipboardAndNoControlHeld) {
  hl_->clipboard_.copy_from_user("vorher");
  hl_->keys_.fail(true);
  auto pasted = paste_text("Diktat", true);
  ASSERT_TRUE(pasted);
  EXPECT_TRUE(pasted->clipboard_only);
  EXPECT_EQ(hl_->clipboard_.content(), "Diktat");
  EXPECT_EQ(hl_->keys_.held_modifiers(), 0u);
}

// Where only typed keys reach the window in front, the text is typed and the user's clipboard
// is not touched; what cannot be typed waits on the clipboard for a paste by hand.
TEST_F(Paste, WhereTheDesktopTakesOnlyTypedKeysTheTextIsTypedAndTheClipboardStays) {
  struct Case {
    const char* name;
    bool restore;
    std::uint32_t held;
    bool fail;
    std::vector<std::string> keys;
    std::vector<std::string> writes;
    bool clipboard_only;
  };
  // Typing with restore wanted writes nothing to the clipboard at all. With restore false the text
  // is typed and also set, so that it stays available. Refused keys and a held Alt both fall back
  // to the clipboard, and there the wish to restore no longer counts.
  const std::vector<Case> cases{
      {"typed", true, 0, false, {"type Grüße, Anna"}, {}, false},
      {"typed, the text kept", false, 0, false, {"type Grüße, Anna"}, {"set Grüße, Anna"}, false},
      {"keys refused", true, 0, true, {}, {"set Grüße, Anna"}, true},
      {"a modifier held", true, platform::kModAlt, false, {}, {"set Grüße, Anna"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hl_ = &platform::headless::install();
    hl_->clipboard_.copy_from_user("vorher");
    hl_->keys_.set_types_text(true);
    hl_->keys_.set_user_modifiers(c.held);
    hl_->keys_.fail(c.fail);
    auto pasted = paste_text("Grüße, Anna", c.restore);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->clipboard_only, c.clipboard_only);
    EXPECT_EQ(key_events(), c.keys);
    EXPECT_EQ(clipboard_writes(), c.writes);
  }
}

// The clipboard is written before the first key. Keys sent after a failed write would paste
// whatever the clipboard held before.
TEST_F(Paste, AClipboardThatCannotBeWrittenFailsBeforeAnyKeyIsSent) {
  hl_->clipboard_.fail_writes(true);
  auto pasted = paste_text("Diktat", true);
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "Zwischenablage nicht erreichbar.");
  EXPECT_TRUE(key_events().empty());
  EXPECT_EQ(set_clipboard_text("x").error(), "Zwischenablage nicht erreichbar.");
}

// Control is part of the stroke, so a user already holding it does not block it. Another modifier
// would turn Ctrl+C into a different shortcut: with Alt and Control held, Alt remains after
// Control is discounted, and nothing is sent.
TEST_F(Paste, CtrlKeysWaitForTheUsersOtherModifiers) {
  struct Case {
    std::uint32_t held;
    bool sent;
  };
  const std::vector<Case> cases{{0, true},
                                {platform::kModControl, true},
                                {platform::kModAlt | platform::kModControl, false},
                                {platform::kModShift, false},
                                {platform::kModSuper, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    hl_ = &platform::headless::install();
    hl_->keys_.set_user_modifiers(c.held);
    const auto start = spine_clock().now();
    EXPECT_EQ(send_ctrl_key('c'), c.sent);
    EXPECT_EQ(key_events().empty(), !c.sent);
    // A held modifier is waited for about half a second, never longer.
    if (!c.sent) {
      // The tolerance accepts 490 to 510 ms, which leaves the step width of the wait open.
      EXPECT_NEAR(ms(spine_clock().now() - start), 500, 10);
    }
  }
}

// Alt is never let go here, so the wait runs out. That is a success with clipboard_only set, not
// an error, and no part of the stroke is sent.
TEST_F(Paste, HeldModifiersTurnAPasteIntoClipboardOnly) {
  hl_->keys_.set_user_modifiers(platform::kModAlt);
  auto pasted = paste_text("Diktat", true);
  ASSERT_TRUE(pasted);
  EXPECT_TRUE(pasted->clipboard_only);
  EXPECT_TRUE(key_events().empty());
}

// Alt is released after 100 ms, well within the half second, so the stroke must still go out
// complete.
TEST_F(Paste, ALetGoModifierIsWaitedFor) {
  spine_clock().set_auto_advance(false);
  hl_->keys_.set_user_modifiers(platform::kModAlt);
  bool sent = false;
  std::thread keys([&] { sent = send_ctrl_key('v'); });
  ASSERT_TRUE(wait_until([] { return spine_clock().waiters() > 0; }));
  spine_clock().advance(100ms);
  hl_->keys_.set_user_modifiers(0);
  // The clock is moved on until the keys appear, because the test does not fix when the wait looks
  // at the modifiers again.
  ASSERT_TRUE(advance_until([&] { return !key_events().empty(); }));
  // The thread writes the plain bool sent, so it may be read only after this join.
  keys.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(key_events(), kCtrlV);
}

TEST_F(Paste, TheWindowsStrokeIsSentAndPrimaryIsFilledAndGivenBackOnlyWhereItIsUsed) {
  struct Case {
    const char* name;
    PasteKeys stroke;
    std::optional<std::string> selected;  // PRIMARY before the paste
    std::vector<std::string> keys;
    std::vector<std::string> writes;
  };
  // The clipboard is written for every stroke, PRIMARY only for Shift+Insert. Both are filled
  // before the stroke and given back in the same order, clipboard first. Where nothing was
  // selected, giving back means clearing PRIMARY, since leaving "Diktat" there would invent a
  // selection.
  const std::vector<Case> cases{
      {"editor", PasteKeys::kCtrlV, "Auswahl", kCtrlV, {"set Diktat", "set vorher"}},
      {"terminal with Ctrl+Shift+V",
       PasteKeys::kCtrlShiftV,
       "Auswahl",
       kCtrlShiftV,
       {"set Diktat", "set vorher"}},
      {"terminal pasting PRIMARY",
       PasteKeys::kShiftInsertPrimary,
       "Auswahl",
       kShiftInsert,
       {"set Diktat", "set-primary Diktat", "set vorher", "set-primary Auswahl"}},
      {"terminal pasting PRIMARY, nothing selected before",
       PasteKeys::kShiftInsertPrimary,
       std::nullopt,
       kShiftInsert,
       {"set Diktat", "set-primary Diktat", "set vorher", "clear-primary "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hl_ = &platform::headless::install();
    hl_->clipboard_.copy_from_user("vorher");
    hl_->clipboard_.select_from_user(c.selected);
    hl_->keys_.set_paste_keys(c.stroke);
    auto pasted = paste_text("Diktat", true);
    ASSERT_TRUE(pasted);
    EXPECT_FALSE(pasted->clipboard_only);
    EXPECT_EQ(key_events(), c.keys);
    EXPECT_EQ(clipboard_writes(), c.writes);
    EXPECT_EQ(hl_->clipboard_.content(), "vorher");
    EXPECT_EQ(hl_->clipboard_.primary_content(), c.selected);
    EXPECT_EQ(hl_->keys_.held_modifiers(), 0u);
  }

  // PRIMARY holds the text before the stroke goes out, with the same 60 ms between.
  base::Instant primary_at, insert_at;
  // hl_ still points to the backend of the last case, a Shift+Insert paste, so its logs hold both
  // events looked for here.
  for (const auto& e : hl_->clipboard_.log())
    if (e.action == "set-primary" && e.text == "Diktat") primary_at = e.at;
  for (const auto& e : hl_->keys_.log())
    if (e.event == "down Insert") insert_at = e.at;
  EXPECT_EQ(ms(insert_at - primary_at), 60);
}

// Clipboard and PRIMARY are checked for changes separately. The new selection only cancels giving
// back "Auswahl", so that write is missing from the list while "set vorher" is still there.
TEST_F(Paste, ASelectionByTheUserDuringTheWaitStaysAndTheClipboardStillComesBack) {
  spine_clock().set_auto_advance(false);
  hl_->clipboard_.copy_from_user("vorher");
  hl_->clipboard_.select_from_user("Auswahl");
  hl_->keys_.set_paste_keys(PasteKeys::kShiftInsertPrimary);
  std::optional<std::expected<PasteResult, std::string>> pasted;
  std::thread paste([&] { pasted = paste_text("Diktat", true); });
  auto sleeping = [] { return spine_clock().waiters() > 0; };
  ASSERT_TRUE(wait_until(sleeping));
  spine_clock().advance(60ms);
  // All four key events and a new waiter together show that the paste has reached the 400 ms wait.
  ASSERT_TRUE(wait_until([&] { return key_events() == kShiftInsert && sleeping(); }));
  spine_clock().advance(200ms);
  hl_->clipboard_.select_from_user("neu markiert");
  spine_clock().advance(200ms);
  paste.join();
  ASSERT_TRUE(pasted && *pasted);
  EXPECT_EQ(hl_->clipboard_.primary_content(), "neu markiert");
  EXPECT_EQ(hl_->clipboard_.content(), "vorher");
  EXPECT_EQ(clipboard_writes(),
            (std::vector<std::string>{"set Diktat", "set-primary Diktat", "set vorher"}));
}

// The stroke is cut off at different points. The text stays on the clipboard each time, and in
// PRIMARY only where the stroke reads from it; with Ctrl+Shift+V the user's selection was never
// touched.
TEST_F(Paste, AFailedTerminalStrokeLeavesTheTextInBothPlacesAndNoModifierHeld) {
  struct Case {
    const char* name;
    PasteKeys stroke;
    std::size_t events_before_failure;
    std::optional<std::string> primary_after;
  };
  // The number counts the events that still go through. With 2 for Ctrl+Shift+V, Control and Shift
  // go down and the v is refused; with 1, Control is down and Shift is refused.
  const std::vector<Case> cases{
      {"Insert refused", PasteKeys::kShiftInsertPrimary, 1, "Diktat"},
      {"Shift refused", PasteKeys::kShiftInsertPrimary, 0, "Diktat"},
      {"v refused", PasteKeys::kCtrlShiftV, 2, "Auswahl"},
      {"Shift after Control refused", PasteKeys::kCtrlShiftV, 1, "Auswahl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hl_ = &platform::headless::install();
    hl_->clipboard_.copy_from_user("vorher");
    hl_->clipboard_.select_from_user("Auswahl");
    hl_->keys_.set_paste_keys(c.stroke);
    hl_->keys_.fail_after(c.events_before_failure);
    auto pasted = paste_text("Diktat", true);
    ASSERT_TRUE(pasted);
    EXPECT_TRUE(pasted->clipboard_only);
    EXPECT_EQ(hl_->clipboard_.content(), "Diktat");
    EXPECT_EQ(hl_->clipboard_.primary_content(), c.primary_after);
    // Modifiers pressed before the failure must be released although keys are being refused, or
    // the user would be left with a stuck Shift or Control.
    EXPECT_EQ(hl_->keys_.held_modifiers(), 0u);
  }
}

// Which held modifiers block depends on the stroke: Shift is harmless for Shift+Insert, but
// Control would change it. For Ctrl+Shift+V both may be held and Alt may not.
TEST_F(Paste, ATerminalStrokeWaitsOnlyForModifiersOutsideIt) {
  struct Case {
    PasteKeys stroke;
    std::uint32_t held;
    bool sent;
  };
  const std::vector<Case> cases{
      {PasteKeys::kShiftInsertPrimary, platform::kModShift, true},
      {PasteKeys::kShiftInsertPrimary, platform::kModControl, false},
      {PasteKeys::kCtrlShiftV, platform::kModControl | platform::kModShift, true},
      {PasteKeys::kCtrlShiftV, platform::kModAlt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.held));
    hl_ = &platform::headless::install();
    hl_->keys_.set_paste_keys(c.stroke);
    hl_->keys_.set_user_modifiers(c.held);
    auto pasted = paste_text("Diktat", true);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->clipboard_only, !c.sent);
    EXPECT_EQ(key_events().empty(), !c.sent);
  }
}

// The answer is true only if the dictation started in another program and now this program's
// window, or none, is in front. Without a known start, or with a start in this program, it is
// false.
TEST_F(Paste, OwnWindowInFrontByStartAndForegroundProcess) {
  const std::uint32_t own = platform::system().process_id();
  struct Case {
    std::optional<std::uint32_t> start;
    std::optional<std::uint32_t> front;  // none: no window in front
    bool own_in_front;
  };
  const std::vector<Case> cases{
      {std::nullopt, own, false},  // started in this program's window: typed
      {std::nullopt, 77, false},  {77, 77, false},   {77, 78, false}, {77, own, true},
      {77, std::nullopt, true},   {own, own, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.start) + " " + ::testing::PrintToString(c.front));
    if (c.front) {
      hl_->foreground_.set(program_window(*c.front, "/usr/bin/x"));
    } else {
      hl_->foreground_.set(std::nullopt);
    }
    EXPECT_EQ(is_own_window_in_front(c.start), c.own_in_front);
  }
  // A window that reports process 0 counts as having no known process.
  hl_->foreground_.set(program_window(0, "/usr/bin/x"));
  EXPECT_EQ(foreground_process(), std::nullopt);
}

TEST_F(Paste, PasteReportsTheProcessThatGotCtrlV) {
  hl_->foreground_.set(program_window(4321, "/usr/bin/gedit"));
  auto pasted = paste_text("Diktat", false);
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->target, 4321u);
}

// The hint must name the stroke that works in the window in front, because Ctrl+V would not paste
// in a terminal.
TEST_F(Paste, ClipboardNoticeNamesThePasteStrokeOfTheWindowInFront) {
  EXPECT_EQ(clipboard_notice("Text"), "Text in der Zwischenablage, Strg+V fügt ein");
  hl_->keys_.set_paste_keys(PasteKeys::kCtrlShiftV);
  EXPECT_EQ(clipboard_notice("Text"), "Text in der Zwischenablage, Strg+Umschalt+V fügt ein");
  hl_->keys_.set_paste_keys(PasteKeys::kShiftInsertPrimary);
  EXPECT_EQ(clipboard_notice("Text"), "Text in der Zwischenablage, Umschalt+Einfg fügt ein");
}

// The text goes to the clipboard for every stroke and also to PRIMARY for Shift+Insert. The
// returned stroke is the one to name to the user, and no key is sent.
TEST_F(Paste, AHandPasteTextGoesWhereTheStrokeOfTheWindowInFrontTakesItFrom) {
  struct Case {
    PasteKeys front;
    std::optional<std::string> primary;
  };
  const Case cases[] = {
      {PasteKeys::kCtrlV, std::nullopt},
      {PasteKeys::kCtrlShiftV, std::nullopt},
      {PasteKeys::kShiftInsertPrimary, "Diktat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(paste_key_text(c.front));
    hl_ = &platform::headless::install();
    hl_->keys_.set_paste_keys(c.front);
    EXPECT_EQ(set_hand_paste_text("Diktat"), c.front);
    EXPECT_EQ(hl_->clipboard_.content(), "Diktat");
    EXPECT_EQ(hl_->clipboard_.primary_content(), c.primary);
    EXPECT_TRUE(key_events().empty());
  }
}

// The window in front says nothing of a terminal (its class is unknown to the backend), but
// its program is one: the terminal's own stroke goes out, and where no stroke is known to paste
// the text waits on the clipboard, never a Ctrl+V that a terminal reads as a control character.
TEST_F(Paste, ATerminalKnownOnlyByItsProgramGetsItsStrokeOrTheTextStaysOnTheClipboard) {
  struct Case {
    const char* program;
    std::vector<std::string> keys;
    bool clipboard_only;
    const char* notice;
  };
  // No case calls set_paste_keys, so a stroke other than Ctrl+V can only come from the program's
  // path. For putty nothing is sent, yet the result and the notice still name a stroke for the
  // user to try. The mousepad case shows that other programs keep Ctrl+V.
  const Case cases[] = {
      {"/usr/bin/kgx", kCtrlShiftV, false, "Strg+Umschalt+V"},
      {"/usr/bin/ptyxis", kCtrlShiftV, false, "Strg+Umschalt+V"},
      {"/usr/bin/aterm", kShiftInsert, false, "Umschalt+Einfg"},
      {"/usr/bin/putty", {}, true, "Strg+Umschalt+V"},
      {"/usr/bin/mousepad", kCtrlV, false, "Strg+V"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    hl_ = &platform::headless::install();
    hl_->foreground_.set(program_window(4321, c.program));
    hl_->clipboard_.copy_from_user("vorher");
    auto pasted = paste_text("Diktat", true);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(key_events(), c.keys);
    EXPECT_EQ(pasted->clipboard_only, c.clipboard_only);
    EXPECT_EQ(paste_key_text(pasted->stroke), c.notice);
    EXPECT_EQ(clipboard_notice("Text"),
              std::string("Text in der Zwischenablage, ") + c.notice + " fügt ein");
    // A paste that cannot be known to have arrived leaves the text for the user.
    EXPECT_EQ(hl_->clipboard_.content(), c.clipboard_only ? "Diktat" : "vorher");
  }
}

}  // namespace
}  // namespace wendrova::dictation
