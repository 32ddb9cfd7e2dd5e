/*
 * Turns at most one stored native fault per run into a crash report and keeps a time marker of
 * what is handled. The check reads the marker, picks the newest later fault, writes its report,
 * moves the marker and only then deletes the records it covers. The upload follows in the same
 * task, so it finds the report just written. A crash report that already exists takes precedence,
 * and the faults up to that moment then count as handled.
 */
#include "updates/native_crash.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/core.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "storage/data_dir.h"
#include "updates/report_upload.h"

namespace wendrova::updates {

namespace {

constexpr std::size_t kVersionLimit = 32;
constexpr std::uint64_t kSeenMaxBytes = 4096;
constexpr std::size_t kVersionParts = 3;

// The faulting program's version as major.minor.patch; this program's when nothing is left.
std::string fault_version(std::string_view raw) {
  std::string joined;
  std::size_t parts = 0;
  while (parts < kVersionParts) {
    auto dot = raw.find('.');
    if (parts > 0) joined += '.';
    joined += raw.substr(0, dot);
    ++parts;
    if (dot == std::string_view::npos) break;
    raw.remove_prefix(dot + 1);
  }
  std::string version = sanitize_version_text(joined, kVersionLimit);
  return version.empty() ? std::string(kAppVersion) : version;
}

Report fault_report(const platform::NativeFault& fault, const std::string& os_version) {
  Report report = new_report(sanitize_report_text(fault.kind).value_or("SIGNAL"));
  report.app_version = fault_version(fault.version);
  report.os_version = os_version;
  report.time = fault.time;
  std::vector<Frame> frames;
  for (const auto& frame : fault.frames) frames.push_back(code_frame(frame.module, frame.offset));
  // A deep recursion repeats one return point; once per run of neighbours is enough.
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  report.frames = take_frames(frames);
  return report;
}

// A failed write is ignored; a file it leaves empty reads as no marker.
void write_native_crash_seen(const std::filesystem::path& dir, std::uint64_t value) {
  auto file = platform::files().create_truncate(dir / kNativeCrashSeen);
  if (file) (void)(*file)->write_all(std::to_string(value));
}

// Records at or before the marker, or beyond the look-back, are reported or passed over for
// good.
void remove_handled_faults(const std::filesystem::path& dir, std::uint64_t marker,
                           std::uint64_t now) {
  // Asks for every record, not just kFaultsAskedFor, so older ones beyond that number are cleared
  // too.
  for (const auto& fault : platform::read_native_faults(dir, SIZE_MAX)) {
    // Adding to the fault's time avoids an unsigned underflow when now is small. With now at
    // 1,000,000, records before 395,200 go even if the marker is older.
    if (fault.time <= marker || fault.time + kFaultLookBackSecs < now) {
      platform::remove_native_fault(fault);
    }
  }
}

}  // namespace

std::optional<std::uint64_t> read_native_crash_seen(const std::filesystem::path& dir) {
  auto bytes = platform::files().read_file(dir / kNativeCrashSeen, kSeenMaxBytes);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view text = base::trim(*bytes);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap; a number beyond 64 bits counts
    // as no marker.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string sanitize_version_text(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    // The limit counts kept characters only, so dropped ones use up no room: "1.2-b" gives "1.2b".
    if (out.size() == limit) break;
    bool kept =
        c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (kept) out += c;
  }
  return out;
}

std::optional<std::pair<std::uint64_t, Report>> scan_native_crashes(
    const std::vector<platform::NativeFault>& faults, std::uint64_t since,
    const std::string& os_version) {
  const platform::NativeFault* newest = nullptr;
  for (const auto& fault : faults) {
    // A fault at exactly the marker's time is already handled, and one without a kind is never
    // reported.
    if (fault.time <= since || fault.kind.empty()) continue;
    if (newest == nullptr || fault.time >= newest->time) newest = &fault;
  }
  if (newest == nullptr) return std::nullopt;
  return std::pair{newest->time, fault_report(*newest, os_version)};
}

void check_native_crashes(const std::filesystem::path& dir) {
  std::error_code ec;
  // The waiting report is not overwritten. Moving the marker to now also keeps a native fault
  // recorded for the same crash from being reported a second time.
  if (std::filesystem::exists(dir / kCrashFile, ec)) {
    auto now = now_secs();
    write_native_crash_seen(dir, now);
    remove_handled_faults(dir, now, now);
    return;
  }
  auto marker = read_native_crash_seen(dir);
  // Without a marker the search starts seven days back, or at 0 when the clock shows less than
  // that.
  std::uint64_t since = marker ? *marker : [] {
    auto now = now_secs();
    return now > kFaultLookBackSecs ? now - kFaultLookBackSecs : 0;
  }();
  const std::uint64_t now = now_secs();
  // The look-back window ends now; when the marker is not in the past it is one second.
  const std::uint64_t window = now > since ? std::min(now - since, kFaultLookBackSecs) : 1;
  std::vector<platform::NativeFault> recent;
  for (auto& fault : platform::read_native_faults(dir, kFaultsAskedFor)) {
    // With since at 900 and now at 1000 the window is 100 and keeps times from 900 on;
    // scan_native_crashes then drops 900 itself.
    if (fault.time + window >= now) recent.push_back(std::move(fault));
  }

  std::optional<std::uint64_t> moved_to;
  if (auto candidate = scan_native_crashes(recent, since, os_version_text())) {
    // The report first: a failed write leaves the marker, so the fault is tried again.
    if (write_crash_report(dir, candidate->second)) moved_to = candidate->first;
  } else if (!marker) {
    // Nothing to report and no marker yet: storing the start of the look-back gives later runs a
    // fixed point to compare with.
    moved_to = since;
  }
  if (moved_to) write_native_crash_seen(dir, *moved_to);
  // After a failed report the old marker stays in force, so the newer fault's record survives for
  // the next run; with no marker at all nothing is removed.
  if (auto in_force = moved_to ? moved_to : marker) remove_handled_faults(dir, *in_force, now);
}

void report_crashes(shell::AppHandle app) {
  auto dir = storage::data_dir();
  check_native_crashes(dir);
  upload_reports(app.state<core::Core>(), dir);
}

void spawn_crash_reports(shell::AppHandle& app) {
  // The task gets its own copy of the handle, since it can outlive the caller's reference.
  shell::AppHandle handle = app;
  (void)app.runtime().spawn("report_crashes", [handle] { report_crashes(handle); });
}

}  // namespace wendrova::updates
