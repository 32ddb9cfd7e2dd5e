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

constexpr std::size_t kMinLeftChars = 3;
constexpr std::size_t kMinRightChars = 4;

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
  return base::to_upper(first) + lower.substr(first.size());
}

const WordMap& builtin_map() {
  static const WordMap map = load_word_list(builtin_word_list());
  return map;
}

bool is_upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)) != 0; }

}  // namespace

WordMap load_word_list(std::string_view text) {
  WordMap map;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') continue;
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    map.insert_or_assign(line.substr(0, tab), parse_frequency(line.substr(tab + 1)));
  }
  return map;
}

std::string_view builtin_word_list() {
  return {detail::kBuiltinWordList, detail::kBuiltinWordListSize};
}

WordFrequency word_frequency(const WordMap& map, std::string_view word) {
  const std::string lower = base::to_lower(word);
  const std::string forms[] = {std::string(word), lower, capitalised(lower)};
  WordFrequency result;
  for (const auto& form : forms) {
    const auto it = map.find(form);
    if (it == map.end()) continue;
    result.listed = true;
    result.frequency = std::max(result.frequency, it->second);
  }
  return result;
}

bool is_common_word(const WordMap& map, std::string_view word) {
  const std::string lower = base::to_lower(word);
  if (std::find(kCommonTable.begin(), kCommonTable.end(), lower) != kCommonTable.end()) {
    return true;
  }
  if (word_frequency(map, word).frequency >= kCommonFrequency) return true;
  if (has_inner_capital(word)) return false;

  // A compound of listed words (Kundenliste), also with a linking s or n (Rechnungsnummer).
  const std::u32string chars = base::decode_utf8(word);
  const std::size_t n = chars.size();
  for (std::size_t i = kMinLeftChars; i + kMinRightChars <= n; ++i) {
    const std::u32string_view all(chars);
    if (!word_frequency(map, base::encode_utf8(all.substr(i))).listed) continue;
    const std::u32string_view left = all.substr(0, i);
    if (word_frequency(map, base::encode_utf8(left)).listed) return true;
    const char32_t last = left.back();
    if ((last == U's' || last == U'n') && left.size() - 1 >= kMinLeftChars &&
        word_frequency(map, base::encode_utf8(left.substr(0, left.size() - 1))).listed) {
      return true;
    }
  }
  return false;
}

WordFrequency word_frequency(std::string_view word) { return word_frequency(builtin_map(), word); }

bool is_common_word(std::string_view word) { return is_common_word(builtin_map(), word); }

bool has_inner_capital(std::string_view word) {
  const std::u32string chars = base::decode_utf8(word);
  return chars.size() > 1 && std::any_of(chars.begin() + 1, chars.end(), is_upper);
}

bool looks_like_term(std::string_view word) {
  if (has_inner_capital(word)) return true;
  if (word.find_first_of("0123456789") == std::string_view::npos) return false;
  const std::u32string chars = base::decode_utf8(word);
  return std::any_of(chars.begin(), chars.end(), base::is_alphabetic);
}

}  // namespace wendrova::text
