/*
 * Exercises the platform layer that needs no desktop, from both of its sides. Each test starts
 * with install(), then calls the interfaces a program would use, such as files() or hotkeys().
 * Where a test has to plan a failure, press a key or look behind the scenes, it does so through
 * the members of the object that install() returns. The loop test alone needs a second thread,
 * because run() holds the one that calls it.
 */
#include "platform/headless/headless.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "support/support.h"

namespace wendrova::platform::headless {
namespace {

TEST(HeadlessFiles, PlannedFailuresHitOnlyMatchingCallsAndRunOut) {
  auto& hl = install();
  testing::TempDir dir;
  ASSERT_TRUE(files().create_new(dir / "a.tmp").has_value());
  // Operation and file name must both match. The last argument is the number of calls to fail,
  // here one.
  hl.files_.fail(HeadlessFiles::Op::kRename, "a.tmp", EACCES, 1);
  auto refused = files().rename_replace(dir / "a.tmp", dir / "a.json");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, EACCES);
  // EACCES is 13 on Linux; the error text has to name the number as well.
  EXPECT_NE(refused.error().text.find("(os error 13)"), std::string::npos);
  // The single planned failure is used up, so the same call now works. It also leaves the a.json
  // that create_new must refuse next.
  EXPECT_TRUE(files().rename_replace(dir / "a.tmp", dir / "a.json").has_value());
  // create_new really refuses an existing file.
  auto again = files().create_new(dir / "a.json");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, EEXIST);
}

TEST(HeadlessFiles, ExclusiveLockWithoutWaitFailsWhileHeld) {
  install();
  testing::TempDir dir;
  auto held = files().lock(dir / "x.lock", LockKind::kExclusive, true);
  ASSERT_TRUE(held.has_value());
  // The last argument says whether to wait. With true this call would block on the lock held above
  // by the same thread.
  auto second = files().lock(dir / "x.lock", LockKind::kShared, false);
  EXPECT_FALSE(second.has_value());
  // Giving up the held object releases the lock, after which the same request succeeds.
  held->reset();
  EXPECT_TRUE(files().lock(dir / "x.lock", LockKind::kShared, false).has_value());
}

TEST(HeadlessHotKeys, TakenShortcutsAndDeliveryOnlyWhenRegistered) {
  auto& hl = install();
  Shortcut key{kModControl | kModAlt, "Space"};
  std::vector<KeyState> seen;
  hotkeys().set_handler([&](const Shortcut&, KeyState s) { seen.push_back(s); });
  // press tells whether the shortcut was delivered. A handler alone is not enough, so nothing
  // arrives in seen before the registration.
  EXPECT_FALSE(hl.hotkeys_.press(key));
  hl.hotkeys_.set_taken(key, true);
  EXPECT_FALSE(hotkeys().register_shortcut(key).has_value());
  hl.hotkeys_.set_taken(key, false);
  ASSERT_TRUE(hotkeys().register_shortcut(key).has_value());
  EXPECT_TRUE(hl.hotkeys_.press(key));
  EXPECT_TRUE(hl.hotkeys_.release(key));
  EXPECT_EQ(seen, (std::vector<KeyState>{KeyState::kPressed, KeyState::kReleased}));
  // The refused attempt is logged like the successful one, hence two equal entries.
  EXPECT_EQ(hl.hotkeys_.calls(),
            (std::vector<std::string>{"register control+alt+Space", "register control+alt+Space"}));
}

// A stamped press and release say how long the key was down, whenever they are handled; a
// repeated press of a held key does not restart it, and without both stamps nothing is said.
TEST(HeadlessHotKeys, StampedPressAndReleaseGiveTheTimeHeld) {
  auto& hl = install();
  Shortcut key{kModControl | kModAlt, "Space"};
  std::vector<std::optional<std::chrono::milliseconds>> held;
  hotkeys().set_timed_handler(
      [&](const Shortcut&, KeyState s, std::optional<std::chrono::milliseconds> h) {
        // Only releases are kept, as the time held is known no earlier than that.
        if (s == KeyState::kReleased) held.push_back(h);
      });
  ASSERT_TRUE(hotkeys().register_shortcut(key).has_value());
  using std::chrono::milliseconds;
  EXPECT_TRUE(hl.hotkeys_.press(key, milliseconds(1000)));
  // A repeat while the key is down: the release at 1900 must count from 1000 and give 900, not 400
  // from this stamp.
  EXPECT_TRUE(hl.hotkeys_.press(key, milliseconds(1500)));
  EXPECT_TRUE(hl.hotkeys_.release(key, milliseconds(1900)));
  // A press without a stamp must not fall back on the earlier 1000, so the release at 2000 gives
  // no time. The last pair checks the reverse, a stamped press with an unstamped release.
  EXPECT_TRUE(hl.hotkeys_.press(key));
  EXPECT_TRUE(hl.hotkeys_.release(key, milliseconds(2000)));
  EXPECT_TRUE(hl.hotkeys_.press(key, milliseconds(3000)));
  EXPECT_TRUE(hl.hotkeys_.release(key));
  EXPECT_EQ(held, (std::vector<std::optional<milliseconds>>{milliseconds(900), std::nullopt,
                                                            std::nullopt}));
}

