// The arithmetic behind the benchmarks' figures: readings that come out the wrong way round
// give no growth instead of wrapping to an enormous number.
#include "support/figures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing {
namespace {

TEST(BenchFigures, GrowthOfTwoReadings) {
  struct Case {
    std::uint64_t before, after, growth;
  };
  for (const auto& c : std::vector<Case>{
           {100, 250, 150},
           {250, 250, 0},
           {250, 249, 0},  // a peak read a page lower the second time
           {0, 0, 0},
       }) {
    EXPECT_EQ(growth(c.before, c.after), c.growth) << c.before << " -> " << c.after;
  }
}

TEST(BenchFigures, WakeupsCountThreadsThatCameAndLeaveOutThreadsThatWent) {
  const ThreadReadings before{{1, {"main", 10}}, {2, {"worker", 500}}, {3, {"pulse", 7}}};
  // The worker ended (its 500 and more went with it), a new web thread started.
  const ThreadReadings after{{1, {"main", 14}}, {3, {"pulse", 9}}, {4, {"WebKitWebProcess", 5}}};
  EXPECT_EQ(switches_between(before, after), 4u + 2u + 5u);
  const auto named = switches_by_name(before, after);
  EXPECT_EQ(named.at("main"), 4u);
  EXPECT_EQ(named.at("WebKitWebProcess"), 5u);
  EXPECT_FALSE(named.contains("worker"));
  // A thread id seen again with a lower count is a new thread of a reused id at worst.
  EXPECT_EQ(switches_between({{1, {"main", 10}}}, {{1, {"main", 3}}}), 0u);
}

TEST(BenchFigures, ThreadsOfAProcessAreReadWithTheirNamesAndGrowWhenTheyWake) {
  // Each of the sleeper's sleeps is a wake-up; it counts those it finished. The test waits for
  // sleeps, not for a time, so a busy machine that lets the sleeper wake rarely changes nothing.
  std::atomic<bool> stop = false;
  std::atomic<bool> named_itself = false;
  std::atomic<int> sleeps = 0;
  std::thread sleeper([&] {
    pthread_setname_np(pthread_self(), "figures-sleep");
    named_itself = true;
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++sleeps;
    }
  });
  ASSERT_TRUE(wait_until([&] { return named_itself.load(); }));
  const auto before = thread_switches({this_process_id(), 999999999});
  // The sleep under way may have begun before the reading; the five after it did not.
  const int counted = sleeps;
  const bool slept = wait_until([&] { return sleeps >= counted + 6; });
  const auto after = thread_switches({this_process_id()});
  stop = true;
  sleeper.join();
  ASSERT_TRUE(slept);
  const auto named = switches_by_name(before, after);
  ASSERT_TRUE(named.contains("figures-sleep"));
  EXPECT_GE(named.at("figures-sleep"), 5u);
}

}  // namespace
}  // namespace wendrova::testing
