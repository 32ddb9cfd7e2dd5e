/*
 * Drives the shell runtime, its Notify, sleeps, timers, task pools and named threads, mostly
 * against a ManualClock, so that hours of waiting pass in milliseconds. The usual pattern is to
 * start a real thread that blocks on the clock, poll with eventually until clock_.waiters() shows
 * it is registered, and only then advance the clock. settle gives a wrong wake-up real time to
 * show before a test asserts that nothing happened. Failures on worker threads reach the fixture
 * through the panic hook, which collects them under a mutex for the test to read.
 */
#include "shell/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/figures.h"
#include "support/process.h"

namespace wendrova::shell {
namespace {

using namespace std::chrono_literals;
using base::ManualClock;

// Polls in real time, which the ManualClock does not affect. The predicate is tested before the
// limit, so it runs at least once, and a true result returns at once; the five seconds are only
// spent when a test is about to fail.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Long enough for a wrongly woken waiter to have reported back.
void settle() { std::this_thread::sleep_for(30ms); }

// Panics are reported on whichever thread failed, so the list has its own lock. The hook captures
// this and therefore has to be removed in TearDown, before the fixture's members are destroyed.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard<std::mutex> g(mutex_);
      panics_.push_back(info);
    });
  }
  void TearDown() override { set_panic_hook(nullptr); }
  // Returns a copy, so a test can sort or index it while other threads may still be reporting.
  std::vector<PanicInfo> panics() {
    std::lock_guard<std::mutex> g(mutex_);
    return panics_;
  }

  ManualClock clock_;

 private:
  std::mutex mutex_;
  std::vector<PanicInfo> panics_;
};

// ---- Notify ----

TEST_F(RuntimeTest, NotifyKeepsOnePermit) {
  clock_.set_auto_advance(true);  // a wait without a permit ends at its deadline at once
  Notify wake(clock_);
  Instant start = clock_.now();

  EXPECT_FALSE(wake.wait_for(5s)) << "no permit yet";
  EXPECT_EQ(clock_.now() - start, 5s);

  wake.notify();
  EXPECT_TRUE(wake.wait_for(5s)) << "a notify before the wait ends it at once";
  // The elapsed time is still the 5s of the first wait: taking a stored permit does not move the
  // clock.
  EXPECT_EQ(clock_.now() - start, 5s);

  wake.notify();
  wake.notify();
  wake.notify();
  EXPECT_TRUE(wake.wait_for(5s));
  // The wait above took the single permit left by three notifies, so this one runs to its deadline
  // and brings the total from 5s to 10s.
  EXPECT_FALSE(wake.wait_for(5s)) << "several notifies count as one";
  EXPECT_EQ(clock_.now() - start, 10s);
}

TEST_F(RuntimeTest, NotifyWaitTimesOutExactlyAtItsDeadline) {
  auto wake = std::make_shared<Notify>(clock_);
  // Here and in the tests below, -1 means that the thread has not returned yet, which keeps "still
  // waiting" apart from a result of 0.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = wake->wait_for(5s) ? 1 : 0; });
  // The waiter has to be registered before the clock moves. If the advance came first, the 5s
  // would be counted from the later time and the deadline would lie beyond the 5s advanced below.
  ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
  clock_.advance(4999ms);
  settle();
  EXPECT_EQ(result, -1);
  // 4999ms left the waiter one millisecond short. Together the steps make exactly 5s, so reaching
  // the deadline is enough to end the wait; it need not be passed.
  clock_.advance(1ms);
  ASSERT_TRUE(eventually([&] { return result != -1; }));
  EXPECT_EQ(result, 0);
  waiter.join();
}

