// The archive console tool (`--archiv`): one subcommand per process on the tool's own records
// "install-cli" and "archive-cli", the result on standard output, a failure as "archiv: " and
// its text on standard error, exit code 0 or 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/install.h"
#include "storage/archive_state.h"

namespace wendrova::archive {

inline constexpr std::string_view kCliUsage =
    "parlendo --archiv anmelden <mail> | status | einschalten | code | koppeln <code> | "
    "hochladen";
inline constexpr std::string_view kCodePrompt = "Code aus der Mail: ";
// The console file mode's recording folders inside the data folder; `hochladen` only reads them.
inline constexpr std::string_view kCliRecordingsFolder = "recordings-datei";

// What one subcommand works with.
struct ToolContext {
  std::vector<std::string> args;  // after the first "--archiv"
  api::ApiClient client;
  api::InstallStore credentials;  // "install-cli"
  storage::ArchiveStore store;    // "archive-cli"
  std::filesystem::path data_dir;
  std::istream* in = nullptr;      // the line of `anmelden` and of `koppeln -`
  std::ostream* prompt = nullptr;  // standard error
};

// A subcommand's outcome. Both are set only when switching on could not save the record after
// the server took the setup: the recovery key must still reach the user.
struct CliResult {
  std::optional<std::string> output;
  std::optional<std::string> failure;
};

// The second argument, or the empty text.
std::string second_arg(const std::vector<std::string>& args);

// Runs the subcommand named by the first argument.
CliResult archive_cli(ToolContext& context);

// Prints the outcome (each text with a line break) and returns the exit code.
int print_cli_result(const CliResult& result, std::ostream& out, std::ostream& err);

// The whole tool on the process's data folder and standard streams.
int run_archive_cli(const std::vector<std::string>& args);

}  // namespace wendrova::archive
