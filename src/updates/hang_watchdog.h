// The hang watchdog: a thread that posts a small job to the UI thread every second and, when
// one stays unanswered for 8 s, captures the UI thread's stack and writes hang.json, once per
// run. Also the test failures of WENDROVA_TEST_FAILURE, which stall the UI thread or crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/faults.h"
#include "updates/report.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::updates {

inline constexpr std::chrono::seconds kWatchdogTick{1};
// A longer gap between two ticks means the computer slept.
inline constexpr std::chrono::seconds kWatchdogSleepGap{5};
inline constexpr std::chrono::seconds kHangThreshold{8};
inline constexpr std::size_t kMaxHangAddresses = 52;
inline constexpr std::chrono::seconds kTestFailureDelay{3};
inline constexpr std::chrono::seconds kTestStall{12};

// What the watchdog needs of the world; the desktop's comes from the application.
struct WatchdogContext {
  // Runs a job on the UI thread; false once its loop has ended.
  std::function<bool(std::function<void()>)> post;
  // False when the program is stopping.
  std::function<bool(base::Duration)> sleep;
  std::function<base::Instant()> now;
  // The UI thread's return addresses, innermost first.
  std::function<std::vector<std::uintptr_t>()> capture;
  std::function<std::optional<platform::CodeModule>(std::uintptr_t)> module_of =
      platform::module_containing;
};

// The tick loop; returns after writing a hang report into dir, or when posting or sleeping
// fails.
void watch_ui_thread(const WatchdogContext& context, const std::filesystem::path& dir);

// The "watchdog" thread's body for the application's UI thread.
void hang_watchdog(shell::AppHandle app, std::filesystem::path dir, platform::StackTarget target);

// One frame per address (runs of equal neighbours merged), the module's file name and the
// offset into it as "0x…", or the bare address when no module holds it; at most 50.
std::vector<Frame> hang_frames(
    const std::vector<std::uintptr_t>& addresses,
    const std::function<std::optional<platform::CodeModule>(std::uintptr_t)>& module_of);

// The report "AppHang" of kind "hang" with these frames, at now_secs.
Report hang_report(std::vector<Frame> frames);

// 3 s after the start, "hang" stalls the UI thread for 12 s, "crash" ends the process with an
// access fault and "panic" panics on this thread; any other value does nothing.
void run_test_failure(shell::AppHandle app, std::string value);
void stall_main_thread();

// Set-up hook steps, on the UI thread: the watchdog (none when the thread cannot be
// interrupted), and the test-failure thread when WENDROVA_TEST_FAILURE is set to valid UTF-8.
void start_hang_watchdog(shell::AppHandle& app, const std::filesystem::path& dir);
void start_test_failure(shell::AppHandle& app);

}  // namespace wendrova::updates
