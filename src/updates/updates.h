// updates: updates, news, support tickets, crash and hang reports. Uses bar and below.
// Keeping the program current: the process-wide update state, the update check with its
// download, the install with the restart, and the schedule that runs both on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/panic.h"
#include "shell/updater.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::updates {

inline constexpr std::string_view kRunningVersion = WENDROVA_VERSION;
inline constexpr const char* kReopenMarker = "reopen-window";
inline constexpr const char* kUpdatesItem = "updates";
inline constexpr const char* kInstallLabel = "Update installieren und neu starten";

// The downloaded, verified update waiting to be installed.
struct PendingUpdate {
  shell::Release update;
  std::filesystem::path file;  // the package, in the data folder
  std::string version;
  // An install of this update failed in this process.
  bool failed = false;
};

// Nothing of it is kept across starts. Locks are held only to copy, replace or flag.
struct UpdateState {
  // Unix ms at which the latest check started.
  shell::Guarded<std::optional<std::uint64_t>> last_check;
  shell::Guarded<std::optional<PendingUpdate>> pending;
  // The swap that turns these from false to true wins the right to run.
  std::atomic<bool> checking = false;
  std::atomic<bool> installing = false;
};

UpdateState& update_state();

// True when no check started yet, the clock went back, or `seconds` whole seconds passed.
bool is_due(std::optional<std::uint64_t> last_ms, std::uint64_t now_ms, std::uint64_t seconds);
// A dictation records or works, or a meeting records (read under Core's main lock).
bool is_busy(shell::AppHandle& app);
// The main window exists and answers that it is visible.
bool main_window_visible();
std::optional<std::string> pending_update_version();

// The update hosts and the key that signs packages: WENDROVA_UPDATE_HOST,
// WENDROVA_UPDATE_HOST_OLD and WENDROVA_UPDATE_PUBKEY, else the built-in values.
std::vector<std::string> update_endpoints();
std::string update_public_key();

std::string format_up_to_date(std::string_view product);

// The page command and the tray item: installs a waiting update, else starts an interactive
// check in the background. Returns at once.
void check_updates(shell::AppHandle& app);
// One check, at most one at a time; every failure ends inside it. Blocks while it runs.
void check_for_update(shell::AppHandle& app, bool interactive);
// Starts a silent check as a task.
void check_silently(shell::AppHandle& app);

// Starts the install of the waiting update as a task unless one was started already.
void install_update(shell::AppHandle& app, bool interactive);
// The task body: waits while the user is busy, installs, and restarts the program.
void run_install(shell::AppHandle& app, bool interactive);
// The tray's quit item: installs a waiting update on the calling thread unless the user is
// busy; its failure is dropped.
void install_on_quit(shell::AppHandle& app);

// The background task: a check 8 s after start and every six hours, and the install of a
// waiting update after three quiet minutes. Ends when the runtime stops.
void run_update_loop(shell::AppHandle& app);
// The first step of showing the main window: a silent check when the last one is an hour old.
void check_on_show(shell::AppHandle& app);

}  // namespace wendrova::updates