TEST_F(RuntimeTest, NotifyWakesAWaiterAndStopEndsOne) {
  auto wake = std::make_shared<Notify>(clock_);
  std::atomic<int> woke{-1};
  // Nothing advances the clock in this test, so the hour cannot run out and only the notify can
  // end the wait.
  std::thread waiter([&] { woke = wake->wait_for(1h) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
  wake->notify();
  ASSERT_TRUE(eventually([&] { return woke != -1; }));
  EXPECT_EQ(woke, 1);
  waiter.join();

  std::stop_source stop;
  std::atomic<int> stopped{-1};
  std::thread second([&] { stopped = wake->wait_for(1h, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
  stop.request_stop();
  ASSERT_TRUE(eventually([&] { return stopped != -1; }));
  // A stop gives the same false as a timeout; a caller that has to tell them apart must look at
  // its token.
  EXPECT_EQ(stopped, 0);
  second.join();
}

// ---- Sleeps ----

TEST_F(RuntimeTest, FiveMinuteSleepPassesOnTheManualClock) {
  Runtime runtime(clock_);
  std::atomic<int> slept{-1};
  Instant start = clock_.now();
  std::thread sleeper([&] { slept = runtime.sleep_for(5min) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
  clock_.advance(2min);
  // The two steps add up to 4min 59s. A sleep that restarted or ended on a partial advance would
  // show up here.
  clock_.advance(2min + 59s);
  settle();
  EXPECT_EQ(slept, -1);
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return slept != -1; }));
  EXPECT_EQ(slept, 1);
  EXPECT_EQ(clock_.now() - start, 5min);
  sleeper.join();

  // From here a sleep moves the clock to its own deadline instead of blocking, so the total goes
  // from 5 to 10 minutes while under a second passes in real time.
  clock_.set_auto_advance(true);
  auto real_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime.sleep_for(5min));
  EXPECT_EQ(clock_.now() - start, 10min);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s);
}

TEST_F(RuntimeTest, StopEndsSleepsEarly) {
  Runtime runtime(clock_);
  std::stop_source own;
  std::atomic<int> by_token{-1};
  std::atomic<int> by_shutdown{-1};
  std::thread a([&] { by_token = runtime.sleep_for(1h, own.get_token()) ? 1 : 0; });
  // This sleep has no token of its own, so only the runtime's shutdown can end it early.
  std::thread b([&] { by_shutdown = runtime.sleep_until(clock_.now() + 1h) ? 1 : 0; });
  // Both sleeps must be under way before the stop, otherwise the check that only one of them ended
  // would prove nothing.
  ASSERT_TRUE(eventually([&] { return clock_.waiters() == 2; }));

  own.request_stop();
  ASSERT_TRUE(eventually([&] { return by_token != -1; }));
  EXPECT_EQ(by_token, 0);
  EXPECT_EQ(by_shutdown, -1) << "a stop of one token ends only its sleep";

  runtime.shutdown();
  ASSERT_TRUE(eventually([&] { return by_shutdown != -1; }));
  EXPECT_EQ(by_shutdown, 0);
  EXPECT_TRUE(runtime.stopping());
  // The clock stands still here, so a sleep that really waited would hang the test; it has to
  // return false at once.
  EXPECT_FALSE(runtime.sleep_for(1s)) << "after shutdown nobody sleeps";
  a.join();
  b.join();
}

// ---- Timers ----

TEST_F(RuntimeTest, AfterRunsOnceAtItsTimeAndCancelPreventsIt) {
  Runtime runtime(clock_);
  std::atomic<int> fired{0};
  std::atomic<int> cancelled_fired{0};
  Timer once = runtime.after(10s, [&] { ++fired; });
  Timer cancelled = runtime.after(10s, [&] { ++cancelled_fired; });
  EXPECT_TRUE(once.active());
  // Both timers are due at the same moment, so the second one staying silent is due to the cancel
  // and not to its time.
  cancelled.cancel();
  EXPECT_FALSE(cancelled.active());

  ASSERT_TRUE(eventually([&] { return clock_.waiters() >= 1; }));
  clock_.advance(9s);
  settle();
  EXPECT_EQ(fired, 0);
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return fired == 1; }));
  // One more hour would expose a timer that armed itself again after its run.
  clock_.advance(1h);
  settle();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelled_fired, 0);
  EXPECT_FALSE(once.active());
}

TEST_F(RuntimeTest, EveryRunsEachIntervalUntilCancelled) {
  Runtime runtime(clock_);
  std::atomic<int> ticks{0};
  Timer timer = runtime.every(1s, [&] { ++ticks; });
  for (int i = 1; i <= 3; ++i) {
    // The timer has to be waiting on the clock again before the next advance, so that each step of
    // 1s yields exactly one tick.
    ASSERT_TRUE(eventually([&] { return clock_.waiters() >= 1; }));
    clock_.advance(1s);
    ASSERT_TRUE(eventually([&] { return ticks == i; })) << "tick " << i;
  }
  // A jump over many intervals gives one run, not a burst.
  clock_.advance(10s);
  // The 10s jump covers ten intervals, yet the count goes only from 3 to 4.
  ASSERT_TRUE(eventually([&] { return ticks == 4; }));
  settle();
  EXPECT_EQ(ticks, 4);

  timer.cancel();
  clock_.advance(5s);
  settle();
  EXPECT_EQ(ticks, 4);
}

TEST_F(RuntimeTest, EverySkipsATickWhileThePreviousRunIsStillGoing) {
  Runtime runtime(clock_);
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  // The callback stays inside its first run until release is set, so the test has to set it before
  // it ends or that run would never return.
  Timer timer = runtime.every(1s, [&] {
    ++started;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return clock_.waiters() >= 1; }));
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  // Two more intervals fall due during the first run. Neither starts a second run beside it, and
  // started stays at 1.
  clock_.advance(1s);
  clock_.advance(1s);
  settle();
  EXPECT_EQ(started, 1);
  release = true;
  timer.cancel();
}

