// The version whose news the user has seen.
#pragma once

#include <filesystem>
#include <string>

namespace wendrova::updates {

// Writes "seen-version.txt" into the folder; every error is ignored.
void write_seen_version(const std::filesystem::path& dir, const std::string& version);

}  // namespace wendrova::updates
