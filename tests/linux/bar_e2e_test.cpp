// The recording bar of the real program on an X desktop of its own, first without a compositor,
// then with one (xcompmgr), then without again, all in one run of the program: a dictation
// held on Control+Alt+Space takes the bar through its states, and after each change a picture
// of the screen around the bar must show the new pill and nothing else: every pixel outside
// the pill's box is the desktop's colour. Without a compositor the window must be cut to the
// pill; with one it must not be cut at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "base/json.h"
#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "linux/status_watcher.h"
#include "standin/server.h"
#include "storage/data_dir.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop::bar_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBarTitle = "Wendrova Aufnahme";
constexpr std::uint32_t kDesktop = 0x3a6ea5;
constexpr int kScreenHeight = 800;  // of start_xvfb's screen
constexpr int kAround = 16;         // pixels of desktop looked at around the bar window
constexpr std::uint32_t kPillSurface = 0x191612;
// A state shows within a moment of what brings it about; an old pill left around the new one
// keeps a step from settling at all. The limits are safety nets for a loaded machine, far above
// what a step takes (the silent notice needs five seconds of zeros and the next second's
// refresh, the first bar of a run its page's first paint).
constexpr std::chrono::milliseconds kStepLimit = 60s;
constexpr std::chrono::milliseconds kSilentLimit = 90s;
constexpr std::chrono::milliseconds kFirstShowLimit = kProgramLimit;
// How far the listening pill's width moves as its clock runs (digits of unequal width, a minute
// more), with room to spare; the states that follow it differ by far more.
constexpr int kClockSlack = 24;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  bool near(const Box& o) const {
    return std::abs(x - o.x) <= 1 && std::abs(y - o.y) <= 1 &&
           std::abs(x + width - o.x - o.width) <= 1 && std::abs(y + height - o.y - o.height) <= 1;
  }
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}

std::string describe(const std::optional<Box>& box) {
  return box ? ::testing::PrintToString(*box) : std::string("nothing");
}

// What the screen shows of the bar at one moment.
struct Look {
  ShownWindow window;
  ScreenPicture picture;
  std::optional<Box> drawn;  // the box of every pixel that is not the desktop
  std::optional<Box> cut;    // the window's shape on the screen; none while it is not cut
  // Both round ends show the pill's surface just inside its border and the label's light
  // letters stand between them: the page drew this pill with its state (a window cut before
  // its page is drawn shows black at the ends, and a page that has not yet taken the state
  // shows its pill without a label).
  bool painted() const {
    if (!drawn) return false;
    const int middle = drawn->y + drawn->height / 2;
    if (picture.at(drawn->x + 6, middle) != kPillSurface ||
        picture.at(drawn->x + drawn->width - 7, middle) != kPillSurface) {
      return false;
    }
    for (int y = middle - 4; y <= middle + 4; ++y) {
      for (int x = drawn->x + 12; x < drawn->x + drawn->width - 12; ++x) {
        if (light(picture.at(x, y))) return true;
      }
    }
    return false;
  }
  static bool light(std::uint32_t rgb) {
    return (rgb >> 16 & 0xff) > 0xc0 && (rgb >> 8 & 0xff) > 0xc0 && (rgb & 0xff) > 0xc0;
  }
  bool same(const Look& o) const {
    return drawn.has_value() == o.drawn.has_value() && (!drawn || drawn->near(*o.drawn)) &&
           cut.has_value() == o.cut.has_value() && (!cut || cut->near(*o.cut));
  }
};

