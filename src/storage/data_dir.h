// storage: the data folder, records, settings, counters, the archive record. Uses shell and below.
// The data folder every store lives in, and the one routine that writes a store whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wendrova::storage {

inline constexpr std::string_view kAppId = "one.lenticorva.parlendo.desktop";

// The data folder of this process. Resolved once, at the first call (moving the roaming
// folder's files into the local folder when due); concurrent first callers wait for it.
std::filesystem::path data_dir();

// The user's local application-data folder: LOCALAPPDATA when set, else the platform's
// default local folder (none when the platform has none).
std::optional<std::filesystem::path> local_app_data();
// The roaming application-data folder: APPDATA when set; the platform offers no default.
std::optional<std::filesystem::path> roaming_app_data();

// Writes the bytes to a temporary file beside the target (created new, readable by the user
// only, flushed) and moves it over the target, so readers see the old or the new version.
// The error is the system's text ("<message> (os error <code>)").
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes);

// Before a store is written anew: when the file at target exists but cannot be read (too
// large, or `readable` refuses its bytes), it is kept beside it as "<name>.unreadable"
// (replacing an older copy), so the new version does not wipe what the user had, and one line
// on standard error says so, once per file and process.
void keep_unreadable(const std::filesystem::path& target, std::uint64_t max_bytes,
                     const std::function<bool(std::string_view)>& readable);

// At start: makes the folder the user's alone (0700) and removes the temporary files that
// write_atomic left in it when its process was killed (those whose process is gone).
void prepare_data_dir(const std::filesystem::path& dir);

// The temporary name write_atomic uses: the target's extension replaced by
// "tmp<pid>-<counter>" (settings.json -> settings.tmp4242-0, .hidden -> .hidden.tmp4242-0).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::uint32_t pid,
                                       std::uint64_t counter);

}  // namespace wendrova::storage
