/*
 * Takes the server's request for a review out of a reply and keeps the dictation counters in
 * review.json. Counting rewrites the whole file: the stored counters are parsed, changed in memory
 * and written back, with one mutex held across all three steps. Reading takes no lock. The same
 * parser decides what a reader gets and whether an existing file must be moved aside before it is
 * replaced.
 */
#include "storage/review.h"

#include <iterator>
#include <limits>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "storage/data_dir.h"

namespace wendrova::storage {
namespace {

constexpr std::size_t kReviewUrlMinBytes = 9;
constexpr std::size_t kReviewUrlMaxBytes = 300;
constexpr std::uint64_t kReviewMaxBytes = 64 << 10;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::optional<std::string> usable_review_url(const base::Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view trimmed = base::trim(value.get_ref<const std::string&>());
  if (trimmed.size() < kReviewUrlMinBytes || trimmed.size() > kReviewUrlMaxBytes) {
    return std::nullopt;
  }
  if (!trimmed.starts_with("https://")) return std::nullopt;
  // Decoded first, since white space and control characters beyond ASCII take several bytes in
  // UTF-8.
  for (char32_t c : base::decode_utf8(trimmed)) {
    if (base::is_white_space(c) || is_control(c)) return std::nullopt;
  }
  return std::string(trimmed);
}

// Two dictations can end at the same moment; without this one's count could be lost.
std::mutex g_count_mutex;

std::optional<Counts> parse_counts(const std::string& text) {
  auto json = base::parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto first = base::json_or<std::uint64_t>(*json, "firstOkAt", 0);
  auto ok = base::json_or<std::uint32_t>(*json, "ok", 0);
  auto last_error = base::json_or<std::uint64_t>(*json, "lastErrorAt", 0);
  auto last_ok = base::json_or<bool>(*json, "lastOk", false);
  // A field that yields no value discards all four, so a damaged file is not read in part.
  if (!first || !ok || !last_error || !last_ok) return std::nullopt;
  return Counts{*first, *ok, *last_error, *last_ok};
}

}  // namespace

std::optional<ReviewOffer> read_review_ask(const base::Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto ask = reply.find("askReview");
  if (ask == reply.end() || !ask->is_boolean() || !ask->get<bool>()) return std::nullopt;
  ReviewOffer offer;
  if (auto url = reply.find("reviewUrl"); url != reply.end()) offer.url = usable_review_url(*url);
  return offer;
}

Counts read_counts(const std::filesystem::path& dir) {
  auto text = platform::files().read_file(dir / kReviewFile, kReviewMaxBytes);
  if (!text) return {};
  return parse_counts(*text).value_or(Counts{});
}

void count_dictation(const std::filesystem::path& dir, bool success, std::uint64_t now_ms) {
  std::lock_guard lock(g_count_mutex);
  Counts counts = read_counts(dir);
  if (success) {
    // Zero stands for no success yet, so later successes keep the first time.
    if (counts.first_ok_at == 0) counts.first_ok_at = now_ms;
    // At 4294967295 the counter stays put; one more would wrap it to 0.
    if (counts.ok != std::numeric_limits<std::uint32_t>::max()) ++counts.ok;
    counts.last_ok = true;
  } else {
    counts.last_error_at = now_ms;
    counts.last_ok = false;
  }
  base::Json json = base::Json::object();
  json["firstOkAt"] = counts.first_ok_at;
  json["ok"] = counts.ok;
  json["lastErrorAt"] = counts.last_error_at;
  json["lastOk"] = counts.last_ok;
  // Must come before the write, which would otherwise replace a damaged file with no copy kept.
  storage::keep_unreadable(dir / kReviewFile, kReviewMaxBytes, [](std::string_view bytes) {
    return parse_counts(std::string(bytes)).has_value();
  });
  (void)storage::write_atomic(dir / kReviewFile, base::to_pretty_json(json));
}

}  // namespace wendrova::storage
