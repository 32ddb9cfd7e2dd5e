/*
 * Keeps the review counters in one small JSON file. count_dictation reads the stored values,
 * changes them and writes the whole file again under one mutex, which orders the threads of this
 * process only. Content that cannot be read counts as all zero, so counting starts afresh instead
 * of failing.
 */
#include "updates/review.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>

#include "app/data_dir.h"
#include "base/json.h"

namespace wendrova::updates {
namespace {

// Two dictations can end at the same moment; without this one's count could be lost.
std::mutex g_count_mutex;

// A missing key takes its default, but one value that does not read rejects the whole record, so
// stored and zeroed counters are never mixed.
std::optional<Counts> parse_counts(const std::string& text) {
  auto json = base::parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto first = base::json_or<std::uint64_t>(*json, "firstOkAt", 0);
  auto ok = base::json_or<std::uint32_t>(*json, "ok", 0);
  auto last_error = base::json_or<std::uint64_t>(*json, "lastErrorAt", 0);
  auto last_ok = base::json_or<bool>(*json, "lastOk", false);
  if (!first || !ok || !last_error || !last_ok) return std::nullopt;
  return Counts{*first, *ok, *last_error, *last_ok};
}

}  // namespace

Counts read_counts(const std::filesystem::path& dir) {
  std::ifstream in(dir / kReviewFile, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse_counts(text).value_or(Counts{});
}

void count_dictation(const std::filesystem::path& dir, bool success, std::uint64_t now_ms) {
  std::lock_guard lock(g_count_mutex);
  Counts counts = read_counts(dir);
  if (success) {
    // Zero means no success so far; the time of the first one is set once and then kept.
    if (counts.first_ok_at == 0) counts.first_ok_at = now_ms;
    if (counts.ok != std::numeric_limits<std::uint32_t>::max()) ++counts.ok;
    counts.last_ok = true;
  } else {
    // A failure leaves first_ok_at and ok as they are.
    counts.last_error_at = now_ms;
    counts.last_ok = false;
  }
  base::Json json = base::Json::object();
  json["firstOkAt"] = counts.first_ok_at;
  json["ok"] = counts.ok;
  json["lastErrorAt"] = counts.last_error_at;
  json["lastOk"] = counts.last_ok;
  (void)app::write_atomic(dir / kReviewFile, base::to_pretty_json(json));
}

}  // namespace wendrova::updates
