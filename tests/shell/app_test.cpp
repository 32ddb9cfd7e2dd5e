/*
 * Runs whole applications on the headless backend and checks the order of their life: set-up, the
 * ready event, exit requests and the final code. A test fills a Builder with state, hooks and
 * handlers, builds the app and then either runs its loop or calls commands as a page would.
 * Several tests act from a second thread, since run holds the calling thread until the app exits.
 * The backend behind hl_ is the one the app works with, so windows and hot keys can be driven from
 * outside.
 */
#include "shell/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::shell {
namespace {

struct Counter {
  int value = 0;
};

// The backend is installed afresh in SetUp, before a test builds its app. The runtime directory
// points into a temporary folder, which keeps a test apart from a program running on the same
// desktop.
class ShellAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_env("XDG_RUNTIME_DIR", dir_.path().string());
    hl_ = &platform::headless::install();
  }
  testing::TempDir dir_;
  platform::headless::HeadlessBackend* hl_ = nullptr;
};

TEST_F(ShellAppTest, SetupRunsOnceStateIsSharedAndAnExplicitExitGivesItsCode) {
  std::vector<RunEventKind> seen;
  Builder builder;
  builder.manage(std::make_shared<Counter>());
  builder.setup([](AppHandle& app) -> std::expected<void, std::string> {
    app.state<Counter>().value += 1;
    platform::WindowOptions w;
    w.label = "main";
    if (auto made = app.windows().create(w); !made) return std::unexpected(made.error());
    // The handle is captured by value because the detached thread can outlive this call and the
    // reference passed to it. Its exit may come before set-up has returned, yet kReady must still
    // be seen first.
    std::thread([app] { app.exit(3); }).detach();
    return {};
  });
  auto app = builder.build();
  ASSERT_TRUE(app.has_value()) << app.error();
  int code = app->run([&](AppHandle&, RunEvent& e) { seen.push_back(e.kind); });
  EXPECT_EQ(code, 3);
  // Read through a handle after the run: the value 1 shows both that the hook ran once and that it
  // changed this same shared object.
  EXPECT_EQ(app->handle().state<Counter>().value, 1);
  EXPECT_EQ(seen, (std::vector<RunEventKind>{RunEventKind::kReady, RunEventKind::kExitRequested,
                                             RunEventKind::kExit}));
}

TEST_F(ShellAppTest, ClosingTheLastWindowAsksToExitWithoutACodeAndMayBePrevented) {
  std::vector<std::optional<int>> requests;
  Builder builder;
  builder.setup([](AppHandle& app) -> std::expected<void, std::string> {
    platform::WindowOptions w;
    w.label = "main";
    return app.windows().create(w);
  });
  auto app = builder.build();
  ASSERT_TRUE(app.has_value());
  // Needs its own thread because run below blocks. It waits for the window first, as a close
  // request for a window that does not exist yet would not test anything.
  std::thread driver([&] {
    while (!hl_->windows_.window("main")) std::this_thread::yield();
    EXPECT_TRUE(hl_->windows_.request_close("main"));
    // The loop gets to work off the close and what follows from it before it is asked whether it
    // still runs.
    hl_->loop_.drain();
    hl_->loop_.drain();
    EXPECT_TRUE(hl_->loop_.running());  // prevented: still running without windows
    app->handle().exit(0);
  });
  int code = app->run([&](AppHandle&, RunEvent& e) {
    if (e.kind != RunEventKind::kExitRequested) return;
    requests.push_back(e.code);
    // This asks whether a code is present, not whether it is zero. The request from the closed
    // window has none and is prevented; exit(0) carries a 0, passes, and ends the run.
    if (!e.code) e.prevent_exit = true;
  });
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(requests, (std::vector<std::optional<int>>{std::nullopt, 0}));
}

TEST_F(ShellAppTest, CommandsAreAnsweredLaterOrRefusedWhenNotTaken) {
  Builder builder;
  builder.invoke_handler([](AppHandle&, Invoke& call) {
    if (call.command != "echo") return false;
    // The call is copied into the thread, since the reference ends with the handler. Returning
    // true only says that the command was taken; the answer may follow later from any thread.
    std::thread([call] { call.reply.ok(call.args["x"]); }).detach();
    return true;
  });
  auto app = builder.build();
  ASSERT_TRUE(app.has_value());
  auto echoed = hl_->windows_.call_page("main", "echo", R"({"x": [1, "a"]})")->get_future();
  // Answered while the echo may still be pending, so an open call does not hold up the next. The
  // false from the handler becomes the "not found" error.
  auto unknown = hl_->windows_.call_page("main", "nope", "{}")->get_future().get();
  auto reply = echoed.get();
  EXPECT_TRUE(reply.ok);
  // The space after the comma is gone: the arguments were parsed and the value written out anew.
  EXPECT_EQ(reply.json_or_error, R"([1,"a"])");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json_or_error, "\"Command nope not found\"");
}

