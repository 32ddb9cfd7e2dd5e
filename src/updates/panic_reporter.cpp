/*
 * Turns a panic into a crash report by parsing the text of the current stack. Installing stores
 * the system version, the directory and the previous hook in one shared object that the new hook
 * owns. On a panic the hook takes the stack text, puts the panic's own location before the parsed
 * frames, writes the report and then passes the panic on. The parser goes line by line and ties an
 * "at" line to the symbol line before it, so the order of the lines matters.
 */
#include "updates/panic_reporter.h"

#include <optional>
#include <utility>

#include "base/utf8.h"
#include "platform/faults.h"

namespace wendrova::updates {

namespace {

// Symbols that give no frame, compared with the start of the symbol as the stack text has it.
constexpr std::string_view kSkippedPrefixes[] = {
    // The standard library, also where a type of it qualifies a path.
    "std::", "<std::",
    // Compiler and run-time internals, the unwinder and the allocation functions.
    "__", "_Unwind_", "operator new", "operator delete",
    // Where threads and the process begin.
    "_start", "clone",
    // The panic machinery and the guards that catch a panic.
    "wendrova::shell::panic", "wendrova::shell::report_panic", "wendrova::shell::run_guarded",
    "wendrova::shell::guard_main",
    // Frames without a symbol.
    "<unknown>",
    // This hook itself.
    "wendrova::updates::install_panic_reporter", "wendrova::updates::report_panic"};

constexpr std::size_t kHashDigits = 16;

// A prefix match, so "__" also covers "__libc_start_main". A function of the hook that is renamed
// needs its entry in the list changed too, or it shows up in the reports.
bool skipped(std::string_view symbol) {
  for (auto prefix : kSkippedPrefixes)
    if (symbol.starts_with(prefix)) return true;
  return false;
}

// False for empty text, so neither a line starting with ": " nor a lone "+" passes as a number.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool all_hex(std::string_view text) {
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The part after the last "/" or "\", the whole text when it holds neither.
std::string_view file_name(std::string_view path) {
  // Accepts both separators on every platform and keeps directory names out of the report:
  // "C:\src\a.cpp" gives "a.cpp".
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An unsigned 32-bit decimal with one optional "+", at most kMaxReportLine.
std::optional<std::uint32_t> report_line(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (value > kMaxReportLine) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string_view strip_hash(std::string_view symbol) {
  auto at = symbol.rfind("::h");
  if (at == std::string_view::npos) return symbol;
  // Only "::h" with exactly 16 hex digits to the end is a hash: "a::b::h0123456789abcdef" becomes
  // "a::b", while "a::b::hello" stays whole.
  auto hash = symbol.substr(at + 3);
  if (hash.size() == kHashDigits && all_hex(hash)) return symbol.substr(0, at);
  return symbol;
}

std::string_view strip_closures(std::string_view symbol) {
  // Loops because closures nest: "a::run::{{closure}}::{{closure}}" ends as "a::run".
  for (;;) {
    auto at = symbol.rfind("::");
    if (at == std::string_view::npos) return symbol;
    auto last = symbol.substr(at + 2);
    if (last != "{{closure}}" && !last.starts_with("{closure#")) return symbol;
    symbol = symbol.substr(0, at);
  }
}

Frame symbol_frame(std::string_view symbol) {
  // The hash goes first, as it is the last segment and would hide a closure before it. "a::b::run"
  // then splits into module "a::b" and function "run".
  symbol = strip_closures(strip_hash(symbol));
  Frame frame;
  auto at = symbol.rfind("::");
  if (at == std::string_view::npos) {
    frame.function = sanitize_report_text(symbol);
  } else {
    frame.module = sanitize_report_text(symbol.substr(0, at));
    frame.function = sanitize_report_text(symbol.substr(at + 2));
  }
  return frame;
}

// "at <path>:<line>:<column>", split from the right.
void attach_location(Frame& frame, std::string_view location) {
  std::optional<std::string_view> path, line;
  auto last = location.rfind(':');
  if (last != std::string_view::npos) {
    auto rest = location.substr(0, last);
    auto second = rest.rfind(':');
    if (second == std::string_view::npos) {
      line = rest;
    } else {
      path = rest.substr(0, second);
      line = rest.substr(second + 1);
    }
  }
  frame.file = path ? sanitize_report_text(file_name(*path)) : std::nullopt;
  frame.line = line ? report_line(*line) : std::nullopt;
}

}  // namespace

std::vector<Frame> parse_stack_frames(std::string_view text) {
  std::vector<Frame> frames;
  bool last_gave_frame = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string_view line = base::trim(raw);

    if (line.size() >= 3 && line.starts_with("at ")) {
      // After a skipped symbol the flag is false, so that symbol's location is not pinned on the
      // frame kept before it. The first location wins once a file is set.
      if (!frames.empty() && last_gave_frame && !frames.back().file) {
        attach_location(frames.back(), line.substr(3));
      }
      continue;
    }
    auto colon = line.find(": ");
    // The part before ": " must be a frame number, so "3: main" passes and "note: text" is
    // ignored.
    if (colon == std::string_view::npos || !all_digits(line.substr(0, colon))) continue;
    std::string_view symbol = line.substr(colon + 2);
    if (skipped(symbol)) {
      last_gave_frame = false;
      continue;
    }
    frames.push_back(symbol_frame(symbol));
    last_gave_frame = true;
  }
  return frames;
}

Report panic_report(const shell::PanicInfo& info, std::string_view stack_text,
                    std::string os_version, std::uint64_t time) {
  Report report = new_report("panic");
  report.os_version = std::move(os_version);
  report.time = time;
  // A foreign exception caught by a guard has no location.
  Frame location;
  if (!info.file.empty()) {
    location.file = sanitize_report_text(file_name(info.file));
    // A line number above the limit is left out while the file name stays.
    if (info.line <= kMaxReportLine) location.line = info.line;
  }
  // The location always takes the first place, even when it is empty.
  std::vector<Frame> frames{location};
  for (auto& frame : parse_stack_frames(stack_text)) frames.push_back(std::move(frame));
  report.frames = take_frames(frames);
  return report;
}

void report_panic(const PanicReporter& reporter, const shell::PanicInfo& info) {
  // Has to be taken here, on the panicking thread, while its stack still stands; the hook's own
  // frames are dropped by the skip list.
  std::string stack = platform::current_stack_text();
  (void)write_crash_report(reporter.dir,
                           panic_report(info, stack, reporter.os_version, now_secs()));
  // Called last, so the report is already written if the previous hook ends the process. There may
  // be none.
  if (reporter.previous) reporter.previous(info);
}

void install_panic_reporter(const std::filesystem::path& dir) {
  // The old hook must be taken before the new one is set, or previous would be this hook and call
  // itself without end.
  auto reporter = std::make_shared<const PanicReporter>(
      PanicReporter{os_version_text(), dir, shell::take_panic_hook()});
  shell::set_panic_hook(
      [reporter](const shell::PanicInfo& info) { report_panic(*reporter, info); });
}

}  // namespace wendrova::updates