// ---- Pools ----

TEST_F(RuntimeTest, TaskPoolGrowsPastBlockedTasks) {
  Runtime runtime(clock_);
  constexpr int kTasks = 12;
  std::latch all_running(kTasks);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    // Each task blocks until every other one runs: only a pool that grows gets there.
    ASSERT_TRUE(runtime.spawn("blocked", [&] {
      // Each arrival lowers the count and then blocks until it reaches zero. With only eleven
      // workers the count would stop at 1 and done would stay at 0.
      all_running.arrive_and_wait();
      ++done;
    }));
  }
  ASSERT_TRUE(eventually([&] { return done == kTasks; }));
}

TEST_F(RuntimeTest, TaskPoolStopsGrowingAtItsBound) {
  Runtime runtime(clock_, Runtime::Options{.max_workers = 2});
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    // Two tasks fill both workers and spin, so the third stays queued until release lets one of
    // them finish.
    runtime.spawn("t", [&] {
      ++started;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }
  ASSERT_TRUE(eventually([&] { return started == 2; }));
  settle();
  EXPECT_EQ(started, 2) << "the third task waits for a free worker";
  release = true;
  ASSERT_TRUE(eventually([&] { return started == 3; }));
}

TEST_F(RuntimeTest, TheOneWorkerThatStaysSleepsUntilThereIsWork) {
  // With a keep-alive of 5ms, the 200ms pause below spans about forty of them.
  Runtime runtime(clock_, Runtime::Options{.keep_alive = 5ms});
  std::atomic<int> worker{0};
  std::atomic<int> ran{0};
  ASSERT_TRUE(runtime.spawn("first", [&] {
    worker = testing::this_thread_id();
    ++ran;
  }));
  ASSERT_TRUE(eventually([&] { return ran == 1; }));
  settle();
  // Its keep-alive passes many times over: a worker that wakes for each would count them.
  const auto before = testing::thread_switches({testing::this_process_id()});
  std::this_thread::sleep_for(200ms);
  const auto after = testing::thread_switches({testing::this_process_id()});
  // The counts are keyed by thread id, so a missing entry means that the worker has ended, and the
  // at() below would throw.
  ASSERT_TRUE(after.contains(worker.load())) << "the last worker ended";
  // One switch is tolerated as a stray wake-up; waking for each keep-alive would add dozens.
  EXPECT_LE(testing::growth(before.at(worker).switches, after.at(worker).switches), 1u);
  ASSERT_TRUE(runtime.spawn("second", [&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran == 2; }));
}

TEST_F(RuntimeTest, FailingTaskEndsAloneAfterTheHookRanOnce) {
  Runtime runtime(clock_);
  std::atomic<int> after{0};
  // One task fails by a thrown exception and the other through panic(); both must reach the hook
  // under the name given to spawn.
  ASSERT_TRUE(runtime.spawn("account-refresh", [] { throw std::runtime_error("Netz weg"); }));
  ASSERT_TRUE(runtime.spawn("update-loop", [] { panic("kaputt"); }));
  ASSERT_TRUE(eventually([&] { return panics().size() == 2; }));
  // A task that runs after both failures shows that the pool still takes and finishes work.
  ASSERT_TRUE(runtime.spawn("next", [&] { ++after; }));
  ASSERT_TRUE(eventually([&] { return after == 1; }));
  settle();

  auto seen = panics();
  ASSERT_EQ(seen.size(), 2u);
  // The two tasks can fail in either order, so the reports are sorted by name before they are
  // compared.
  std::sort(seen.begin(), seen.end(),
            [](const PanicInfo& a, const PanicInfo& b) { return a.thread < b.thread; });
  EXPECT_EQ(seen[0].thread, "account-refresh");
  EXPECT_EQ(seen[0].message, "Netz weg");
  EXPECT_EQ(seen[1].thread, "update-loop");
  EXPECT_EQ(seen[1].message, "kaputt");
  EXPECT_THAT(seen[1].location, ::testing::HasSubstr("runtime_test.cpp"));
}

TEST_F(RuntimeTest, BlockingWorkGivesItsValueOrAnError) {
  Runtime runtime(clock_);
  auto value = runtime.spawn_blocking([] { return std::string("Zwischenablage"); });
  auto nothing = runtime.spawn_blocking([] {});
  auto broken = runtime.spawn_blocking([]() -> int { throw std::runtime_error("Tastatur"); });

  auto got = value.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "Zwischenablage");
  EXPECT_TRUE(nothing.get().has_value());
  // The exception does not come out of get(); it turns into kWorkAborted, and the hook has still
  // seen it once.
  auto failed = broken.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), kWorkAborted);
  EXPECT_EQ(panics().size(), 1u);
}

