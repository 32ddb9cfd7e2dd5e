// The review counters in review.json: how many dictations delivered their text, since when,
// and when one last failed. The main window decides from them when to ask for a review.
#pragma once

#include <cstdint>
#include <filesystem>

namespace wendrova::updates {

inline constexpr const char* kReviewFile = "review.json";

struct Counts {
  std::uint64_t first_ok_at = 0;    // "firstOkAt", Unix ms
  std::uint32_t ok = 0;             // "ok", saturates
  std::uint64_t last_error_at = 0;  // "lastErrorAt", Unix ms
  bool last_ok = false;             // "lastOk"
  bool operator==(const Counts&) const = default;
};

// The counters stored in the folder's review.json; anything unreadable gives all zero.
Counts read_counts(const std::filesystem::path& dir);

// Counts one dictation at now (Unix ms) and rewrites review.json whole; a failed write is
// dropped, the dictation does not depend on it.
void count_dictation(const std::filesystem::path& dir, bool success, std::uint64_t now_ms);

}  // namespace wendrova::updates
