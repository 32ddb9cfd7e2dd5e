// The crash and hang report: one record for panics, hangs and native faults, its compact JSON
// form, the files crash.json and hang.json that hold a pending report, and the filter every
// free text of a frame passes through.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace wendrova::updates {

inline constexpr const char* kCrashFile = "crash.json";
inline constexpr const char* kCrashTemp = "crash.tmp";
inline constexpr const char* kHangFile = "hang.json";
inline constexpr const char* kHangTemp = "hang.tmp";
inline constexpr std::size_t kMaxReportFrames = 50;
inline constexpr std::uint32_t kMaxReportLine = 10'000'000;
// The version of this program, which panics and hangs report.
inline constexpr const char* kAppVersion = WENDROVA_VERSION;

struct Frame {
  std::optional<std::string> module;
  std::optional<std::string> function;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  bool empty() const { return !module && !function && !file && !line; }
  bool operator==(const Frame&) const = default;
};

struct Report {
  std::string platform;
  std::string process = "app";
  std::string app_version = kAppVersion;  // "appVersion"
  std::string os_version;                 // "osVersion"
  std::string device = "computer";
  std::string type;
  std::optional<std::string> kind;
  std::uint64_t time = 0;
  std::vector<Frame> frames;  // innermost first
  bool operator==(const Report&) const = default;
};

// A report of this program with the fixed fields filled in (platform, process, version,
// osVersion, device); type, kind, time and frames are the caller's.
Report new_report(std::string type);

// Appends the compact JSON form: keys in field order, absent values left out.
void write_report_json(const Report& report, std::string& out);

// Writes crash.json through crash.tmp and a rename. The error is the failing step's.
std::expected<void, std::string> write_crash_report(const std::filesystem::path& dir,
                                                    const Report& report);
// The same steps for any pair of names (the hang watchdog writes hang.json through hang.tmp).
std::expected<void, std::string> write_report_file(const std::filesystem::path& dir,
                                                   const char* temp_name, const char* name,
                                                   const Report& report);

// The report in dir/name with its path. A file that cannot be read gives none and stays; one
// that does not parse as a report is deleted and gives none.
std::optional<std::pair<std::filesystem::path, Report>> load_report(
    const std::filesystem::path& dir, std::string_view name);

// The reader: an object with the record's keys (any order, unknown keys skipped, kind may be
// null) or an array of its nine values in field order.
std::expected<Report, std::string> parse_report(std::string_view text);
// The frames array: objects with optional keys, or arrays of up to four values.
std::expected<std::vector<Frame>, std::string> read_frames(const base::Json& frames);

// White space trimmed, at most 200 characters, a blank as "_", ASCII letters, digits and
// "_$.:<>[]()/,+#@&*'-" kept and "?" for everything else; empty gives none.
std::optional<std::string> sanitize_report_text(std::string_view text);

// A frame of machine code: the module's file name (from its path) and "0x" with the offset into
// it in lower-case hex; with no module, only the function with the bare address.
Frame code_frame(const std::optional<std::string>& module_path, std::uint64_t offset);

// The frames that have something in them, at most kMaxReportFrames.
std::vector<Frame> take_frames(const std::vector<Frame>& frames);

// "unknown": the program does not look the system's version up.
std::string os_version_text();
// Wall-clock seconds since 1970 from the program's clock.
std::uint64_t now_secs();

}  // namespace wendrova::updates