TEST(HeadlessWindows, HiddenWindowsReportHiddenAndCannotTakeFocus) {
  auto& hl = install();
  WindowOptions bar;
  bar.label = "overlay";
  bar.visible = false;
  bar.focusable = false;
  ASSERT_TRUE(windows().create(bar).has_value());
  // The star reads the value inside the result. Without it the check would only ask whether the
  // call succeeded.
  EXPECT_FALSE(*windows().is_visible("overlay"));
  ASSERT_TRUE(windows().show("overlay").has_value());
  // Asking for focus succeeds, but a window that is not focusable does not get it.
  ASSERT_TRUE(windows().focus("overlay").has_value());
  EXPECT_TRUE(*windows().is_visible("overlay"));
  EXPECT_FALSE(*windows().is_focused("overlay"));
  EXPECT_FALSE(windows().create(bar).has_value());  // label taken
  hl.windows_.fail_create("main", "no web view");
  WindowOptions main;
  main.label = "main";
  EXPECT_FALSE(windows().create(main).has_value());
  // A failed create leaves no window behind, so asking for it is an error and not the answer
  // false.
  EXPECT_FALSE(windows().is_visible("main").has_value());
}

TEST(HeadlessTray, ItemsMoveInAndOutOfTheMenuKeepingTheirText) {
  auto& hl = install();
  ASSERT_TRUE(tray()
                  .create("t", {"png", false, "", ""}, "tip", {{"a", "A"}, {"", ""}, {"b", "B"}})
                  .has_value());
  ASSERT_TRUE(tray().remove_item("b").has_value());
  // An item taken out of the menu still exists: its text can be changed, though it has no index.
  EXPECT_TRUE(tray().set_item_text("b", "B2").has_value());
  EXPECT_FALSE(tray().item_index("b").has_value());
  // b stood at index 2, behind the empty entry; inserted at 1 it now comes directly after a.
  ASSERT_TRUE(tray().insert_item(1, {"b", "B2"}).has_value());
  EXPECT_EQ(*tray().item_index("b"), 1u);
  std::string clicked;
  tray().set_click_handler([&](const std::string& id) { clicked = id; });
  hl.tray_.click("b");
  EXPECT_EQ(clicked, "b");
}

TEST(HeadlessLoop, RunsPostedJobsOnItsThreadUntilQuit) {
  auto& hl = install();
  std::thread::id job_thread;
  // Waits for the loop to run, posts, drains the queue and only then quits, so that the job has
  // had its turn before run() returns.
  std::thread poster([&] {
    while (!hl.loop_.running()) std::this_thread::yield();
    ASSERT_TRUE(loop().post([&] { job_thread = std::this_thread::get_id(); }).has_value());
    ASSERT_TRUE(hl.loop_.drain());
    loop().quit(7);
  });
  // run() gives back the code handed to quit, and jobs ran on this thread, the one that called it.
  EXPECT_EQ(loop().run(), 7);
  poster.join();
  EXPECT_EQ(job_thread, std::this_thread::get_id());
  // Once the loop has quit, a post is refused and not silently dropped.
  EXPECT_FALSE(loop().post([] {}).has_value());
}

TEST(HeadlessKeyboard, GermanLayoutSwapsYAndZ) {
  auto& hl = install();
  // The scan code names the place of the key and stays 0x15; the layout decides which key code it
  // gives, 0x59 or 0x5A, the ASCII codes of Y and Z.
  EXPECT_EQ(keyboard().key_at_scan(0x15), 0x59u);  // US: Y
  hl.keyboard_.set_layout(HeadlessKeyboard::Layout::kGerman);
  EXPECT_EQ(keyboard().key_at_scan(0x15), 0x5Au);  // German: Z
  EXPECT_EQ(keyboard().char_of_key(0xDB), 0xDFu);  // ß
}

}  // namespace
}  // namespace wendrova::platform::headless