class LinuxBar : public DesktopTest {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed";
    // The tray host keeps the main window from showing at start over the desktop the pictures
    // look at.
    DesktopNeeds needs;
    needs.tray_host = true;
    needs.spoken = "Hallo aus dem Test";
    needs.desktop_colour = kDesktop;
    start_desktop(needs);
    if (!desktop_started()) return;
    shots_ = build_dir() / "ui-shots";
    fs::create_directories(shots_);
  }

  std::optional<Look> look() {
    auto window = find_window(x_->display, kBarTitle);
    if (!window || !window->viewable) return std::nullopt;
    auto picture = grab_screen(x_->display, window->x - kAround, window->y - kAround,
                               window->width + 2 * kAround, window->height + 2 * kAround);
    auto shape = shape_extents(x_->display, window->id);
    if (!picture || !shape) return std::nullopt;
    // Cut to (almost) nothing, the bar shows nothing: it waits for its page to draw.
    if (*shape && ((*shape)->width <= 1 || (*shape)->height <= 1)) return std::nullopt;
    Look seen{*window, std::move(*picture), std::nullopt, std::nullopt};
    if (*shape) {
      seen.cut =
          Box{window->x + (*shape)->x, window->y + (*shape)->y, (*shape)->width, (*shape)->height};
    }
    const auto& p = seen.picture;
    int left = p.x + p.width, top = p.y + p.height, right = -1, bottom = -1;
    for (int y = p.y; y < p.y + p.height; ++y) {
      for (int x = p.x; x < p.x + p.width; ++x) {
        if (p.at(x, y) == kDesktop) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    if (right >= 0) seen.drawn = Box{left, top, right - left + 1, bottom - top + 1};
    return seen;
  }

  void save(const Look& seen, const std::string& name) {
    auto saved = save_png(seen.picture, shots_ / ("bar-" + name + ".png"));
    EXPECT_TRUE(saved) << saved.error();
  }

  // Waits until the bar shows something other than `before` and keeps showing it for a moment:
  // cut to a pill (cut) or not cut at all, and, where the pill of this step is known from the
  // first round, exactly that pill. A bar that keeps an old pill around the new one never gets
  // there. The picture goes to ui-shots under the step's name, the last one seen when it fails.
  // `apart` is how much wider or narrower than `before` the new pill must be, for a step whose
  // `before` has a running clock that moves its width by a few pixels on its own.
  // `first` gets the first painted pill seen on the way.
  std::optional<Look> settle(const std::string& step, bool cut, const std::optional<Box>& before,
                             const std::optional<Box>& expected, std::chrono::milliseconds limit,
                             int apart = 0, std::optional<Box>* first = nullptr) {
    std::optional<Look> last, candidate;
    int steady = 0;
    const auto start = Clock::now();
    const bool settled = wait_until(
        [&] {
          last = look();
          if (watch_black_ && last) note_black(step, *last);
          if (first && !*first && last && last->painted()) {
            *first = last->drawn;
            save(*last, step + "-first");
          }
          if (!last || !last->painted() || last->cut.has_value() != cut) return false;
          if (cut && (last->cut->width == 0 || !last->cut->near(*last->drawn))) return false;
          if (before && last->drawn->near(*before)) return false;
          if (before && std::abs(last->drawn->width - before->width) <= apart) return false;
          if (expected && !last->drawn->near(*expected)) return false;
          if (candidate && candidate->same(*last)) {
            ++steady;
          } else {
            candidate = last;
            steady = 0;
          }
          return steady >= 3;
        },
        limit);
    if (last) save(*last, step + (settled ? "" : "-failed"));
    std::cout << step << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms\n";
    if (!settled) {
      ADD_FAILURE() << step << ": the bar did not settle on one "
                    << (cut ? "cut pill" : "uncut pill") << " other than " << describe(before)
                    << (expected ? " and like " + describe(expected) : std::string()) << "; last "
                    << (last ? "drawn " + describe(last->drawn) + ", cut " + describe(last->cut)
                             : std::string("no bar"));
      return std::nullopt;
    }
    return candidate;
  }

  // A window that shows before its page has drawn is black where nothing composites (the
  // round ends of a cut pill may hold a few dark pixels, a whole pill is thousands).
  void note_black(const std::string& step, const Look& seen) {
    int black = 0;
    for (std::uint32_t rgb : seen.picture.pixels) black += rgb == 0 ? 1 : 0;
    if (black > 50 && !black_seen_) {
      black_seen_ = step + ": " + std::to_string(black) + " black pixels";
      save(seen, step + "-black");
    }
  }

  // The pill of one step as the screen shows it: only the pill is drawn, it sits in the middle
  // of the bar window, and a cut follows its round ends.
  void check_pill(const std::string& step, const Look& seen) {
    SCOPED_TRACE(step);
    const Box pill = *seen.drawn;
    const ShownWindow& w = seen.window;
    EXPECT_EQ(w.width, 760);
    EXPECT_EQ(w.height, 80);
    EXPECT_EQ(w.y + w.height, kScreenHeight - 32) << "the bar does not sit 32 px above the bottom";
    EXPECT_LE(std::abs(2 * pill.x + pill.width - (2 * w.x + w.width)), 2)
        << "the pill " << pill << " is not centred in the window";
    EXPECT_LE(std::abs(2 * pill.y + pill.height - (2 * w.y + w.height)), 2)
        << "the pill " << pill << " is not centred in the window";
    EXPECT_NEAR(pill.height, 46, 1) << pill;
    // None of these states has a button: every click goes to the window below, cut or not.
    EXPECT_EQ(input_shape_rectangles(x_->display, w.id), 0);
    if (!seen.cut) return;
    const Box& cut = *seen.cut;
    // Round ends: the corners of the cut's box are the desktop, the middle of each end is not.
    for (auto [x, y] : {std::pair{cut.x, cut.y}, std::pair{cut.x + cut.width - 1, cut.y},
                        std::pair{cut.x, cut.y + cut.height - 1},
                        std::pair{cut.x + cut.width - 1, cut.y + cut.height - 1}}) {
      EXPECT_EQ(seen.picture.at(x, y), kDesktop) << "a square corner at " << x << "," << y;
    }
    EXPECT_NE(seen.picture.at(cut.x, cut.y + cut.height / 2), kDesktop);
    EXPECT_NE(seen.picture.at(cut.x + cut.width - 1, cut.y + cut.height / 2), kDesktop);
  }

  // Presses Control+Alt+Space, which the program holds (wait_for_grab), until the bar shows.
  // The key stays down: letting go early would make it a tap that the next press ends.
  bool start_dictation(Keyboard& keyboard) {
    EXPECT_TRUE(keyboard.press("Control_L"));
    EXPECT_TRUE(keyboard.press("Alt_L"));
    EXPECT_TRUE(keyboard.press("space"));
    const auto pressed = Clock::now();
    const bool shown = wait_until(
        [&] {
          auto seen = look();
          if (watch_black_ && seen) note_black("first picture", *seen);
          return seen.has_value();
        },
        kProgramLimit);
    std::cout << "bar shown "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed).count()
              << " ms after the press\n";
    return shown;
  }

  void release_hot_key(Keyboard& keyboard) {
    EXPECT_TRUE(keyboard.release("space"));
    EXPECT_TRUE(keyboard.release("Alt_L"));
    EXPECT_TRUE(keyboard.release("Control_L"));
  }

  // One dictation: listening, the silent microphone's notice, listening again while speaking,
  // writing while the server holds the text, and the notice that it understood nothing. Each
  // step's pill is checked; the first round's pills are what later rounds must show.
  void dictate(const std::string& round, bool cut, Keyboard& keyboard) {
    SCOPED_TRACE(round);
    // The bar comes from hidden: from its first picture on it shows the new state, or nothing;
    // and a pill that grows never shows black around the narrower one it was.
    watch_black_ = true;
    black_seen_.reset();
    ASSERT_TRUE(start_dictation(keyboard)) << "the hot key never showed the bar";
    // A step's name, and the pill it shows (a step may show the pill of an earlier one).
    auto step = [&](const std::string& name, const std::optional<Box>& before,
                    std::chrono::milliseconds limit = kStepLimit, const std::string& pill = "",
                    int apart = 0, std::optional<Box>* first = nullptr) {
      const std::string kind = pill.empty() ? name : pill;
      // The listening pill is as wide as its label and its running clock, whose digits move its
      // width: it is held to no box of an earlier step, only to the checks of every pill.
      const bool fixed = kind != "listening";
      auto known = fixed ? pills_.find(kind) : pills_.end();
      auto seen = settle(round + "-" + name, cut, before,
                         known == pills_.end() ? std::nullopt : std::optional<Box>(known->second),
                         limit, apart, first);
      if (!seen) return std::optional<Box>();
      check_pill(round + "-" + name, *seen);
      if (fixed) pills_.try_emplace(kind, *seen->drawn);
      return seen->drawn;
    };
    std::optional<Box> first;
    auto listening = step("listening", std::nullopt, pills_.empty() ? kFirstShowLimit : kStepLimit,
                          "", 0, &first);
    // Exact zeros from the microphone for five seconds: the bar says so.
    std::thread muted([&] { EXPECT_TRUE(sound_->speak(std::string(640, '\0'), 7s)); });
    // The silent notice is a long text; a listening pill whose clock went from "0:09" to "0:10"
    // is not it.
    auto silent = step("silent", listening, kSilentLimit, "", kClockSlack);
    muted.join();
    std::thread speaking([&] { EXPECT_TRUE(sound_->speak(speech_, 3s)); });
    auto again = step("listening-again", silent, kStepLimit, "listening");
    speaking.join();
    // The bar's first picture is the state it was given, its clock and all, not the page as it
    // loaded ("Hört zu" alone) or as it was left.
    if (first && again) {
      EXPECT_NEAR(first->width, again->width, kClockSlack)
          << "the first pill " << *first << " is not the listening pill " << *again;
    }

    standin::Script hold;
    hold.path = "/v1/dictate";
    hold.hold = true;
    server_.script(hold);
    release_hot_key(keyboard);
    ASSERT_TRUE(server_.wait_held("/v1/dictate", 1, 20s)) << "the dictation was not sent";
    auto writing = step("writing", again);
    // The server understood nothing: a notice instead of a text to paste.
    {
      std::lock_guard lock(server_.state().mutex);
      server_.state().transcript = "";
    }
    server_.release("/v1/dictate");
    (void)step("notice", writing);
    EXPECT_TRUE(wait_until(
        [&] {
          auto seen = look();
          if (seen) note_black("notice going", *seen);
          return !seen;
        },
        20s))
        << "the notice did not go away";
    watch_black_ = false;
    EXPECT_FALSE(black_seen_) << *black_seen_;
  }

  fs::path shots_;
  std::map<std::string, Box> pills_;  // of the first round, by step
  bool watch_black_ = false;
  std::optional<std::string> black_seen_;
};

