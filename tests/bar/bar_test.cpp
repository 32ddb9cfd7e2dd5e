// The recording bar: the state record as the page gets it, where the bar goes, notices and
// their timers on the manual clock, the Original button's caption, the click-through loop.
#include "bar/bar.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/windows.h"
#include "dictation/spine_fixture.h"

namespace wendrova::bar {
namespace {

// The fixture of the dictation tests: a Core on the headless desktop with the bar window.
using namespace wendrova::dictation;
using namespace std::chrono_literals;

TEST(BarState, TheTenKeysInTheirOrder) {
  BarState state = plain_bar_state("rec", "Hört zu · Mail");
  state.started_at = 1'700'000'000'123;
  state.paused = true;
  state.id = "1700000000000-0000abcd";
  EXPECT_EQ(base::to_compact_json(bar_state_json(state)),
            "{\"kind\":\"rec\",\"label\":\"Hört zu · Mail\",\"startedAt\":1700000000123,"
            "\"action\":null,\"formulate\":null,\"controls\":false,\"paused\":true,"
            "\"allow\":false,\"offer\":false,\"id\":\"1700000000000-0000abcd\"}");
  state.action = "Original";
  state.formulate = false;
  auto json = bar_state_json(state);
  EXPECT_EQ(json["action"], "Original");
  EXPECT_EQ(json["formulate"], false);
}

TEST(BarState, LabelsAndNames) {
  EXPECT_EQ(sleep_pause_label(true), "Pausiert, der Computer hat geschlafen");
  EXPECT_EQ(sleep_pause_label(false), "Pausiert");
  EXPECT_EQ(file_name_text("/data/recordings/1700-00ab"), "1700-00ab");
  EXPECT_EQ(file_name_text("/data/recordings/1700-00ab/"), "1700-00ab");
  EXPECT_EQ(file_name_text("/"), "");
  EXPECT_EQ(file_name_text(""), "");
  EXPECT_EQ(file_name_text("/data/.."), "");
  EXPECT_EQ(file_name_text("/data/a\xff"), "a\uFFFD");
}

TEST(BarState, OriginalCaptionNamesTheSecondHotKey) {
  EXPECT_EQ(original_action_text(std::nullopt), "Original");
  EXPECT_EQ(original_action_text(kMainKey), "Original  Strg+Alt+Umschalt+Leertaste");
  EXPECT_EQ(original_action_text(platform::Shortcut{platform::kModShift, "F9"}),
            "Original  Strg+Umschalt+F9");
  // With Control+Shift+D there is no second hot key, only the button.
  EXPECT_EQ(
      original_action_text(platform::Shortcut{platform::kModControl | platform::kModShift, "KeyD"}),
      "Original");
}

TEST(BarState, PlacementOnTheMonitor) {
  struct Case {
    const char* kind;
    platform::Monitor monitor;
    platform::Rect window;
    platform::Point at;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
      {"rec", {{0, 0, 1920, 1040}, 1.0, {}}, {0, 0, 760, 80}, {580, 928}},
      {"info", {{0, 0, 1921, 1040}, 1.0, {}}, {0, 0, 760, 80}, {580, 928}},  // halves round down
      {"work", {{100, 50, 2880, 1700}, 1.5, {}}, {0, 0, 1140, 120}, {970, 1582}},
      {"offer", {{0, 0, 1920, 1040}, 1.0, {}}, {0, 0, 760, 80}, {1148, 12}},
      {"offer", {{100, 50, 2880, 1700}, 1.5, {}}, {0, 0, 1140, 120}, {1822, 68}},
      {"offer", {{0, 0, 1920, 1040}, nan, {}}, {0, 0, 760, 80}, {1160, 0}},
      {"rec", {{0, 0, 500, 400}, 1.0, {}}, {0, 0, 760, 80}, {-130, 288}},  // rounds toward zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(bar_position(c.kind, c.monitor, c.window), c.at);
  }
}

class Bar : public SpineTest {};

TEST_F(Bar, ShowBarEmitsPlacesAndShowsWithoutFocus) {
  set_bar_rects({{1, 2, 3, 4}});
  offer_shown_at() = 123;
  show_bar_text(handle_, "info", "Zu kurz");
  auto bar = hl_->windows_.window(core::kBarWindow);
  EXPECT_TRUE(bar->visible);
  EXPECT_FALSE(bar->focused);
  EXPECT_EQ(bar->bounds, (platform::Rect{580, 928, 760, 80}));
  EXPECT_TRUE(bar_rects().empty());
  EXPECT_EQ(offer_shown_at().load(), 0u);
  ASSERT_EQ(bar_events().size(), 1u);
  EXPECT_EQ(bar_events()[0]["label"], "Zu kurz");

  // A call offer keeps its offer time and its buttons.
  set_bar_rects({{1, 2, 3, 4}});
  offer_shown_at() = 456;
  BarState offer = plain_bar_state("offer", "Ein Anruf?");
  offer.offer = true;
  show_bar(handle_, offer);
  EXPECT_EQ(offer_shown_at().load(), 456u);
  EXPECT_EQ(bar_rects().size(), 1u);
  EXPECT_EQ(hl_->windows_.window(core::kBarWindow)->bounds, (platform::Rect{1148, 12, 760, 80}));

  reset_bar(handle_);
  EXPECT_FALSE(bar_visible());
  EXPECT_EQ(offer_shown_at().load(), 0u);
  EXPECT_TRUE(bar_rects().empty());
}

// Two monitors side by side: the bar shows on the one under the pointer, the primary one when
// the pointer is on none or the desktop does not tell where it is.
TEST_F(Bar, TheBarShowsOnTheMonitorUnderThePointer) {
  const platform::Monitor left{{0, 0, 1920, 1040}, 1.0, {0, 0, 1920, 1080}};
  const platform::Monitor right{{1920, 0, 2560, 1400}, 1.0, {1920, 0, 2560, 1440}};
  hl_->windows_.set_primary_monitor(left);
  hl_->windows_.set_monitors({left, right});
  struct Case {
    const char* why;
    std::optional<platform::Point> pointer;
    const char* kind;
    platform::Point at;
  };
  const Case cases[] = {
      {"pointer on the right monitor", platform::Point{3000, 700}, "rec", {2820, 1288}},
      {"an offer there", platform::Point{3000, 700}, "offer", {3708, 12}},
      {"pointer on the left monitor", platform::Point{10, 10}, "offer", {1148, 12}},
      {"pointer off every monitor", platform::Point{-50, -50}, "rec", {580, 928}},
      {"no pointer known", std::nullopt, "rec", {580, 928}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    hl_->windows_.set_pointer(c.pointer);
    BarState state = plain_bar_state(c.kind, "Hallo");
    state.offer = std::string_view(c.kind) == "offer";
    show_bar(handle_, state);
    auto bounds = hl_->windows_.window(core::kBarWindow)->bounds;
    EXPECT_EQ((platform::Point{bounds.x, bounds.y}), c.at);
  }
}

TEST_F(Bar, RewriteStatesGetTheOriginalButton) {
  show_bar_text(handle_, "rewrite", "Umgeschrieben");
  register_main_key();
  show_bar_text(handle_, "rewrite", "Umgeschrieben");
  auto events = bar_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["action"], "Original");
  EXPECT_EQ(events[1]["action"], "Original  Strg+Alt+Umschalt+Leertaste");
}

TEST_F(Bar, NoticesGoAwayAfterTheirTimeUnlessSomethingNewerOwnsTheBar) {
  with_state([](core::CoreState& s) { s.serial = 3; });
  show_notice(handle_, "info", "Zu kurz", 3);
  spine_clock().advance(2s);
  show_notice(handle_, "error", "Kein Ton vom Mikrofon. Ist es erlaubt?", 3);
  spine_clock().advance(599ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(bar_visible());
  // The first notice's timer ends the second one 0.6 s after it appeared.
  spine_clock().advance(1ms);
  EXPECT_TRUE(wait_until([&] { return !bar_visible(); }));
  spine_clock().advance(3s);  // past the second notice's own timer
  std::this_thread::sleep_for(50ms);

  // A notice without serial takes the current one and still goes away.
  show_notice(handle_, "info", "Nichts gehört", 0);
  spine_clock().advance(2600ms);
  EXPECT_TRUE(wait_until([&] { return !bar_visible(); }));

  // A newer dictation, or a call offer, keeps its bar.
  show_notice(handle_, "info", "Zu kurz", 3);
  with_state([](core::CoreState& s) { s.serial = 4; });
  spine_clock().advance(2600ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(bar_visible());
  show_notice(handle_, "info", "Zu kurz", 4);
  offer_shown_at() = 99;
  spine_clock().advance(2600ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(bar_visible());
  offer_shown_at() = 0;
}

TEST_F(Bar, ARewriteNoticeWithdrawsTheOfferAfter8Seconds) {
  register_main_key();
  with_state([](core::CoreState& s) { s.serial = 7; });
  const platform::Shortcut second{kMainKey.modifiers | platform::kModShift, "Space"};
  offer_original(handle_, 7, "Original-Text", 55u);
  EXPECT_TRUE(hl_->hotkeys_.is_registered(second));
  show_notice(handle_, "rewrite", "Umgeschrieben", 7);
  spine_clock().advance(2600ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(bar_visible());
  EXPECT_TRUE(hl_->hotkeys_.is_registered(second));
  spine_clock().advance(5400ms);
  EXPECT_TRUE(wait_until([&] { return !bar_visible(); }));
  EXPECT_FALSE(hl_->hotkeys_.is_registered(second));
  EXPECT_FALSE(with_state([](core::CoreState& s) { return s.original_offer.has_value(); }));
}

TEST_F(Bar, ClicksGoThroughExceptOverAButton) {
  ASSERT_TRUE(platform::windows().set_bounds(core::kBarWindow, {100, 900, 760, 80}));
  ASSERT_TRUE(platform::windows().show(core::kBarWindow));
  hl_->windows_.set_primary_monitor(platform::Monitor{{0, 0, 1920, 1040}, 2.0, {0, 0, 1920, 1080}});
  set_bar_rects({{10, 10, 50, 20}});
  auto ignoring = [&] { return hl_->windows_.window(core::kBarWindow)->ignore_cursor; };
  ASSERT_TRUE(platform::windows().set_ignore_cursor(core::kBarWindow, true));

  struct Step {
    std::optional<platform::Point> pointer;
    bool ignore_after;
  };
  const std::vector<Step> steps{
      {platform::Point{100 + 2 * 30, 900 + 2 * 20}, false},  // over the button
      {platform::Point{100 + 2 * 60, 900 + 2 * 30}, false},  // exactly on its far corner
      {platform::Point{100 + 2 * 61, 900 + 2 * 30}, true},   // just outside
      {platform::Point{100 + 2 * 10, 900 + 2 * 10}, false},  // its near corner
      {std::nullopt, true},                                  // the pointer cannot be read
  };
  bool over = false;
  for (const auto& step : steps) {
    hl_->windows_.set_pointer(step.pointer);
    update_bar_click_through(over);
    EXPECT_EQ(ignoring(), step.ignore_after);
  }

  // A state without buttons empties the list, so the next round lets clicks through.
  hl_->windows_.set_pointer(platform::Point{160, 940});
  update_bar_click_through(over);
  ASSERT_FALSE(ignoring());
  show_bar_text(handle_, "work", "Schreibt \u2026");
  update_bar_click_through(over);
  EXPECT_TRUE(ignoring());
}

TEST_F(Bar, TheClickThroughLoopFollowsTheBarWhenItIsShownAgain) {
  hl_->windows_.set_primary_monitor(platform::Monitor{{0, 0, 1920, 1040}, 2.0, {0, 0, 1920, 1080}});
  auto ignoring = [&] { return hl_->windows_.window(core::kBarWindow)->ignore_cursor; };
  auto show_with_a_button = [&] {
    BarState state = plain_bar_state("rec", "Hört zu");
    state.controls = true;
    show_bar(handle_, state);
    set_bar_rects({{10, 10, 50, 20}});
    auto bounds = platform::windows().bounds(core::kBarWindow);
    ASSERT_TRUE(bounds.has_value());
    hl_->windows_.set_pointer(platform::Point{static_cast<double>(bounds->x) + 2 * 30,
                                              static_cast<double>(bounds->y) + 2 * 20});
  };
  ASSERT_TRUE(platform::windows().set_ignore_cursor(core::kBarWindow, true));
  start_bar_timer(handle_);

  // Each time the bar comes back the loop wakes, though it rested while the bar was away.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    show_with_a_button();
    EXPECT_TRUE(advance_until([&] { return !ignoring(); }));
    reset_bar(handle_);
    EXPECT_TRUE(advance_until([&] { return ignoring(); }));
  }
}

}  // namespace
}  // namespace wendrova::bar
