// The hand-over between two starts through the instance socket.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless.h"
#include "platform/posix/posix.h"
#include "support/support.h"

namespace wendrova::platform {
namespace {

using namespace std::chrono_literals;

// An instance whose loop no longer runs (stuck after a fault) cannot show anything: a later
// start takes its place instead of handing over to it, and the start after that finds it.
TEST(SingleInstance, ALaterStartTakesOverFromAnInstanceWhoseLoopDoesNotRun) {
  testing::TempDir dir;
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  const std::string id = "one.lenticorva.test";
  headless::HeadlessLoop stuck, running, third_loop;
  auto stuck_instance = posix::make_single_instance(stuck);
  ASSERT_EQ(stuck_instance->acquire(id, {"erster"}, "/", [](auto, auto) {}), true);

  std::thread loop([&] { running.run(); });
  std::mutex mutex;
  std::vector<std::string> handed;
  auto taking_over = posix::make_single_instance(running);
  auto took = taking_over->acquire(id, {"zweiter"}, "/", [&](std::vector<std::string> args, auto) {
    std::lock_guard lock(mutex);
    handed.insert(handed.end(), args.begin(), args.end());
  });
  ASSERT_TRUE(took) << took.error();
  EXPECT_TRUE(*took);

  auto third = posix::make_single_instance(third_loop);
  auto handed_over = third->acquire(id, {"dritter"}, "/", [](auto, auto) {});
  ASSERT_TRUE(handed_over) << handed_over.error();
  EXPECT_FALSE(*handed_over);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(handed, std::vector<std::string>{"dritter"});
  }
  running.quit(0);
  loop.join();
}

}  // namespace
}  // namespace wendrova::platform
