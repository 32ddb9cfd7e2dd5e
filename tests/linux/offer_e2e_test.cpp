// The call offer of the real program on an X desktop of two monitors side by side, the mouse on
// the right one: a recorder named like a call program brings the offer, which must show at the
// top right of that monitor, drawn, and start a meeting on a real click of its "Aufnehmen"
// button. The meeting's bar then sits at the bottom centre; once the meeting is over and the
// call has been gone long enough, the next call's offer must again show at the top right and
// take the click there (the bar is placed while it is hidden).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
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

namespace wendrova::testing::desktop::offer_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBarTitle = "Wendrova Aufnahme";
constexpr std::uint32_t kDesktop = 0x2e7d5b;
constexpr int kMonitorWidth = 1280, kScreenHeight = 800;
constexpr int kBarWidth = 760, kBarHeight = 80;
#ifdef __SANITIZE_ADDRESS__
constexpr int kSlower = 3;
#else
constexpr int kSlower = 1;
#endif
// The call watch offers a call after six seconds of it; the first bar of a run waits for its
// page, which took seconds on a busy machine.
constexpr std::chrono::milliseconds kOfferLimit = 40s * kSlower;
constexpr std::chrono::milliseconds kStepLimit = 20s * kSlower;
// A call is a new one once the call program has left the microphone for 90 seconds.
constexpr std::chrono::seconds kCallForgotten{95};

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool near_accent(std::uint32_t rgb) {
  const int r = rgb >> 16 & 0xff, g = rgb >> 8 & 0xff, b = rgb & 0xff;
  return std::abs(r - 0xff) <= 24 && std::abs(g - 0x5b) <= 24 && std::abs(b - 0x23) <= 24;
}

// The longest run of the accent colour along the row that passes above the letters of the
// offer's "Aufnehmen" button, and where it ends.
std::pair<int, int> accent_run(const ScreenPicture& picture) {
  const int row = picture.y + picture.height / 2 - 9;
  int best = 0, best_end = 0, run = 0;
  for (int x = picture.x; x < picture.x + picture.width; ++x) {
    run = near_accent(picture.at(x, row)) ? run + 1 : 0;
    if (run > best) {
      best = run;
      best_end = x;
    }
  }
  return {best, best_end};
}

// The dark surface of a pill covers much of the picture.
bool pill_drawn(const ScreenPicture& picture) {
  int surface = 0;
  for (std::uint32_t rgb : picture.pixels) surface += rgb == 0x191612 ? 1 : 0;
  return surface > 4000;
}

