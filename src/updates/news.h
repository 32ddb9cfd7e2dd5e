// The what's-new banner: once per version the main window names the news of the running
// version, read from the website's news feed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::updates {

// The maker's website; the news, help and legal pages live below it.
inline constexpr const char* kWebsite = "https://wendrova.de";

inline constexpr const char* kSeenVersionFile = "seen-version.txt";

struct FeedEntry {
  std::string title;
  std::optional<std::string> status;
  std::vector<std::pair<std::string, std::string>> platforms;  // in feed order
};

struct Feed {
  std::vector<FeedEntry> entries;
};

struct WhatsNew {
  std::string version;
  std::string title;
  bool operator==(const WhatsNew&) const = default;
};

// The feed, or none when it is not one: a missing title, a wrong type, a key given twice.
std::optional<Feed> read_feed(std::string_view text);
// The entry to tell about: an eligible one whose platform value is the running version, else
// the first eligible one for this platform or all of them.
std::optional<FeedEntry> choose_entry(const Feed& feed, const std::vector<std::string>& keys,
                                      std::string_view version);

// WENDROVA_WEBSITE without its trailing "/", else the maker's website.
std::string website_address();

// The page command: null, or the running version with the title of its news. Never fails;
// seen-version.txt is written after every 2xx reply whose body could be read.
base::Json whats_new(shell::AppHandle& app);

}  // namespace wendrova::updates
