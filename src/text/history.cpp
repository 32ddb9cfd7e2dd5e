#include "text/history.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/json.h"
#include "platform/platform.h"
#include "storage/data_dir.h"

namespace wendrova::text {
namespace {

constexpr std::uint64_t kHistoryMaxBytes = 64 << 20;
constexpr std::size_t kReadChunk = 64 << 10;
constexpr std::string_view kHistoryUnreadableSuffix = ".unreadable";

std::mutex& history_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<Entry> parse_entry(std::string_view bytes) {
  auto item = base::parse_json_strict(bytes);
  if (!item || !item->is_object()) return std::nullopt;
  auto at = base::json_field<std::uint64_t>(*item, "at");
  auto text = base::json_field<std::string>(*item, "text");
  auto original = base::json_optional<std::string>(*item, "original");
  if (!at || !text || !original) return std::nullopt;
  return Entry{*at, std::move(*text), std::move(*original)};
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Stored { kMissing, kUnreadable, kRead };

// Reads the array's entries from the front, newest first, and stops after `keep` of them:
// only those are ever kept, so a file far above that is neither read whole nor parsed whole.
// The bytes are taken in chunks and every entry is parsed on its own.
Stored read_newest(const std::filesystem::path& path, std::size_t keep, std::vector<Entry>& out) {
  auto file = platform::files().open_read(path);
  if (!file) return file.error().code == ENOENT ? Stored::kMissing : Stored::kUnreadable;
  std::string buffer;
  std::size_t pos = 0;
  std::uint64_t offset = 0;
  bool at_end = false;
  // Makes the byte at pos available; false at the end of the file or of the read budget.
  auto more = [&]() -> bool {
    while (pos >= buffer.size()) {
      if (at_end || offset >= kHistoryMaxBytes) return false;
      auto chunk = (*file)->read_at(offset, kReadChunk);
      if (!chunk || chunk->empty()) {
        at_end = true;
        return false;
      }
      offset += chunk->size();
      buffer += *chunk;
    }
    return true;
  };
  auto skip_space = [&]() {
    while (more() && is_json_space(buffer[pos])) ++pos;
  };
  // The closing bracket ends the file but for white space.
  auto closed = [&]() {
    ++pos;
    skip_space();
    return more() ? Stored::kUnreadable : Stored::kRead;
  };
  skip_space();
  if (!more() || buffer[pos] != '[') return Stored::kUnreadable;
  ++pos;
  skip_space();
  if (more() && buffer[pos] == ']') return closed();
  while (out.size() < keep) {
    // One entry: up to the brace that closes its first one, strings skipped.
    buffer.erase(0, pos);
    pos = 0;
    if (!more() || buffer[0] != '{') return Stored::kUnreadable;
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (;; ++pos) {
      if (!more()) return Stored::kUnreadable;
      const char c = buffer[pos];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
    ++pos;
    auto entry = parse_entry(std::string_view(buffer).substr(0, pos));
    if (!entry) return Stored::kUnreadable;
    out.push_back(std::move(*entry));
    skip_space();
    if (!more()) return Stored::kUnreadable;
    if (buffer[pos] == ']') return closed();
    if (buffer[pos] != ',') return Stored::kUnreadable;
    ++pos;
    skip_space();
  }
  return Stored::kRead;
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
  std::vector<Entry> entries;
  if (read_newest(data_dir / kHistoryFile, kMaxHistoryEntries, entries) != Stored::kRead) return {};
  return entries;
}

std::expected<void, std::string> clear_history(const std::filesystem::path& data_dir) {
  // The writers' turns: an entry being added is either in the file that goes or added after.
  std::lock_guard guard(history_mutex());
  auto file_lock =
      platform::files().lock(data_dir / kHistoryLockFile, platform::LockKind::kExclusive, true);
  auto kept = data_dir / kHistoryFile;
  kept += kHistoryUnreadableSuffix;
  for (const auto& path : {data_dir / kHistoryFile, kept}) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    // Only a file that is not there counts as removed; any other failure to look is one.
    if (status.type() == std::filesystem::file_type::not_found) continue;
    if (ec) return std::unexpected(ec.message());
    if (auto removed = platform::files().remove_file(path); !removed) {
      return std::unexpected(removed.error().text);
    }
  }
  return {};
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

  std::vector<Entry> entries;
  if (read_newest(data_dir / kHistoryFile, kMaxHistoryEntries, entries) == Stored::kUnreadable) {
    entries.clear();
    storage::keep_unreadable(data_dir / kHistoryFile, kHistoryMaxBytes,
                             [](std::string_view) { return false; });
  }
  Entry entry{at, std::string(text), std::move(original)};
  // The same delivery again (the program ended before it recorded the recording as done and
  // sent it anew): the entry is there already.
  if (std::ranges::find(entries, entry) != entries.end()) return {};
  entries.insert(entries.begin(), std::move(entry));
  if (entries.size() > kMaxHistoryEntries) entries.resize(kMaxHistoryEntries);
  return storage::write_atomic(data_dir / kHistoryFile, history_json(entries));
}

}  // namespace wendrova::text
