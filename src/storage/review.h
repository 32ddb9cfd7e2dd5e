// The review counters in review.json: how many dictations delivered their text, since when,
// and when one last failed. The main window decides from them when to ask for a review.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

namespace wendrova::storage {

inline constexpr const char* kReviewFile = "review.json";

// The server asks for a review; url is its public review page when it gave a usable one.
struct ReviewOffer {
  std::optional<std::string> url;
  bool operator==(const ReviewOffer&) const = default;
};

// The offer of a /v1/me reply: askReview exactly true; reviewUrl kept when, trimmed, it has 9
// to 300 bytes, begins with "https://" and holds no white space or control character.
std::optional<ReviewOffer> read_review_ask(const base::Json& reply);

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

}  // namespace wendrova::storage
