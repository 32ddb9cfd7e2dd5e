// Own-word suggestions: names and terms the user dictated in several dictations and that are
// neither own words nor declined yet, found in the local history only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/settings.h"
#include "text/history.h"

namespace wendrova::text {

inline constexpr std::size_t kMaxSuggestions = 8;

// At most eight words as written, most frequent first (by the number of entries they occur
// in, at least two), ties in byte order.
std::vector<std::string> suggest_words(const std::vector<Entry>& history, std::string_view fixups,
                                       const std::vector<std::string>& ignored_words);

// The page command: the caller passes a copy of the live settings, taken under Core's lock.
std::vector<std::string> word_suggestions(const std::filesystem::path& data_dir,
                                          const storage::Settings& settings);

}  // namespace wendrova::text
