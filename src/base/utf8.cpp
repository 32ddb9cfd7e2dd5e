/*
 * Decodes, checks, maps, trims, splits and converts UTF-8 text. Reading goes through one decoder
 * that takes a single character and moves an index; most functions reach it through a loop that
 * hands each character and its byte offsets to a callback, so they agree on where ill-formed bytes
 * begin and end. Writing goes through append_utf8, which replaces values that are no scalar value.
 * Case mapping first repairs the text, then gives it to ICU piece by piece with one shared
 * root-locale map.
 */
#include "base/utf8.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

namespace wendrova::base {
namespace {

// When ok is false, c is U+FFFD; the flag tells damage apart from a U+FFFD that really stands in
// the text.
struct Decoded {
  char32_t c;
  bool ok;
};

bool is_trail(unsigned char b) { return (b & 0xC0) == 0x80; }

// Reads one character at i and advances i. On an ill-formed sequence it consumes the lead byte
// and the trail bytes that were still acceptable (the maximal subpart), like a lossy decoder.
Decoded decode_one(std::string_view s, std::size_t& i) {
  // The caller must make sure that i is below s.size(), since the lead byte is read without a
  // check.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i++);
  if (lead < 0x80) return {lead, true};

  int trails = 0;
  char32_t c = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first trail byte
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the last branch
  // along with stray trail bytes and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trails = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trails = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trails = 3;
    c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacementChar, false};
  }

  for (int t = 0; t < trails; ++t) {
    if (i >= s.size()) return {kReplacementChar, false};
    const unsigned char b = byte(i);
    const bool fits = t == 0 ? (b >= lo && b <= hi) : is_trail(b);
    // i still points at the byte that did not fit, so it is read again as the next lead: E2 82 41
    // gives one U+FFFD and then "A".
    if (!fits) return {kReplacementChar, false};
    // Each trail byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  return {c, true};
}

// Calls fn with the decoded character, the offset of its first byte and the offset just past it.
// The loop ends because decode_one consumes at least one byte, even on ill-formed input.
template <class Fn>
void for_each_char(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const Decoded d = decode_one(s, i);
    fn(d, start, i);
  }
}

// Well-formed UTF-8 for ICU, which would otherwise pass ill-formed bytes through unchanged.
std::string well_formed(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  return encode_utf8(decode_utf8(s));
}

// The map is opened once, on first use, and owned by the static, so callers must not close it. The
// result is null if ICU could not open it.
const UCaseMap* root_case_map() {
  struct Closer {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  static const std::unique_ptr<UCaseMap, Closer> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    // "" is ICU's root locale: no Turkish dotless i or other language rules.
    return std::unique_ptr<UCaseMap, Closer>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// ICU takes 32-bit lengths; longer texts are mapped in pieces cut between characters.
constexpr std::size_t kCaseChunk = std::size_t{1} << 28;

// Maps the text with the given ICU function and returns a new string. The result may differ in
// byte length from the input, and ill-formed input comes back with U+FFFD even where no letter
// changes.
std::string map_case(std::string_view text, CaseFn fn) {
  const std::string src = well_formed(text);
  const UCaseMap* map = root_case_map();
  // Without ICU's case data the text stays as it is rather than being lost.
  if (map == nullptr) return src;
  std::string out;
  std::size_t pos = 0;
  while (pos < src.size()) {
    // The cut moves forward past trail bytes so that no character is split between two pieces. As
    // src is well-formed this adds at most three bytes, and the length still fits int32_t.
    std::size_t end = std::min(src.size(), pos + kCaseChunk);
    while (end < src.size() && is_trail(static_cast<unsigned char>(src[end]))) ++end;
    const auto len = static_cast<int32_t>(end - pos);

    // The 16 spare bytes let slight growth succeed in one call. On overflow ICU returns the length
    // it needs, so the second call gets a buffer of exactly that size; the missing terminator is
    // then just a warning, which U_FAILURE does not count.
    std::string piece(static_cast<std::size_t>(len) + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n =
        fn(map, piece.data(), static_cast<int32_t>(piece.size()), src.data() + pos, len, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      piece.assign(static_cast<std::size_t>(n), '\0');
      status = U_ZERO_ERROR;
      n = fn(map, piece.data(), n, src.data() + pos, len, &status);
    }
    // A piece that ICU cannot map is kept unmapped, so no text is lost.
    if (U_FAILURE(status)) {
      out.append(src, pos, end - pos);
    } else {
      out.append(piece.data(), static_cast<std::size_t>(n));
    }
    pos = end;
  }
  return out;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // No character takes less than one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  for_each_char(text, [&](Decoded d, std::size_t, std::size_t) { out.push_back(d.c); });
  return out;
}

// Picks the shortest form for the value, which is what decode_one accepts back. Six bits go into
// each trail byte and the rest into the lead: U+00DF becomes C3 9F, U+20AC becomes E2 82 AC and
// U+1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

// Tests the flag and not the character, so a properly encoded U+FFFD counts as valid.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!decode_one(text, i).ok) return false;
  }
  return true;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; }

bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string to_lower(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }

std::string to_upper(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

// Bytes outside A to Z are compared as they are, so "Ä" and "ä" differ. Texts of different length
// are unequal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// An ill-formed subsequence counts as one character, matching the length of decode_utf8's result.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for_each_char(text, [&](Decoded, std::size_t, std::size_t) { ++n; });
  return n;
}

// Returns a view into text, which must outlive it. If n exceeds the number of characters, the
// whole text comes back.
std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) decode_one(text, i);
  return text.substr(0, i);
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Decoding moves a copy of the index, so the first character that is not white space stays in
    // the result.
    std::size_t next = i;
    if (!is_white_space(decode_one(text, next).c)) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  // Forward scan: reading ill-formed bytes backwards could split them differently.
  std::size_t end = 0;
  // end moves past each character that is not white space, so inner blanks stay: "a b  " ends at
  // 3. Text of white space alone leaves end at 0 and gives an empty view.
  for_each_char(text, [&](Decoded d, std::size_t, std::size_t after) {
    if (!is_white_space(d.c)) end = after;
  });
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open; otherwise this is the offset where the current piece began.
  std::size_t piece_start = std::string_view::npos;
  for_each_char(text, [&](Decoded d, std::size_t start, std::size_t) {
    if (is_white_space(d.c)) {
      if (piece_start != std::string_view::npos) {
        pieces.push_back(text.substr(piece_start, start - piece_start));
        piece_start = std::string_view::npos;
      }
    } else if (piece_start == std::string_view::npos) {
      piece_start = start;
    }
  });
  // Text that does not end in white space leaves its last piece open, so it is closed here.
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for_each_char(text, [&](Decoded d, std::size_t, std::size_t) {
    if (d.c < 0x10000) {
      out.push_back(static_cast<char16_t>(d.c));
    } else {
      // The 20 bits left after the subtraction are split in halves: U+1F600 leaves 0xF600, which
      // gives D83D and DE00.
      const char32_t v = d.c - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  });
  return out;
}

std::string from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Reverses the split in to_utf16; the extra step of i skips the low surrogate already used.
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else {
      // A lone surrogate is turned into U+FFFD by append_utf8.
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace wendrova::base
