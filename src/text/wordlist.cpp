/*
 * Answers how frequent a word is, whether it is common, and whether its spelling marks it as a
 * term. Lists are text with a word, a tab and a number on each line. They are held either in a map
 * or in a compact hash table that refers back to the text, and the same templates serve both
 * through the find_in overloads. Calls without a list use the built-in one, indexed at the first
 * such call.
 */
#include "text/wordlist.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/utf8.h"

namespace wendrova::text {
namespace detail {
// Generated at build time from tools/wordlist.
extern const char kBuiltinWordList[];
extern const std::size_t kBuiltinWordListSize;
}  // namespace detail

namespace {

// Words of office German that the speech service writes correctly although they are rare in
// the list's sources.
constexpr std::array<std::string_view, 38> kCommonTable = {
    "feedback",   "call",   "calls",   "mail",      "mails",    "office",     "laptop",  "deadline",
    "deadlines",  "update", "updates", "meeting",   "meetings", "email",      "e-mails", "chat",
    "chats",      "link",   "links",   "team",      "workshop", "termin",     "termine", "okay",
    "homeoffice", "online", "offline", "slide",     "slides",   "teams",      "tool",    "tools",
    "app",        "apps",   "kundin",  "kundinnen", "kollegin", "kolleginnen"};

// Shortest parts of a compound, in code points; words under seven characters are therefore never
// split.
constexpr std::size_t kMinLeftChars = 3;
constexpr std::size_t kMinRightChars = 4;

// Gives 0 for whatever is not a number from 0 to 255: "+12" is 12, but "300" and "-1" are 0.
// Stopping above 255 also keeps value from overflowing. A word with frequency 0 still counts as
// listed.
std::uint8_t parse_frequency(std::string_view text) {
  text = base::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return 0;
  }
  return static_cast<std::uint8_t>(value);
}

std::string capitalised(const std::string& lower) {
  if (lower.empty()) return {};
  const std::string_view first = base::take_chars(lower, 1);
  // The rest is cut by the byte length of the first character, so a two-byte "ü" is replaced
  // whole.
  return base::to_upper(first) + lower.substr(first.size());
}

const CompactWordList& builtin_list() {
  // Initialisation of a local static runs once even when threads arrive together, and without a
  // destructor the list stays usable during program exit.
  static const CompactWordList* list = new CompactWordList(builtin_word_list());  // never freed
  return *list;
}

// Calls each(line's word, its frequency text, the word's offset) for every entry line.
template <class Each>
void for_each_entry(std::string_view text, Each each) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    const std::size_t offset = start;
    // Advanced before the checks below, so a skipped line cannot stall the loop; offset keeps the
    // beginning of the line, which is where the word starts.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') continue;
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    each(line.substr(0, tab), line.substr(tab + 1), offset);
  }
}

std::optional<std::uint8_t> find_in(const WordMap& map, std::string_view word) {
  const auto it = map.find(word);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint8_t> find_in(const CompactWordList& list, std::string_view word) {
  return list.find(word);
}

template <class List>
WordFrequency frequency_in(const List& list, std::string_view word) {
  const std::string lower = base::to_lower(word);
  // "HAUS" is looked up as "HAUS", "haus" and "Haus", and the highest frequency found counts. This
  // finds nouns listed with a capital when they are given in lower case.
  const std::string forms[] = {std::string(word), lower, capitalised(lower)};
  WordFrequency result;
  for (const auto& form : forms) {
    const auto found = find_in(list, form);
    if (!found) continue;
    result.listed = true;
    result.frequency = std::max(result.frequency, *found);
  }
  return result;
}

template <class List>
bool common_in(const List& list, std::string_view word) {
  // The table is compared with the lower-case form, so its entries must be in lower case.
  const std::string lower = base::to_lower(word);
  if (std::find(kCommonTable.begin(), kCommonTable.end(), lower) != kCommonTable.end()) {
    return true;
  }
  if (frequency_in(list, word).frequency >= kCommonFrequency) return true;
  if (has_inner_capital(word)) return false;

  // A compound of listed words (Kundenliste), also with a linking s or n (Rechnungsnummer).
  const std::u32string chars = base::decode_utf8(word);
  const std::size_t n = chars.size();
  // Tries each cut that leaves both parts long enough; being listed suffices, whatever the
  // frequency. "Kundenliste" is common at i = 6 if "Liste" is listed along with "Kunden" or,
  // without the linking n, "Kunde". Cutting code points keeps umlauts whole.
  for (std::size_t i = kMinLeftChars; i + kMinRightChars <= n; ++i) {
    const std::u32string_view all(chars);
    if (!frequency_in(list, base::encode_utf8(all.substr(i))).listed) continue;
    const std::u32string_view left = all.substr(0, i);
    if (frequency_in(list, base::encode_utf8(left)).listed) return true;
    const char32_t last = left.back();
    if ((last == U's' || last == U'n') && left.size() - 1 >= kMinLeftChars &&
        frequency_in(list, base::encode_utf8(left.substr(0, left.size() - 1))).listed) {
      return true;
    }
  }
  return false;
}

bool is_upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)) != 0; }

}  // namespace

