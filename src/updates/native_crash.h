// The start-up task report_crashes: turns the newest native fault of an earlier run that is not
// reported yet into crash.json, then sends the waiting report files. native-crash-seen says up to
// which time faults count as handled, so each fault is reported at most once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/faults.h"
#include "updates/report.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::updates {

inline constexpr const char* kNativeCrashSeen = "native-crash-seen";
inline constexpr std::uint64_t kFaultLookBackSecs = 604'800;
inline constexpr std::size_t kFaultsAskedFor = 30;

// The marker's time: decimal digits (one leading "+" allowed) inside white space; anything
// else, or no file, is no marker.
std::optional<std::uint64_t> read_native_crash_seen(const std::filesystem::path& dir);

// The newest fault later than since as (its time, its report); faults come newest first and an
// equal time goes to the one that comes later.
std::optional<std::pair<std::uint64_t, Report>> scan_native_crashes(
    const std::vector<platform::NativeFault>& faults, std::uint64_t since,
    const std::string& os_version);

// The ".", digits and ASCII letters of text, in order, at most limit of them.
std::string sanitize_version_text(std::string_view text, std::size_t limit);

// The check before the upload: crash.json written for a new fault, the marker moved, and the
// fault records that are handled now removed.
void check_native_crashes(const std::filesystem::path& dir);

// The task body: the check, then the upload of every waiting report.
void report_crashes(shell::AppHandle app);
// Starts report_crashes once on the application's runtime.
void spawn_crash_reports(shell::AppHandle& app);

}  // namespace wendrova::updates
