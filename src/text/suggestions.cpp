/*
 * Picks words from the history that look like names or terms and occur in at least two entries.
 * Each text is cut into words that remember whether they began a sentence; filters drop the
 * unsuitable, known, declined and common ones, and the rest are counted under their lower-case
 * form, then sorted and capped. Everything is computed anew on each call.
 */
#include "text/suggestions.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "text/cleanup.h"
#include "text/wordlist.h"

namespace wendrova::text {
namespace {

// Both limits count code points, not bytes, and include the ends.
constexpr std::size_t kMinChars = 3;
constexpr std::size_t kMaxChars = 40;
constexpr std::uint64_t kMinEntries = 2;

struct Noted {
  std::string word;
  bool sentence_start;
};

struct Counted {
  std::string written;
  std::uint64_t entries = 0;
};

bool is_letter_or_digit(char32_t c) { return base::is_alphabetic(c) || base::is_numeric(c); }

std::string strip_to_word(std::string_view token) {
  std::u32string chars = base::decode_utf8(token);
  const auto first = std::find_if(chars.begin(), chars.end(), is_letter_or_digit);
  const auto last = std::find_if(chars.rbegin(), chars.rend(), is_letter_or_digit).base();
  // A token without a letter or digit leaves first at the end and last at the beginning; returning
  // here also keeps &*first from dereferencing the end.
  if (first >= last) return {};
  return base::encode_utf8(std::u32string_view(&*first, static_cast<std::size_t>(last - first)));
}

// A sentence ends at ".", "!", "?" or ":", and at a full stop or question mark before a closing
// straight quote.
bool ends_sentence(std::string_view token) {
  if (token.empty()) return false;
  const char last = token.back();
  if (last == '.' || last == '!' || last == '?' || last == ':') return true;
  return token.ends_with(".\"") || token.ends_with("?\"");
}

std::vector<Noted> note_words(std::string_view text) {
  std::vector<Noted> noted;
  bool sentence_start = true;
  for (std::string_view token : base::split_whitespace(text)) {
    std::string word = strip_to_word(token);
    if (!word.empty()) noted.push_back({std::move(word), sentence_start});
    // Taken from the raw token, since strip_to_word has removed the closing marks from the word.
    sentence_start = ends_sentence(token);
  }
  return noted;
}

bool may_count(const Noted& noted) {
  const std::u32string chars = base::decode_utf8(noted.word);
  if (chars.size() < kMinChars || chars.size() > kMaxChars) return false;
  if (!base::is_alphabetic(chars.front())) return false;
  // A word with "=>" would turn into a correction once the page saves it as an own word.
  if (noted.word.find("=>") != std::string::npos) return false;
  // A term such as "mp3" counts anywhere. Other words need a capital inside a sentence, because at
  // its start the capital says nothing about the word.
  if (looks_like_term(noted.word)) return true;
  return u_isUUppercase(static_cast<UChar32>(chars.front())) && !noted.sentence_start;
}

}  // namespace

std::vector<std::string> suggest_words(const std::vector<Entry>& history, std::string_view fixups,
                                       const std::vector<std::string>& ignored_words) {
  std::unordered_set<std::string> excluded;
  for (const auto& word : vocabulary_hints(parse_fixups(fixups))) {
    excluded.insert(base::to_lower(base::trim(word)));
  }
  for (const auto& word : ignored_words) excluded.insert(base::to_lower(base::trim(word)));

  std::unordered_map<std::string, Counted> counts;
  for (const auto& entry : history) {
    std::unordered_set<std::string> in_entry;
    for (const auto& noted : note_words(entry.text)) {
      if (!may_count(noted)) continue;
      std::string lower = base::to_lower(noted.word);
      // Skipping words already met in this entry makes the count one of entries, not of
      // occurrences: a name dictated five times in one text still counts once.
      if (excluded.contains(lower) || in_entry.contains(lower)) continue;
      if (is_common_word(noted.word)) continue;
      auto& counted = counts[lower];
      // A new map element starts at zero, so the first spelling met is the one suggested; with
      // read_history's order that is the newest.
      if (counted.entries == 0) counted.written = noted.word;
      ++counted.entries;
      in_entry.insert(std::move(lower));
    }
  }

  std::vector<const Counted*> kept;
  // The pointers into the map stay valid because nothing is inserted from here on.
  for (const auto& [lower, counted] : counts) {
    if (counted.entries >= kMinEntries) kept.push_back(&counted);
  }
  std::sort(kept.begin(), kept.end(), [](const Counted* a, const Counted* b) {
    if (a->entries != b->entries) return a->entries > b->entries;
    // Without this the order of ties would follow the hash map's unspecified iteration order.
    return a->written < b->written;
  });
  std::vector<std::string> words;
  for (const Counted* counted : kept) {
    if (words.size() == kMaxSuggestions) break;
    words.push_back(counted->written);
  }
  return words;
}

std::vector<std::string> word_suggestions(const std::filesystem::path& data_dir,
                                          const storage::Settings& settings) {
  return suggest_words(read_history(data_dir), settings.fixups, settings.ignored_words);
}

}  // namespace wendrova::text
