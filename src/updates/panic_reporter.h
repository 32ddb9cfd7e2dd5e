// The panic hook of the desktop program: every panic leaves a crash report in crash.json (where
// it was raised and the program's own functions on the stack), then goes on to the hook that was
// in place before.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/panic.h"
#include "updates/report.h"

namespace wendrova::updates {

// What the installed hook owns, fixed when it is installed.
struct PanicReporter {
  std::string os_version;
  std::filesystem::path dir;
  shell::PanicHook previous;
};

// Takes the current hook out of its slot and installs one that reports every panic into dir.
void install_panic_reporter(const std::filesystem::path& dir);

// The hook's body: writes the report (a failure is ignored), then calls the previous hook.
void report_panic(const PanicReporter& reporter, const shell::PanicInfo& info);

// The report of a panic at info's location with the stack text's frames.
Report panic_report(const shell::PanicInfo& info, std::string_view stack_text,
                    std::string os_version, std::uint64_t time);

// The frames of a stack text ("<n>: <symbol>" lines, each optionally followed by a line
// "at <path>:<line>:<column>"), leaving out the standard library, the run time's own entry
// points and the panic machinery, with hashes and closure segments taken off the symbols.
std::vector<Frame> parse_stack_frames(std::string_view text);

}  // namespace wendrova::updates
