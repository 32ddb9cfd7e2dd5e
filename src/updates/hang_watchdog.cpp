/*
 * Detects a UI thread that no longer answers by posting it a job that sets a flag and timing how
 * long the flag stays clear. Set-up opens the calling thread as the target and hands it to a
 * detached thread, which fills a WatchdogContext from the application and runs the tick loop. A
 * hang turns the captured addresses into merged frames and one report file, after which the loop
 * ends. A separate thread provokes failures on request.
 */
#include "updates/hang_watchdog.h"

#include <atomic>
#include <memory>
#include <thread>

#include "base/utf8.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "shell/runtime.h"

namespace wendrova::updates {

namespace {

void write_hang_report(const std::filesystem::path& dir, const WatchdogContext& context) {
  auto addresses = context.capture();
  (void)write_report_file(dir, kHangTemp, kHangFile,
                          hang_report(hang_frames(addresses, context.module_of)));
}

}  // namespace

void watch_ui_thread(const WatchdogContext& context, const std::filesystem::path& dir) {
  // Shared with the posted jobs, because one may still run after this function has returned.
  // Starting at true makes the first tick post a job.
  auto answered = std::make_shared<std::atomic<bool>>(true);
  base::Instant count_start = context.now();
  base::Instant last_tick = count_start;
  for (;;) {
    if (!context.sleep(kWatchdogTick)) return;
    base::Instant now = context.now();
    base::Duration since_last = now > last_tick ? now - last_tick : base::Duration::zero();
    // Restarts the count after a long gap, so time asleep is not taken for a hang: a job pending
    // across an hour of sleep gets a fresh 8 s.
    if (since_last > kWatchdogSleepGap) count_start = now;
    // Clearing the flag and posting go together, so one job at most is outstanding and a stalled
    // thread does not collect a queue of them. A job posted at second 10 and still unanswered is
    // reported at the tick of second 18.
    if (answered->exchange(false)) {
      if (!context.post([answered] { answered->store(true); })) return;
      count_start = now;
    } else if (now - count_start >= kHangThreshold) {
      write_hang_report(dir, context);
      return;
    }
    last_tick = now;
  }
}

void hang_watchdog(shell::AppHandle app, std::filesystem::path dir, platform::StackTarget target) {
  WatchdogContext context;
  context.post = [app](std::function<void()> job) {
    return app.run_on_main(std::move(job)).has_value();
  };
  context.sleep = [app](base::Duration d) { return app.runtime().sleep_for(d); };
  context.now = [app] { return app.runtime().clock().now(); };
  context.capture = [target] { return platform::capture_thread_stack(target, kMaxHangAddresses); };
  watch_ui_thread(context, dir);
}

std::vector<Frame> hang_frames(
    const std::vector<std::uintptr_t>& addresses,
    const std::function<std::optional<platform::CodeModule>(std::uintptr_t)>& module_of) {
  std::vector<std::uintptr_t> merged;
  for (auto address : addresses) {
    // Only neighbours merge: A A B A gives A B A. The limit counts merged addresses, so a
    // recursion does not use it up.
    if (merged.empty() || merged.back() != address) merged.push_back(address);
    if (merged.size() == kMaxReportFrames) break;
  }
  std::vector<Frame> frames;
  for (auto address : merged) {
    if (auto module = module_of(address)) {
      std::optional<std::string> path;
      if (!module->path.empty()) path = module->path;
      // Base 0x1000 and address 0x1234 give 0x234; an address below the base gives 0 instead of
      // wrapping round.
      frames.push_back(code_frame(path, address >= module->base ? address - module->base : 0));
    } else {
      frames.push_back(code_frame(std::nullopt, address));
    }
  }
  return take_frames(frames);
}

Report hang_report(std::vector<Frame> frames) {
  Report report = new_report("AppHang");
  report.kind = "hang";
  report.time = now_secs();
  report.frames = std::move(frames);
  return report;
}

void stall_main_thread() { std::this_thread::sleep_for(kTestStall); }

void run_test_failure(shell::AppHandle app, std::string value) {
  if (!app.runtime().sleep_for(kTestFailureDelay)) return;
  if (value == "hang") {
    (void)app.run_on_main(stall_main_thread);
  } else if (value == "crash") {
    platform::provoke_access_fault();
  } else if (value == "panic") {
    shell::panic("test panic requested by WENDROVA_TEST_FAILURE");
  }
}

void start_hang_watchdog(shell::AppHandle& app, const std::filesystem::path& dir) {
  // Must run on the thread to be watched; opened inside the lambda below, the target would be the
  // watchdog itself.
  auto target = platform::open_current_thread();
  if (!target) return;
  auto thread = shell::Runtime::spawn_thread(
      "watchdog", [app, dir, target = *target] { hang_watchdog(app, dir, target); });
  if (thread) thread->detach();
}

void start_test_failure(shell::AppHandle& app) {
  auto value = platform::system().env("WENDROVA_TEST_FAILURE");
  if (!value || !base::is_valid_utf8(*value)) return;
  auto thread = shell::Runtime::spawn_thread(
      "test-failure", [app, value = *value] { run_test_failure(app, value); });
  if (thread) thread->detach();
}

}  // namespace wendrova::updates
