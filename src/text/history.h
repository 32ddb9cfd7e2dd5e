// The local history of delivered dictations: history.json in the data folder, newest first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace wendrova::text {

inline constexpr std::string_view kHistoryFile = "history.json";
// Beside history.json; writers of every process lock it around read-insert-write.
inline constexpr std::string_view kHistoryLockFile = "history.lock";
inline constexpr std::size_t kMaxHistoryEntries = 200;

struct Entry {
  std::uint64_t at = 0;  // Unix milliseconds
  std::string text;
  std::optional<std::string> original;  // only for a rewritten dictation
  bool operator==(const Entry&) const = default;
};

// {at, text, original} per entry, original only when there is one: the file's form.
base::Json history_to_json(const std::vector<Entry>& entries);

// Newest first, at most the 200 that are kept: a longer file is read only that far. A missing,
// unreadable or malformed file gives an empty list.
std::vector<Entry> read_history(const std::filesystem::path& data_dir);

// Removes history.json and the copy of an unreadable one kept beside it, in turn with the
// writers, so an entry added at that moment cannot bring the old entries back. A file that is
// not there counts as removed; the error is the system's text.
std::expected<void, std::string> clear_history(const std::filesystem::path& data_dir);

// Puts the entry in front, keeps the newest 200 and replaces the file atomically; an entry
// equal in time, text and original to one in the file is not added twice. Writers in
// this process and in others (file mode) take turns, so none loses another's entry. The error
// is the system's text.
std::expected<void, std::string> add_history_entry(const std::filesystem::path& data_dir,
                                                   std::string_view text,
                                                   std::optional<std::string> original,
                                                   std::uint64_t at);

}  // namespace wendrova::text