class LinuxOffer : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopNeeds needs;
    needs.screen = std::to_string(2 * kMonitorWidth) + "x" + std::to_string(kScreenHeight) + "x24";
    needs.monitors = 2;
    needs.tray_host = true;
    needs.desktop_colour = kDesktop;
    start_desktop(needs);
    if (!desktop_started()) return;
    shots_ = build_dir() / "ui-shots";
    fs::create_directories(shots_);
    // The user works on the right monitor.
    ASSERT_TRUE(move_pointer(x_->display, kMonitorWidth + 300, 400));
  }

  // A call program that takes the microphone, as a call does.
  std::unique_ptr<Process> start_call() {
    const fs::path zoom = dir_ / "zoom";
    if (!fs::exists(zoom)) fs::copy_file("/usr/bin/parecord", zoom);
    return std::make_unique<Process>(
        zoom, std::vector<std::string>{"parecord", "-d", sound_->mic_source, "/dev/null"},
        std::map<std::string, std::optional<std::string>>{{"PULSE_SERVER", sound_->server},
                                                          {"HOME", (dir_ / "home").string()}});
  }

  std::optional<ShownWindow> shown_bar() {
    auto bar = find_window(x_->display, kBarTitle);
    if (!bar || !bar->viewable) return std::nullopt;
    return bar;
  }

  // The bar shown at a place, with something of the page drawn on the screen there.
  std::optional<ShownWindow> bar_at(int x, int y, std::chrono::milliseconds limit) {
    std::optional<ShownWindow> bar;
    const bool there = wait_until(
        [&] {
          bar = shown_bar();
          return bar && bar->x == x && bar->y == y;
        },
        limit);
    if (!there) {
      ADD_FAILURE() << "the bar is not at " << x << "," << y << " but "
                    << (bar ? std::to_string(bar->x) + "," + std::to_string(bar->y)
                            : std::string("hidden"));
      return std::nullopt;
    }
    return bar;
  }

  // The middle of the offer's "Aufnehmen" button, found on the screen: the longest run of the
  // accent colour along a row above its letters. None until the page has drawn it. The bar is
  // on the screen, cut to nothing, while its page draws the offer: the first bar of a run may
  // take as long to draw as the offer's limit allows.
  std::optional<std::pair<int, int>> start_button(const ShownWindow& bar, const std::string& shot) {
    std::optional<std::pair<int, int>> found;
    std::optional<ScreenPicture> last;
    wait_until(
        [&] {
          auto picture = grab_screen(x_->display, bar.x, bar.y, bar.width, bar.height);
          if (!picture) return false;
          const auto [best, best_end] = accent_run(*picture);
          last = std::move(*picture);
          if (best < 40) return false;
          found = std::pair{best_end - best / 2, bar.y + bar.height / 2};
          return true;
        },
        kOfferLimit);
    if (last) {
      EXPECT_TRUE(save_png(*last, shots_ / (shot + ".png")));
    }
    return found;
  }

  // Moves the mouse over the button, waits until the bar takes clicks there, clicks.
  void click_at(const ShownWindow& bar, std::pair<int, int> at) {
    ASSERT_TRUE(move_pointer(x_->display, at.first, at.second));
    EXPECT_TRUE(wait_until(
        [&] {
          auto rectangles = input_shape_rectangles(x_->display, bar.id);
          return rectangles && *rectangles > 0;
        },
        kStepLimit))
        << "the bar lets the click through over its button";
    ASSERT_TRUE(click(x_->display));
  }

  // An offer on the right monitor, taken with a click: the meeting's bar follows at the bottom
  // centre of that monitor and the tray offers to end it.
  void take_offer(const std::string& name) {
    SCOPED_TRACE(name);
    const int right = 2 * kMonitorWidth;
    auto offer = bar_at(right - kBarWidth - 12, 12, kOfferLimit);
    ASSERT_TRUE(offer);
    auto button = start_button(*offer, "offer-" + name);
    ASSERT_TRUE(button) << "no Aufnehmen button drawn on the offer";
    EXPECT_GT(button->first, kMonitorWidth);
    click_at(*offer, *button);
    auto meeting = bar_at(kMonitorWidth + (kMonitorWidth - kBarWidth) / 2,
                          kScreenHeight - kBarHeight - 32, kStepLimit);
    ASSERT_TRUE(meeting) << "the click on Aufnehmen started no meeting";
    // The meeting's bar is drawn at its place, and the offer is never seen there on the way (its
    // old picture at the new place, before the page has drawn the meeting).
    std::optional<ScreenPicture> picture;
    bool old_offer = false;
    EXPECT_TRUE(wait_until(
        [&] {
          auto grabbed =
              grab_screen(x_->display, meeting->x, meeting->y, meeting->width, meeting->height);
          if (!grabbed) return false;
          picture = std::move(*grabbed);
          old_offer = accent_run(*picture).first >= 40;
          return old_offer || pill_drawn(*picture);
        },
        kStepLimit))
        << "the meeting's bar was not drawn";
    if (picture) {
      EXPECT_TRUE(save_png(*picture,
                           shots_ / ("offer-" + name + (old_offer ? "-old.png" : "-meeting.png"))));
    }
    EXPECT_FALSE(old_offer) << "the offer was seen at the meeting's place";
    std::expected<std::vector<std::string>, std::string> labels;
    EXPECT_TRUE(wait_until(
        [&] {
          labels = watcher_->menu_labels(*item_);
          return labels &&
                 std::find(labels->begin(), labels->end(), "Meeting beenden") != labels->end();
        },
        kStepLimit));
    ASSERT_TRUE(watcher_->click(*item_, "Meeting beenden"));
    EXPECT_TRUE(wait_until([&] { return !shown_bar(); }, kStepLimit * 3))
        << "the bar stayed after the meeting";
  }

  fs::path shots_;
  std::optional<TrayItemAddress> item_;
};

TEST_F(LinuxOffer, AnOfferAfterAMeetingShowsAtTheTopRightOfTheMonitorInUseAndTakesTheClick) {
  Process program(build_dir() / "wendrova", {"wendrova"}, program_env());
  auto errors = [&] { return read_file(program.err_path()); };
  item_ = watcher_->wait_for_item(60s * kSlower);
  ASSERT_TRUE(item_) << "no tray item registered\n" << errors();

  auto call = start_call();
  take_offer("first");
  if (::testing::Test::HasFatalFailure()) return;
  call.reset();

  // The same call program again, as a new call.
  std::this_thread::sleep_for(kCallForgotten);
  call = start_call();
  take_offer("after-meeting");
  call.reset();

  ASSERT_TRUE(process_alive(program.pid())) << errors();
  program.terminate();
  auto result = program.wait(30s);
  EXPECT_FALSE(result.timed_out) << "the program did not end on SIGTERM\n" << result.err;
  EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal << "\n" << result.err;
}

}  // namespace
}  // namespace wendrova::testing::desktop::offer_e2e_test
