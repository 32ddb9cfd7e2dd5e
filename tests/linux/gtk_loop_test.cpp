// The GTK main loop as the program's event loop, driven from other threads as the program's
// threads drive it: every posted job runs once, in order, on the loop's thread, however the
// posts meet the loop's own runs; and a job posted to an idle loop wakes it once.
#include "platform/linux/gtk_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "shell/runtime.h"
#include "support/figures.h"
#include "support/support.h"

namespace wendrova::platform::linuxdesk::gtk_loop_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLoopThread = "loop-under-test";

// A loop made and run on a thread of its own, as the program's UI thread makes and runs it.
class RunningLoop {
 public:
  RunningLoop() {
    std::promise<GtkLoop*> made;
    auto ready = made.get_future();
    auto thread = shell::Runtime::spawn_thread(kLoopThread, [this, &made] {
      GtkLoop loop;
      made.set_value(&loop);
      code_ = loop.run();
    });
    if (!thread) throw std::runtime_error("no thread for the loop");
    thread_ = std::move(*thread);
    loop_ = ready.get();
  }
  ~RunningLoop() {
    loop_->quit(0);
    thread_.join();
  }

  GtkLoop& loop() { return *loop_; }

 private:
  platform::Thread thread_;
  GtkLoop* loop_ = nullptr;
  int code_ = -1;  // what the run returned
};

TEST(GtkLoop, JobsPostedFromManyThreadsAllRunInTheirOrderOnTheLoopsThread) {
  RunningLoop running;
  constexpr int kThreads = 4;
  constexpr int kJobs = 5000;
  std::atomic<int> ran{0};
  std::atomic<int> off_thread{0};
  std::vector<std::vector<int>> seen(kThreads);  // written only on the loop's thread
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(running.loop().post([&, t, i] {
          if (!running.loop().on_main_thread()) off_thread++;
          seen[t].push_back(i);
          ran++;
        }));
        // Now and then a pause, so posts also meet a loop that sleeps or is running a batch.
        if (i % 500 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(testing::wait_until([&] { return ran.load() == kThreads * kJobs; }, 30s))
      << ran.load() << " of " << kThreads * kJobs << " jobs ran";
  EXPECT_EQ(off_thread.load(), 0);
  // Read on the loop's thread, after every job.
  ASSERT_TRUE(running.loop().run_on_ui_and_wait([&] {
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kJobs));
      for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[t][static_cast<std::size_t>(i)], i);
    }
  }));
}

TEST(GtkLoop, JobsPostedBeforeTheRunOrBeforeTheQuitStillRunAndLaterOnesAreRefused) {
  std::promise<void> posted;
  auto go = posted.get_future();
  std::atomic<int> ran{0};
  std::atomic<GtkLoop*> shared{nullptr};
  auto thread = shell::Runtime::spawn_thread(kLoopThread, [&] {
    GtkLoop loop;
    shared = &loop;
    go.wait();  // the jobs and the quit come before the loop runs
    (void)loop.run();
    EXPECT_FALSE(loop.post([&] { ran += 100; }));
  });
  ASSERT_TRUE(thread);
  ASSERT_TRUE(testing::wait_until([&] { return shared.load() != nullptr; }, 10s));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(shared.load()->post([&] { ran++; }));
  shared.load()->quit(0);
  posted.set_value();
  thread->join();
  EXPECT_EQ(ran.load(), 3);
}

// A job handed to a sleeping loop costs it one wake-up. A loop woken while the poster still
// held the main context's lock slept a second time on that lock for some 3-5 % of the jobs
// (the watchdog's job every second, on an idle program): too few to fail every run here, but
// most.
TEST(GtkLoop, AJobPostedToASleepingLoopWakesItOnce) {
  RunningLoop running;
  constexpr int kJobs = 500;
  const std::vector<int> self{static_cast<int>(getpid())};
  const auto before = testing::thread_switches(self);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(running.loop().post([] {}));
    std::this_thread::sleep_for(1ms);  // long enough for the loop to go back to sleep
  }
  std::promise<void> done;
  ASSERT_TRUE(running.loop().post([&] { done.set_value(); }));
  done.get_future().wait();
  const auto after = testing::thread_switches(self);
  const auto woke = testing::switches_by_name(before, after)[kLoopThread];
  EXPECT_GE(woke, static_cast<std::uint64_t>(kJobs) * 9 / 10);
  EXPECT_LE(woke, static_cast<std::uint64_t>(kJobs) + 3);
}

}  // namespace
}  // namespace wendrova::platform::linuxdesk::gtk_loop_test
