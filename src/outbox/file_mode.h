// The console file mode (--datei): one audio file becomes a recording in "recordings-datei",
// is sent like any stored recording, and its text goes to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/install.h"

namespace wendrova::outbox {

inline constexpr std::string_view kFileModeFolder = "recordings-datei";
inline constexpr std::size_t kMaxMaterialChars = 20'000;

// Where a run works: the data folder, the command line's own installation record, its client
// and whether the computer counts as being in Switzerland or Liechtenstein.
struct FileModeSetup {
  std::filesystem::path data_dir;
  api::InstallStore store;
  api::ApiClient client;
  bool swiss_region = false;
};

// The process's run: data_dir(), install-cli, a fresh client, standard output and error.
int run_file_mode(std::string_view file, bool meeting, bool paste);
// The same with everything given; returns the exit code (0 sent, 1 silent or failed to send,
// 2 file unusable or recording not stored).
int run_file_mode(const FileModeSetup& setup, std::string_view file, bool meeting, bool paste,
                  std::ostream& out, std::ostream& err);

// Trimmed, none when empty, else at most its first 20,000 characters.
std::optional<std::string> prepare_material(std::string_view text);

// Too short (under half a second) or too few voiced 100-ms windows (under 0.3 s in all).
bool too_short_or_silent(std::span<const float> samples);

}  // namespace wendrova::outbox
