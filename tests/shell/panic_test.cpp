/*
 * Checks what happens when code panics or throws: a guard reports the escape to the panic hook and
 * returns, guard_main turns it into exit code 101, and an unguarded thread ends the process. The
 * hook is one setting for the whole process, so the fixture puts a recording hook in place and
 * removes it after each test. Tests on the default hook read its message from captured stderr.
 * Paths that end the process run as death tests in a child, and the lock tests show how an escape
 * marks the data it left behind.
 */
#include "shell/panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <vector>

#include "platform/thread.h"
#include "shell/source_path.h"

namespace wendrova::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Records every panic and puts the default hook back afterwards.
class PanicTest : public ::testing::Test {
 protected:
  // The hook holds a pointer to this fixture and must not outlive it, which is why TearDown takes
  // it out.
  void SetUp() override {
    set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard<std::mutex> g(mutex_);
      seen_.push_back(info);
    });
  }
  void TearDown() override { set_panic_hook(nullptr); }
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    seen_.clear();
  }
  // Returns a copy made under the lock, so a test can look at the list without holding the mutex
  // the hook needs.
  std::vector<PanicInfo> seen() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }

 private:
  // Panics can be reported from any thread, so the list is not touched without this lock.
  std::mutex mutex_;
  std::vector<PanicInfo> seen_;
};

TEST_F(PanicTest, GuardReportsEachKindOfEscapeOnce) {
  struct Case {
    const char* what;
    std::function<void()> body;
    std::string message;
    bool has_location;
  };
  std::vector<Case> cases = {
      {"panic()", [] { panic("kaputt"); }, "kaputt", true},
      {"std::exception", [] { throw std::runtime_error("lauf"); }, "lauf", false},
      {"other value", [] { throw 42; }, "unknown exception", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case with an empty list, so that a size of 1 below means one report for this
    // case.
    clear();
    EXPECT_FALSE(run_guarded("outbox", c.body));
    // The this-> is needed: the new variable is already in scope in its own initialiser and hides
    // the method.
    auto seen = this->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].thread, "outbox");
    EXPECT_EQ(seen[0].message, c.message);
    // Only panic() knows where it was called. A thrown exception carries no place, so its location
    // reads "<unknown>".
    if (c.has_location) {
      // Relative to the project, whatever folder it was built in.
      EXPECT_THAT(seen[0].location, MatchesRegex("tests/shell/panic_test\\.cpp:[0-9]+:[0-9]+"));
      EXPECT_EQ(seen[0].file, "tests/shell/panic_test.cpp");
      EXPECT_GT(seen[0].line, 0u);
    } else {
      EXPECT_EQ(seen[0].location, "<unknown>");
    }
  }
}

TEST(ProjectRelativePath, KeepsThePathFromTheProjectsFoldersOn) {
  // The last matching folder wins: with /src/wendrova/src/app the path starts at the second src.
  // Only whole folder names count, so "mysrc" is no match, and a path without a match shrinks to
  // its file name.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/builder/work/wendrova/src/app/run.cpp", "src/app/run.cpp"},
      {"/home/builder/src/wendrova/src/app/run.cpp", "src/app/run.cpp"},
      {"../../src/shell/panic.cpp", "src/shell/panic.cpp"},
      {"src/base/json.cpp", "src/base/json.cpp"},
      {"/work/tests/wt/tests/shell/panic_test.cpp", "tests/shell/panic_test.cpp"},
      {"/opt/x/bench/file_mode_bench.cpp", "bench/file_mode_bench.cpp"},
      {"/home/builder/mysrc/app.cpp", "app.cpp"},
      {"/usr/include/c++/12/bits/std_function.h", "std_function.h"},
      {"panic.cpp", "panic.cpp"},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(project_relative_path(path), expected) << path;
  }
}