TEST_F(ShellAppTest, CallsFromAnotherWindowOrAForeignPageNeverReachTheHandler) {
  std::atomic<int> taken{0};
  Builder builder;
  builder.invoke_handler([&](AppHandle&, Invoke& call) {
    // Counted before the reply, so that the number is settled once the caller has its answer.
    ++taken;
    call.reply.ok(nullptr);
    return true;
  });
  auto app = builder.build();
  ASSERT_TRUE(app.has_value());
  auto& windows = hl_->windows_;
  struct Case {
    std::string window;
    std::optional<std::string> origin;
    std::string answer;
  };
  // Window names are compared with their case, so "Main" is not "main". The first two rows fail by
  // their window, the others by their origin although their window is allowed.
  const std::vector<Case> cases = {
      {"settings", std::nullopt, R"("Command copy_text not allowed from window `settings`")"},
      {"Main", std::nullopt, R"("Command copy_text not allowed from window `Main`")"},
      {"main", "https://evil.example",
       R"("Command copy_text not allowed from origin `https://evil.example`")"},
      {"overlay", "", R"("Command copy_text not allowed from origin ``")"},
  };
  for (const auto& c : cases) {
    auto reply = windows.call_page(c.window, "copy_text", "{}", c.origin)->get_future().get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json_or_error, c.answer);
  }
  EXPECT_EQ(taken, 0);
  EXPECT_TRUE(windows.call_page("overlay", "copy_text", "{}")->get_future().get().ok);
  EXPECT_TRUE(
      windows.call_page("main", "copy_text", "{}", windows.own_origin())->get_future().get().ok);
  // Exactly the two allowed calls, one that names no origin and one with the app's own; none of
  // the refused ones was counted.
  EXPECT_EQ(taken, 2);
}

TEST_F(ShellAppTest, AFailingSetupHookEndsTheProcessWith101) {
  // The block runs in a child process, so the exit does not end the test program. Build and run
  // both stand inside it, and either may be the one that ends the process.
  EXPECT_EXIT(
      {
        Builder builder;
        builder.setup([](AppHandle&) -> std::expected<void, std::string> {
          return std::unexpected(std::string("kaputt"));
        });
        auto app = builder.build();
        app->run([](AppHandle&, RunEvent&) {});
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: kaputt");
}

// A desktop may deliver a hot key on its own thread the moment it is registered; the
// application must not see it before its set-up hook is done.
TEST_F(ShellAppTest, HotKeysPressedDuringSetupArriveAfterItInTheirOrder) {
  const platform::Shortcut key{platform::kModControl, "Space"};
  std::mutex mutex;
  std::vector<std::string> seen;
  // Atomic because the hot key handler may read it on a different thread from the one that runs
  // the hook.
  std::atomic<bool> set_up{false};
  Builder builder;
  builder.service(
      global_hotkey_service([&](AppHandle& app, const platform::Shortcut&, platform::KeyState state,
                                std::optional<std::chrono::milliseconds>) {
        std::lock_guard lock(mutex);
        seen.push_back(std::string(set_up ? "after " : "during ") +
                       (state == platform::KeyState::kPressed ? "press" : "release"));
        // The second event ends the run. If one of the two were dropped, run would not return.
        if (seen.size() == 2) app.exit(0);
      }));
  builder.setup([&](AppHandle& app) -> std::expected<void, std::string> {
    if (auto registered = app.hotkeys().register_shortcut(key); !registered)
      return std::unexpected(registered.error());
    // The join makes sure both key events happened while the hook was still running. It also
    // requires that press and release return without waiting for set-up to end, or the two would
    // block each other.
    std::thread([&] {
      EXPECT_TRUE(hl_->hotkeys_.press(key));
      EXPECT_TRUE(hl_->hotkeys_.release(key));
    }).join();
    set_up = true;
    return {};
  });
  auto app = builder.build();
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(app->run([](AppHandle&, RunEvent&) {}), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"after press", "after release"}));
}

}  // namespace
}  // namespace wendrova::shell
