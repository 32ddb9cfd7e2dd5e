// The built-in German word list with a frequency (0-255) per word, and the questions the word
// features ask of it: how frequent is a word, is it common, does it look like a name or term.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wendrova::text {

// Keys point into the list's text, which outlives the map.
using WordMap = std::unordered_map<std::string_view, std::uint8_t>;

struct WordFrequency {
  bool listed = false;
  std::uint8_t frequency = 0;  // the highest among the forms found
  bool operator==(const WordFrequency&) const = default;
};

inline constexpr std::uint8_t kCommonFrequency = 60;

// Lines "word TAB frequency"; "#" lines and lines without a TAB are skipped, an unreadable
// frequency counts as 0, a later line for the same word wins.
WordMap load_word_list(std::string_view text);

// The same list in a few bytes per word: an open-addressed table of the words' places in the
// text, which must outlive it. The built-in list stays so for the life of the process.
class CompactWordList {
 public:
  explicit CompactWordList(std::string_view text);
  std::optional<std::uint8_t> find(std::string_view word) const;
  std::size_t size() const { return count_; }
  // The bytes the table holds beside the text.
  std::size_t table_bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  static constexpr std::uint32_t kFree = 0xffffffff;
  struct Slot {
    std::uint32_t offset = kFree;  // where the word starts in the text
    std::uint16_t length = 0;
    std::uint8_t frequency = 0;
    std::uint8_t tag = 0;  // more bits of the hash, so most misses compare no text
  };
  std::string_view text_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};
// The list built into the program.
std::string_view builtin_word_list();

// Looks the word up as written, in lower case and capitalised. The built-in list is loaded by
// the first call of the process.
WordFrequency word_frequency(std::string_view word);
bool is_common_word(std::string_view word);
// The same questions against another list (a small one in tests).
WordFrequency word_frequency(const WordMap& map, std::string_view word);
bool is_common_word(const WordMap& map, std::string_view word);
WordFrequency word_frequency(const CompactWordList& list, std::string_view word);
bool is_common_word(const CompactWordList& list, std::string_view word);

// An upper-case letter after the first character (iPhone, GmbH).
bool has_inner_capital(std::string_view word);
// Inner capitals, or digits together with letters (B2B, MP3), mark a name or term.
bool looks_like_term(std::string_view word);

}  // namespace wendrova::text
