#include "updates/hang_watchdog.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::updates {
namespace {

using namespace std::chrono_literals;

// The watchdog against a UI thread that answers each job a given number of ticks after it was
// posted (never: none), on a clock that moves only by the watchdog's sleeps.
class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override { platform::headless::install(); }

  // Runs the loop for at most max_ticks; returns the tick at which it ended.
  int run(std::optional<int> answer_after, int max_ticks = 60) {
    WatchdogContext context;
    context.now = [this] { return now_; };
    context.sleep = [&, this](base::Duration d) {
      if (tick_ == max_ticks) return false;
      ++tick_;
      now_ += d;
      if (auto gap = gaps_.find(tick_); gap != gaps_.end()) now_ += gap->second;
      while (!waiting_.empty() && answer_after && tick_ - waiting_.front().first >= *answer_after) {
        waiting_.front().second();
        waiting_.pop_front();
      }
      return true;
    };
    context.post = [this](std::function<void()> job) {
      ++posted_;
      if (posting_fails_) return false;
      waiting_.emplace_back(tick_, std::move(job));
      return true;
    };
    context.capture = [this] {
      ++captures_;
      return std::vector<std::uintptr_t>{0x1010, 0x1010, 0x2020, 0x9999};
    };
    context.module_of = [](std::uintptr_t a) -> std::optional<platform::CodeModule> {
      if (a >= 0x1000 && a < 0x3000) return platform::CodeModule{"/opt/wendrova/wendrova", 0x1000};
      return std::nullopt;
    };
    watch_ui_thread(context, dir_.path());
    return tick_;
  }

  bool reported() { return std::filesystem::exists(dir_ / kHangFile); }

  testing::TempDir dir_;
  base::Instant now_{};
  int tick_ = 0;
  int posted_ = 0;
  int captures_ = 0;
  bool posting_fails_ = false;
  std::map<int, base::Duration> gaps_;  // extra time passing during a tick's sleep
  std::deque<std::pair<int, std::function<void()>>> waiting_;
};

TEST_F(Watchdog, AUiThreadThatAnswersWithinEightSecondsIsNeverReported) {
  for (int after : {1, 3, 7}) {
    tick_ = 0;
    waiting_.clear();
    EXPECT_EQ(run(after), 60) << after;
    EXPECT_FALSE(reported()) << after;
  }
}

TEST_F(Watchdog, AJobWaitingEightSecondsGivesOneHangReportWithTheCapturedStack) {
  // Posted at the first tick, found waiting 8 s later.
  EXPECT_EQ(run(std::nullopt), 9);
  EXPECT_EQ(posted_, 1);
  EXPECT_EQ(captures_, 1);
  ASSERT_TRUE(reported());
  EXPECT_FALSE(std::filesystem::exists(dir_ / kHangTemp));
  auto loaded = load_report(dir_.path(), kHangFile);
  ASSERT_TRUE(loaded);
  const Report& report = loaded->second;
  EXPECT_EQ(report.type, "AppHang");
  EXPECT_EQ(report.kind, "hang");
  EXPECT_EQ(report.app_version, kAppVersion);
  EXPECT_EQ(report.frames,
            (std::vector<Frame>{Frame{"wendrova", "0x10", {}, {}},
                                Frame{"wendrova", "0x1020", {}, {}}, Frame{{}, "0x9999", {}, {}}}));
}

TEST_F(Watchdog, ASleepOfTheComputerRestartsTheCount) {
  gaps_[4] = 30s;
  // Posted at tick 1; the gap during tick 4 restarts the count, which reaches 8 s at tick 12.
  EXPECT_EQ(run(std::nullopt), 12);
  EXPECT_TRUE(reported());
}

TEST_F(Watchdog, EndsWithoutAReportWhenTheUiLoopHasEnded) {
  posting_fails_ = true;
  EXPECT_EQ(run(std::nullopt), 1);
  EXPECT_FALSE(reported());
  EXPECT_EQ(captures_, 0);
}

TEST(HangFrames, MergesRepeatedAddressesThenKeepsFifty) {
  auto module_of = [](std::uintptr_t a) -> std::optional<platform::CodeModule> {
    if (a < 0x100) return std::nullopt;
    if (a < 0x200) return platform::CodeModule{"", 0x100};  // a module without a known path
    return platform::CodeModule{"/lib/libc.so.6", 0x1000};
  };
  std::vector<std::uintptr_t> addresses{0x10, 0x150, 0x150, 0x150, 0x800};
  EXPECT_EQ(hang_frames(addresses, module_of),
            (std::vector<Frame>{Frame{{}, "0x10", {}, {}}, Frame{{}, "0x50", {}, {}},
                                Frame{"libc.so.6", "0x0", {}, {}}}));

  std::vector<std::uintptr_t> deep;
  for (std::uintptr_t i = 0; i < 52; ++i) deep.push_back(0x5000 + (i / 2) * 4);
  EXPECT_EQ(hang_frames(deep, module_of).size(), 26u);
  deep.clear();
  for (std::uintptr_t i = 0; i < 52; ++i) deep.push_back(0x5000 + i * 4);
  auto frames = hang_frames(deep, module_of);
  ASSERT_EQ(frames.size(), kMaxReportFrames);
  EXPECT_EQ(frames.back().function, "0x40c4");
}

}  // namespace
}  // namespace wendrova::updates
