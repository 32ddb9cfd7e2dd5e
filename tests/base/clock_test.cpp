/*
 * Tests deadline arithmetic, a clock moved by hand, the real clock and the swap of the
 * process-wide default. Where a wait has to block, a second thread waits under a mutex and stores
 * its outcome in an atomic that starts at -1, while the test thread moves manual time or changes
 * what the predicate reads. Those tests first poll until the clock reports one waiter, so the step
 * under test meets a thread already waiting. The remaining waits run on the test thread itself.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace wendrova::base {
namespace {

using namespace std::chrono_literals;

// Polls in real time; a test that needs longer than this has hung.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  // The limit runs on the real steady clock, so polling gives up even while a ManualClock stands
  // still.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(DeadlineAfter, SaturatesInsteadOfOverflowing) {
  Instant start(1h);
  EXPECT_EQ(deadline_after(start, 5s), start + 5s);
  // A negative delay counts as none, and a sum beyond the range, such as 1h plus Duration::max(),
  // stops at Instant::max().
  EXPECT_EQ(deadline_after(start, -5s), start);
  EXPECT_EQ(deadline_after(start, Duration::max()), Instant::max());
  EXPECT_EQ(deadline_after(Instant::max(), 1ms), Instant::max());
}

TEST(ManualClock, AdvanceMovesAllClocksAndSuspendSkipsTheMonotonicOne) {
  // The arguments are the starting wall and boot readings in milliseconds: after 1500 ms they read
  // 1'001'500 and 1550.
  ManualClock clock(1'000'000, 50);
  Instant start = clock.now();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - start, 1500ms);
  EXPECT_EQ(clock.wall_ms(), 1'001'500u);
  EXPECT_EQ(clock.boot_ms(), 1550u);

  // Ten minutes are 600'000 ms, added to the wall and boot readings while now() stays where it
  // was.
  clock.suspend(10min);
  EXPECT_EQ(clock.now() - start, 1500ms);
  EXPECT_EQ(clock.wall_ms(), 1'601'500u);
  EXPECT_EQ(clock.boot_ms(), 601'550u);

  clock.set_wall_ms(7);
  EXPECT_EQ(clock.wall_ms(), 7u);
  EXPECT_EQ(clock.now() - start, 1500ms);
}

TEST(ManualClock, WaitEndsOnlyWhenTimeReachesTheDeadline) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::atomic<int> result{-1};
  Instant deadline = clock.now() + 5min;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    result = clock.wait_until(cv, lock, deadline, [] { return false; }) ? 1 : 0;
  });
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
  // This stops one second short of the deadline; the real sleep after it gives a wrong early wake
  // time to show.
  clock.advance(4min + 59s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(result, -1) << "woke before its deadline";
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return result != -1; }));
  EXPECT_EQ(result, 0);
  waiter.join();
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(ManualClock, PredicateEndsWaitEarly) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable_any cv;
  bool ready = false;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    result = clock.wait_until(cv, lock, clock.now() + 1h, [&] { return ready; }) ? 1 : 0;
  });
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
  {
    // The waiter reads this plain bool under the same mutex. Changing it under the lock avoids a
    // data race and a notification lost between its check and its sleep.
    std::lock_guard<std::mutex> g(mutex);
    ready = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return result != -1; }));
  EXPECT_EQ(result, 1);
  waiter.join();
}

TEST(ManualClock, AutoAdvanceJumpsToTheDeadlineOfAFailingWait) {
  ManualClock clock;
  clock.set_auto_advance(true);
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mutex);
  Instant start = clock.now();
  std::uint64_t wall = clock.wall_ms();
  auto real_start = std::chrono::steady_clock::now();

  EXPECT_FALSE(clock.wait_for(cv, lock, 5min, [] { return false; }));
  EXPECT_EQ(clock.now() - start, 5min);
  EXPECT_EQ(clock.wall_ms() - wall, 300'000u);
  // A wait whose predicate already holds does not move time.
  EXPECT_TRUE(clock.wait_for(cv, lock, 1h, [] { return true; }));
  EXPECT_EQ(clock.now() - start, 5min);
  // Five manual minutes must pass without a real wait of that length.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 2s);
}

TEST(SystemClock, WaitTimesOutAndTicksMove) {
  Clock& clock = system_clock();
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mutex);
  std::uint64_t boot = clock.boot_ms();
  Instant start = clock.now();
  EXPECT_FALSE(clock.wait_for(cv, lock, 30ms, [] { return false; }));
  EXPECT_GE(clock.now() - start, 30ms);
  EXPECT_GE(clock.boot_ms() - boot, 25u);
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  EXPECT_NEAR(static_cast<double>(clock.wall_ms()), static_cast<double>(wall), 1000.0);
}

TEST(DefaultClock, TestsCanInstallAManualClock) {
  ManualClock manual;
  EXPECT_EQ(&default_clock(), &system_clock());
  set_default_clock(&manual);
  EXPECT_EQ(&default_clock(), &manual);
  // Null brings the system clock back, and it must happen before the local manual clock is
  // destroyed.
  set_default_clock(nullptr);
  EXPECT_EQ(&default_clock(), &system_clock());
}

}  // namespace
}  // namespace wendrova::base