TEST_F(RuntimeTest, ShutdownDropsWaitingWorkAndJoinsTheRest) {
  // With one worker of each kind, the first job occupies it and the second has to queue, which
  // gives both a running and a waiting job at shutdown.
  Runtime runtime(clock_, Runtime::Options{.max_workers = 1, .max_blocking = 1});
  std::atomic<bool> long_task_ended{false};
  std::atomic<bool> queued_ran{false};
  runtime.spawn("outbox", [&] {
    // The way a worker loop ends: its sleep is cut short by the runtime's stop.
    while (runtime.sleep_for(5s, runtime.stop_token())) {
    }
    long_task_ended = true;
  });
  runtime.spawn("queued", [&] { queued_ran = true; });

  std::atomic<bool> release{false};
  std::atomic<bool> busy_started{false};
  auto busy = runtime.spawn_blocking([&] {
    busy_started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return 1;
  });
  auto waiting = runtime.spawn_blocking([] { return 2; });
  // One waiter on the clock means that the outbox task sleeps, and busy_started that the blocking
  // worker is taken. Without this check, shutdown could find these jobs still queued and drop
  // them.
  ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1 && busy_started; }));

  // The busy task ends only once the shutdown has closed the queues, however late the main
  // thread gets there on a loaded machine.
  std::thread releaser([&] {
    eventually([&] { return runtime.stop_token().stop_requested(); });
    settle();
    release = true;
  });
  runtime.shutdown();
  releaser.join();

  // Read without polling, because shutdown returns only after the running tasks have ended.
  EXPECT_TRUE(long_task_ended);
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(busy.get().value_or(0), 1);
  // Dropped work still completes its handle, with an error, so get() does not block forever.
  EXPECT_FALSE(waiting.get().has_value());
  // After shutdown each entry point refuses in its own way: spawn returns false, spawn_blocking
  // gives an error and after returns an inactive timer.
  EXPECT_FALSE(runtime.spawn("late", [] {}));
  EXPECT_FALSE(runtime.spawn_blocking([] { return 3; }).get().has_value());
  EXPECT_FALSE(runtime.after(1s, [] {}).active());
}

// ---- Named threads ----

// About 5 MiB of stack: more than a small stack holds, well within 8 MiB.
int deep(int depth) {
  volatile char frame[1024];
  // Volatile keeps the compiler from dropping the frame. Each level above zero adds 1 if its byte
  // survived the calls below it, so deep(5000) gives 5000 over 5001 frames of at least 1 KiB.
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return 0;
  int below = deep(depth - 1);
  // Reading the frame after the call keeps every level's frame alive at once.
  return below + (frame[0] == static_cast<char>(depth) ? 1 : 0);
}

TEST_F(RuntimeTest, NamedThreadWithAnEightMebibyteStack) {
  std::string name;
  std::atomic<int> result{-1};
  auto thread = Runtime::spawn_thread(
      "asset-table-builder",
      [&] {
        name = platform::current_thread_name();
        result = deep(5000);
      },
      8 * 1024 * 1024);
  ASSERT_TRUE(thread.has_value()) << thread.error();
  // The join comes before name is read, which is why a plain string needs no lock.
  thread->join();
  EXPECT_EQ(name, "asset-table-builder") << "the full name, not the OS's 15 bytes";
  EXPECT_EQ(result, 5000);
  EXPECT_EQ(platform::current_thread_name(), "main");
}

TEST_F(RuntimeTest, ThreadThatCannotStartReportsTheOsError) {
  // A stack of one byte is refused, and the refusal comes back as an error value instead of an
  // exception.
  auto thread = Runtime::spawn_thread(
      "tiny", [] {}, 1);
  ASSERT_FALSE(thread.has_value());
  EXPECT_THAT(thread.error(), ::testing::HasSubstr("(os error"));
}

TEST(RuntimeDeathTest, SmallStackIsReallySmall) {
  // The threadsafe style runs the death test in a freshly executed process, which suits a
  // statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 256 KiB hold at most 256 frames of 1 KiB, so 5000 levels must overflow. Printing the result
  // keeps the call from being optimised away.
  auto overflow = [] {
    auto thread = Runtime::spawn_thread(
        "small", [] { std::printf("%d\n", deep(5000)); }, 256 * 1024);
    if (thread) thread->join();
  };
  EXPECT_DEATH(overflow(), "");
}

TEST_F(RuntimeTest, PanicOnANamedThreadEndsOnlyThatThread) {
  auto thread = Runtime::spawn_thread("watchdog", [] { panic("hängt"); });
  ASSERT_TRUE(thread.has_value());
  // The join returns normally although the thread's function panicked, and the process lives on to
  // check the report.
  thread->join();
  auto seen = panics();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].thread, "watchdog");
}

}  // namespace
}  // namespace wendrova::shell
