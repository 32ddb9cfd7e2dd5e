#include "dictation/history.h"

#include <algorithm>
#include <mutex>

#include "app/data_dir.h"
#include "base/json.h"
#include "platform/platform.h"

namespace wendrova::dictation {
namespace {

constexpr std::uint64_t kHistoryMaxBytes = 64 << 20;

std::mutex& history_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::vector<Entry>> parse_history(std::string_view bytes) {
  auto value = base::parse_json_strict(bytes);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(value->size());
  for (const auto& item : *value) {
    auto at = base::json_field<std::uint64_t>(item, "at");
    auto text = base::json_field<std::string>(item, "text");
    auto original = base::json_optional<std::string>(item, "original");
    if (!at || !text || !original) return std::nullopt;
    entries.push_back({*at, std::move(*text), std::move(*original)});
  }
  return entries;
}

std::string history_json(const std::vector<Entry>& entries) {
  return base::to_pretty_json(history_to_json(entries));
}

}  // namespace

base::Json history_to_json(const std::vector<Entry>& entries) {
  base::Json array = base::Json::array();
  for (const auto& entry : entries) {
    base::Json obj = base::Json::object();
    obj["at"] = entry.at;
    obj["text"] = entry.text;
    if (entry.original) obj["original"] = *entry.original;
    array.push_back(std::move(obj));
  }
  return array;
}

std::vector<Entry> read_history(const std::filesystem::path& data_dir) {
  auto bytes = platform::files().read_file(data_dir / kHistoryFile, kHistoryMaxBytes);
  if (!bytes) return {};
  auto entries = parse_history(*bytes);
  if (!entries) return {};
  return std::move(*entries);
}

std::expected<void, std::string> add_history_entry(const std::filesystem::path& data_dir,
                                                   std::string_view text,
                                                   std::optional<std::string> original,
                                                   std::uint64_t at) {
  // Two writers that both read before either writes would drop one entry: threads of this
  // process take turns on the mutex, other processes on the lock file.
  std::lock_guard guard(history_mutex());
  // Without the lock (a folder that refuses it) the entry is still written, as it would be
  // with a single writer.
  auto file_lock =
      platform::files().lock(data_dir / kHistoryLockFile, platform::LockKind::kExclusive, true);

  std::vector<Entry> entries = read_history(data_dir);
  Entry entry{at, std::string(text), std::move(original)};
  // The same delivery again (the program ended before it recorded the recording as done and
  // sent it anew): the entry is there already.
  if (std::ranges::find(entries, entry) != entries.end()) return {};
  entries.insert(entries.begin(), std::move(entry));
  if (entries.size() > kMaxHistoryEntries) entries.resize(kMaxHistoryEntries);
  app::keep_unreadable(data_dir / kHistoryFile, kHistoryMaxBytes,
                       [](std::string_view bytes) { return parse_history(bytes).has_value(); });
  return app::write_atomic(data_dir / kHistoryFile, history_json(entries));
}

}  // namespace wendrova::dictation