// The counter shows the body ran once; true comes back and the hook stays silent.
TEST_F(PanicTest, GuardPassesASuccessThrough) {
  int ran = 0;
  EXPECT_TRUE(run_guarded("t", [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(seen().empty());
}

TEST_F(PanicTest, APanicInsideTheHookDoesNotRunItAgain) {
  std::atomic<int> calls{0};
  // Takes the place of the fixture's hook, which is why the calls are counted here and not through
  // seen().
  set_panic_hook([&](const PanicInfo&) {
    ++calls;
    panic("im Haken");
  });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_guarded("t", [] { panic("zuerst"); }));
  std::string err = ::testing::internal::GetCapturedStderr();
  // One call: the panic raised inside the hook goes straight to stderr with its own message.
  // Passing it to the hook again would recurse without end.
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(err, HasSubstr("panicked while processing a panic"));
  EXPECT_THAT(err, HasSubstr("im Haken"));
}

TEST_F(PanicTest, TakenDefaultHookPrintsTheUsualMessage) {
  // Passing nullptr brings back the default hook.
  set_panic_hook(nullptr);
  // The default comes back as a hook that can be called, not as an empty one; the chaining below
  // depends on that.
  PanicHook previous = take_panic_hook();
  ASSERT_TRUE(previous);
  // A hook that hands on to the previous one, the way the crash reporter chains.
  std::vector<std::string> order;
  set_panic_hook([&](const PanicInfo& info) {
    order.push_back("mine");
    previous(info);
  });
  ::testing::internal::CaptureStderr();
  run_guarded("capture", [] { panic("Puffer voll"); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(order, std::vector<std::string>{"mine"});
  // MatchesRegex has to match the whole text, so the default message appears once and nothing else
  // is printed.
  EXPECT_THAT(err, MatchesRegex("thread 'capture' panicked at .*panic_test\\.cpp:[0-9]+:[0-9]+:\n"
                                "Puffer voll\n"));
}

TEST_F(PanicTest, TakeLeavesTheDefaultHookInPlace) {
  // Takes out the fixture's recording hook. The escape below must therefore show up on stderr and
  // not in seen().
  PanicHook mine = take_panic_hook();
  ::testing::internal::CaptureStderr();
  run_guarded("x", [] { throw std::runtime_error("nach take"); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(err, "thread 'x' panicked at <unknown>:\nnach take\n");
}

TEST_F(PanicTest, PanicOnANamedThreadCarriesItsName) {
  // The name is read on the new thread itself, which shows that it is set by the time the body
  // runs.
  auto thread = platform::start_thread(
      "call-watch", 0, [] { run_guarded(platform::current_thread_name(), [] { panic("weg"); }); });
  ASSERT_TRUE(thread.has_value()) << thread.error();
  // The report is complete only once the thread has ended, so the list is read after the join.
  thread->join();
  auto seen = this->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].thread, "call-watch");
}

TEST_F(PanicTest, LockLeftByAnExceptionIsBrokenForTheNextTaker) {
  Guarded<std::vector<int>> values;
  // The lock is held for this one statement and released normally, which leaves the value
  // unbroken.
  values.lock()->push_back(1);
  EXPECT_FALSE(values.is_poisoned());

  EXPECT_FALSE(run_guarded("writer", [&] {
    // The exception is thrown while held is alive, so the lock is released by unwinding. That
    // marks the value as poisoned, since a change may have stopped halfway.
    auto held = values.lock();
    held->push_back(2);
    throw std::runtime_error("mitten drin");
  }));
  EXPECT_TRUE(values.is_poisoned());

  bool reached = false;
  EXPECT_FALSE(run_guarded("reader", [&] {
    // The lock call itself panics here, so the reader does not get to see the half-changed list
    // and its guard reports a second panic.
    auto held = values.lock();
    reached = true;
  }));
  EXPECT_FALSE(reached);
  auto seen = this->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].thread, "reader");
  EXPECT_THAT(seen[1].message, HasSubstr("holder panicked"));
}

TEST_F(PanicTest, LockTakenDuringUnwindingOfAnotherErrorIsNotBroken) {
  Guarded<int> value(0);
  struct Cleanup {
    Guarded<int>& value;
    // Runs while the exception from the body is unwinding. This holder finishes its own work, so
    // being released during unwinding is not enough to break the lock; the error must have begun
    // while it was held.
    ~Cleanup() { *value.lock() = 5; }
  };
  EXPECT_FALSE(run_guarded("t", [&] {
    Cleanup cleanup{value};
    throw std::runtime_error("x");
  }));
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(*value.lock(), 5);
}

TEST(GuardMain, ReturnsTheBodysCode) {
  EXPECT_EQ(guard_main([] { return 7; }), 7);
}

TEST(GuardMainDeathTest, PanicEndsTheProcessWith101AfterTheHook) {
  // In this style the child starts the test program anew rather than going on from a fork, which
  // is the sounder way once threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    // Set inside the body, so it exists in the child alone and leaves the parent's hook as it was.
    set_panic_hook([](const PanicInfo& info) {
      std::fprintf(stderr, "hook ran for %s\n", info.message.c_str());
    });
    return guard_main([]() -> int { panic("Wendrova konnte nicht starten"); });
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(101), "hook ran for Wendrova konnte nicht starten");
}

TEST(GuardMainDeathTest, ForeignExceptionOnMainAlsoEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No hook is set, so the expected text is the default message, with "main" as the thread's name.
  auto body = [] { return guard_main([]() -> int { throw std::runtime_error("unerwartet"); }); };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(101),
              "thread 'main' panicked at <unknown>:\nunerwartet");
}

TEST(TerminateDeathTest, UnguardedPanicEndsWith101AndOtherErrorsAbortAfterReporting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing is installed beforehand: a panic that no guard catches must lead to 101 by itself,
  // even on a second thread.
  auto unguarded_panic = [] { std::thread([] { panic("ohne Schutz"); }).join(); };
  EXPECT_EXIT(unguarded_panic(), ::testing::ExitedWithCode(101), "ohne Schutz");

  auto unguarded_error = [] {
    // An ordinary exception needs the handler to be reported at all. The process then still dies
    // by SIGABRT, which keeps it distinct from a panic's 101.
    install_terminate_handler();
    std::thread([] { throw std::runtime_error("fremd"); }).join();
  };
  EXPECT_EXIT(unguarded_error(), ::testing::KilledBySignal(SIGABRT),
              "panicked at <unknown>:\nfremd");
}

}  // namespace
}  // namespace wendrova::shell