TEST_F(LinuxBar, EveryStateShowsOnlyItsPillWithoutAndWithACompositorComingAndGoing) {
  ASSERT_FALSE(compositor_running(x_->display));
  auto keyboard = Keyboard::open(x_->display);
  ASSERT_TRUE(keyboard) << keyboard.error();
  Process program(build_dir() / "wendrova", {"wendrova"}, program_env());
  auto errors = [&] { return read_file(program.err_path()); };
  auto grabbed = wait_for_grab(program, "Control+Alt+Space");
  ASSERT_TRUE(grabbed) << grabbed.error();

  dictate("plain", true, **keyboard);
  ASSERT_EQ(pills_.size(), 3u) << errors();

  {
    Process compositor("/usr/bin/xcompmgr", {"xcompmgr"}, {{"DISPLAY", x_->display}});
    ASSERT_TRUE(wait_until([&] { return compositor_running(x_->display); }, 10s))
        << "xcompmgr did not take the screen";
    dictate("composited", false, **keyboard);
    compositor.terminate();
    auto ended = compositor.wait(10s);
    EXPECT_FALSE(ended.timed_out);
  }
  ASSERT_TRUE(wait_until([&] { return !compositor_running(x_->display); }, 10s));
  dictate("plain-again", true, **keyboard);

  ASSERT_TRUE(process_alive(program.pid())) << errors();
  program.terminate();
  auto result = program.wait(30s);
  EXPECT_FALSE(result.timed_out) << "the program did not end on SIGTERM\n" << result.err;
  EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal << "\n" << result.err;
}

}  // namespace
}  // namespace wendrova::testing::desktop::bar_e2e_test
