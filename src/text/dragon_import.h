// Import of a word list exported from the Dragon dictation program (plain text or XML): the
// new names and terms are returned as own words; nothing is saved here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace wendrova::text {

inline constexpr std::uint64_t kMaxWordFileBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxOwnWords = 100;
inline constexpr std::size_t kMaxImportEntries = 5000;

struct DragonImport {
  std::vector<std::string> words;  // new own words in file order, as many as fit
  std::uint64_t found = 0;         // distinct usable entries
  std::uint64_t known = 0;         // common words, left out
  std::uint64_t already = 0;       // own words already
  std::uint64_t left_out = 0;      // new, but over the limit of own words
  bool operator==(const DragonImport&) const = default;
};

// Keys in the order words, found, known, already, left_out.
base::Json dragon_import_to_json(const DragonImport& result);

// The file's text: UTF-16 (by byte-order mark or by its zero bytes), UTF-8, or Windows-1252.
std::u32string decode_word_file(std::string_view bytes);
std::u32string decode_utf16(std::string_view bytes, bool little_endian);
std::u32string decode_cp1252(std::string_view bytes);
// Zero bytes at the even (parity 0) or odd (parity 1) offsets.
std::size_t count_zero_bytes(std::string_view bytes, int parity);

// Element and attribute names that hold a word: "word", "term", "phrase", "written" ...
bool is_word_name(std::u32string_view name);
// &amp; &lt; &gt; &quot; &apos; and numeric references; anything else stays as written.
std::u32string decode_entities(std::u32string_view text);
// One blank between words, no quotes around, 2 to 40 characters with a letter or digit and no
// control character; none otherwise.
std::optional<std::string> clean_word(std::u32string_view raw);

// own_words: the right side of every rule of `fixups`; room: how many own words still fit.
std::expected<DragonImport, std::string> parse_dragon_words(
    std::string_view bytes, const std::vector<std::string>& own_words, std::size_t room);

// The page command: asks for the file, reads it and sorts its entries against `fixups` (the
// caller copies it from the live settings under Core's lock). None when the dialog was
// cancelled; the error is the German text the page shows.
std::expected<std::optional<DragonImport>, std::string> import_dragon_words(
    std::string_view fixups);

}  // namespace wendrova::text