WordMap load_word_list(std::string_view text) {
  WordMap map;
  for_each_entry(text, [&](std::string_view word, std::string_view frequency, std::size_t) {
    map.insert_or_assign(word, parse_frequency(frequency));
  });
  return map;
}

CompactWordList::CompactWordList(std::string_view text) : text_(text) {
  // An upper bound for the entries, as comments and repeated words are counted too. 100 lines give
  // 256 slots, because 128 * 3 is below 400. Free slots always remain, which is what ends a probe
  // for an absent word.
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  // At most three quarters full: eight slots share a cache line and the tag spares most text
  // compares, so a lookup still touches one or two lines.
  std::size_t capacity = 16;
  while (capacity * 3 < lines * 4) capacity *= 2;
  slots_.resize(capacity);
  // Works as a remainder only because the capacity is a power of two.
  mask_ = capacity - 1;
  for_each_entry(text, [&](std::string_view word, std::string_view frequency, std::size_t offset) {
    // A slot stores the length in 16 bits and the offset in 32, with kFree reserved for empty
    // slots; words that do not fit are left out.
    if (word.size() > 0xffff || offset >= kFree) return;
    const std::size_t hash = std::hash<std::string_view>{}(word);
    // The low bits of the hash choose the slot and the top byte of the 64-bit value is the tag, so
    // words that collide on a slot usually still differ in the tag.
    const auto tag = static_cast<std::uint8_t>(hash >> 56);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.offset == kFree) {
        slot = Slot{static_cast<std::uint32_t>(offset), static_cast<std::uint16_t>(word.size()),
                    parse_frequency(frequency), tag};
        ++count_;
        break;
      }
      if (slot.tag == tag && text_.substr(slot.offset, slot.length) == word) {
        slot.frequency = parse_frequency(frequency);  // a later line wins
        break;
      }
    }
  });
}

// Must hash and probe exactly as the constructor does. The first free slot proves the word absent,
// since the constructor would have put it there.
std::optional<std::uint8_t> CompactWordList::find(std::string_view word) const {
  const std::size_t hash = std::hash<std::string_view>{}(word);
  const auto tag = static_cast<std::uint8_t>(hash >> 56);
  for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
    const Slot& slot = slots_[at];
    if (slot.offset == kFree) return std::nullopt;
    if (slot.tag == tag && slot.length == word.size() &&
        text_.compare(slot.offset, slot.length, word) == 0) {
      return slot.frequency;
    }
  }
}

std::string_view builtin_word_list() {
  return {detail::kBuiltinWordList, detail::kBuiltinWordListSize};
}

WordFrequency word_frequency(const WordMap& map, std::string_view word) {
  return frequency_in(map, word);
}

bool is_common_word(const WordMap& map, std::string_view word) { return common_in(map, word); }

WordFrequency word_frequency(const CompactWordList& list, std::string_view word) {
  return frequency_in(list, word);
}

bool is_common_word(const CompactWordList& list, std::string_view word) {
  return common_in(list, word);
}

WordFrequency word_frequency(std::string_view word) { return frequency_in(builtin_list(), word); }

bool is_common_word(std::string_view word) { return common_in(builtin_list(), word); }

bool has_inner_capital(std::string_view word) {
  const std::u32string chars = base::decode_utf8(word);
  // The size check also keeps begin() + 1 within bounds for an empty word. "GmbH" and "E-Mail"
  // qualify, "Haus" does not.
  return chars.size() > 1 && std::any_of(chars.begin() + 1, chars.end(), is_upper);
}

bool looks_like_term(std::string_view word) {
  if (has_inner_capital(word)) return true;
  // Digits alone do not make a term: "mp3" is one, "2024" is not.
  if (word.find_first_of("0123456789") == std::string_view::npos) return false;
  const std::u32string chars = base::decode_utf8(word);
  return std::any_of(chars.begin(), chars.end(), base::is_alphabetic);
}

}  // namespace wendrova::text
