/*
 * Answers the page with the news title for the running version, taken from a JSON feed on the
 * website. The seen-version file is compared first, so a version already marked costs no request.
 * Otherwise the feed is fetched, read as a whole or not at all, and searched for one entry. The
 * file is written once a body has arrived, whether or not an entry was found, while a failed fetch
 * leaves it alone so that a later call tries again.
 */
#include "updates/news.h"

#include "api/client.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "storage/data_dir.h"
#include "updates/seen_version.h"
#include "updates/updates.h"

namespace wendrova::updates {
namespace {

constexpr long kFeedTimeoutMs = 10'000;
constexpr const char* kFeedPath = "/neuigkeiten.json";
constexpr const char* kAllPlatforms = "alle";
constexpr const char* kReleased = "released";

// A version number; anything longer is not one.
constexpr std::uint64_t kSeenVersionMaxBytes = 4096;

// Trimming keeps a trailing line break from making the version look new. No readable file gives no
// value, which never equals the running version.
std::optional<std::string> read_seen_version(const std::filesystem::path& dir) {
  auto text = platform::files().read_file(dir / kSeenVersionFile, kSeenVersionMaxBytes);
  if (!text) return std::nullopt;
  return std::string(base::trim(*text));
}

std::optional<FeedEntry> read_entry(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto title = base::json_field<std::string>(value, "title");
  // Two layers: the outer value tells whether the field could be read, the inner one is empty for
  // a null status.
  auto status = base::json_optional<std::string>(value, "status");
  if (!title || !status) return std::nullopt;
  FeedEntry entry{*title, *status, {}};
  // Only the status may be null; a null platforms is as unreadable as any other non-object.
  if (auto platforms = value.find("platforms"); platforms != value.end()) {
    if (!platforms->is_object()) return std::nullopt;
    for (const auto& [key, version] : platforms->items()) {
      // A single version that is not a string rejects the entry, and through read_feed the whole
      // feed.
      if (!version.is_string()) return std::nullopt;
      entry.platforms.emplace_back(key, version.get<std::string>());
    }
  }
  return entry;
}

// An entry without a status counts as released; any other text than "released" rules it out.
bool eligible(const FeedEntry& entry) { return !entry.status || *entry.status == kReleased; }

const std::string* platform_value(const FeedEntry& entry, std::string_view key) {
  for (const auto& [name, version] : entry.platforms)
    if (name == key) return &version;
  return nullptr;
}

std::optional<std::string> fetch_feed() {
  auto client = api::HttpClient::create();
  if (!client) return std::nullopt;
  api::HttpRequest request;
  request.url = website_address() + kFeedPath;
  request.timeout_ms = kFeedTimeoutMs;
  request.own_user_agent = false;
  auto response = (*client)->send(request);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  return std::move(response->body);
}

}  // namespace

std::optional<Feed> read_feed(std::string_view text) {
  auto json = base::parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto entries = json->find("entries");
  if (entries == json->end() || !entries->is_array()) return std::nullopt;
  Feed feed;
  for (const auto& value : *entries) {
    auto entry = read_entry(value);
    if (!entry) return std::nullopt;
    feed.entries.push_back(std::move(*entry));
  }
  return feed;
}

std::optional<FeedEntry> choose_entry(const Feed& feed, const std::vector<std::string>& keys,
                                      std::string_view version) {
  // A full pass for the exact version comes first, so a matching entry further down beats a
  // general one above it. For version 2.1, an entry with this platform at "2.1" wins over an
  // earlier one that has only "alle".
  for (const auto& entry : feed.entries) {
    if (!eligible(entry)) continue;
    for (const auto& key : keys) {
      const std::string* value = platform_value(entry, key);
      if (value && *value == version) return entry;
    }
  }
  // This pass looks only at whether a platform key is present; the version beside it does not
  // matter, and feed order decides.
  for (const auto& entry : feed.entries) {
    if (!eligible(entry)) continue;
    if (platform_value(entry, kAllPlatforms)) return entry;
    for (const auto& key : keys)
      if (platform_value(entry, key)) return entry;
  }
  return std::nullopt;
}

std::string website_address() {
  auto value = platform::system().env("WENDROVA_WEBSITE");
  // Empty counts as unset. All trailing slashes go, because kFeedPath brings its own.
  std::string address = value && !value->empty() ? *value : kWebsite;
  while (address.ends_with('/')) address.pop_back();
  return address;
}

base::Json whats_new(shell::AppHandle&) {
  const auto dir = storage::data_dir();
  const std::string version(kRunningVersion);
  if (read_seen_version(dir) == version) return nullptr;
  auto body = fetch_feed();
  if (!body) return nullptr;
  auto text = base::encode_utf8(base::decode_utf8(*body));
  std::optional<FeedEntry> chosen;
  if (auto feed = read_feed(text)) {
    chosen = choose_entry(*feed, {platform::installer().package_kind().target}, version);
  }
  // Comes after the fetch so that being offline does not use up the news, and before the test of
  // chosen so that a version without news is not asked about again.
  write_seen_version(dir, version);
  if (!chosen) return nullptr;
  base::Json reply = base::Json::object();
  reply["version"] = version;
  reply["title"] = chosen->title;
  return reply;
}

}  // namespace wendrova::updates
