// Choosing the data folder and moving it, once, out of the roaming profile into the local
// folder. Survives a crash at any point: files are staged, a report is written (the commit
// point), then the staged files are put in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendrova::storage {

// A roaming file that was copied and whose source could not be deleted yet.
struct Leftover {
  std::string path;            // relative to the roaming folder
  std::uint64_t len = 0;       // size in bytes when recorded
  std::uint64_t modified = 0;  // last-write time, ns since 1970 (0 for earlier times)
  bool operator==(const Leftover&) const = default;
};

inline constexpr std::string_view kMovingLock = "moving.lock";
inline constexpr std::string_view kRoamingInUseLock = "roaming-in-use.lock";
inline constexpr std::string_view kStagingDir = "moving-from-roaming";
inline constexpr std::string_view kMoveReport = "moved-from-roaming.json";

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Everything the resolution reads from outside, so tests can give it explicitly.
struct DataDirEnv {
  std::optional<std::filesystem::path> local;    // the local application-data folder
  std::optional<std::filesystem::path> roaming;  // the roaming application-data folder
  SleepFn sleep;                                 // pauses between retries; empty: real time
};

// The environment of this process (local_app_data(), roaming_app_data(), the runtime clock).
DataDirEnv data_dir_env();

// Decides the data folder and moves the roaming files when due. Never fails: any problem
// falls back to the roaming folder for this process. data_dir() calls this once.
std::filesystem::path resolve_data_dir(const DataDirEnv& env);

// The report in the local data folder: none when it does not exist; an empty list when it
// exists but cannot be read or is damaged (it still counts as committed).
std::optional<std::vector<Leftover>> read_migration_report(const std::filesystem::path& local);
std::expected<void, std::string> write_migration_report(const std::filesystem::path& path,
                                                        const std::vector<Leftover>& leftovers);

// Releases the shared locks on the roaming folders this process fell back to (tests only:
// a process keeps them until it ends).
void release_roaming_locks_for_testing();

}  // namespace wendrova::storage
