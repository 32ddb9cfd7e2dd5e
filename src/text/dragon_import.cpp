/*
 * Reads an exported word list and sorts its entries into new, common, already owned and left out.
 * import_dragon_words asks for the file, reads it with a size limit and derives the own words and
 * the free places from the fixups text. parse_dragon_words then decodes the bytes, takes raw
 * candidates from XML or from lines, passes them through clean_word and counts the distinct ones.
 * Failures travel back as German text in the error of std::expected, while a cancelled dialog is a
 * success without a value.
 */
#include "text/dragon_import.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <unordered_set>

#include "base/path_text.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "text/cleanup.h"
#include "text/wordlist.h"

namespace wendrova::text {
namespace {

constexpr std::size_t kEncodingSample = 400;
// Counted in UTF-8 bytes between "&" and ";". The highest code point fits, as "#x10FFFF" takes 8.
constexpr std::size_t kMaxEntityBodyBytes = 9;
constexpr std::size_t kMinEntryChars = 2;
// Equal to kMaxHintChars; vocabulary_hints would pass over a longer word.
constexpr std::size_t kMaxEntryChars = 40;

constexpr std::string_view kDialogTitle = "Wortliste aus Dragon wählen";
constexpr std::string_view kFilterName = "Dragon-Wortliste";
constexpr std::string_view kMainWindow = "main";

constexpr std::string_view kCannotOpen = "Die Datei lässt sich nicht öffnen.";
constexpr std::string_view kTooLarge = "Die Datei ist zu groß für eine Wortliste.";
constexpr std::string_view kNoWords = "In der Datei stehen keine Wörter, die Wendrova lesen kann.";
constexpr std::string_view kWholeVocabulary =
    "Das ist der ganze Dragon-Wortschatz. Bitte in Dragon nur die eigenen Wörter exportieren.";

// Windows-1252 for 0x80 to 0x9F; its five unassigned bytes read as U+FFFD.
constexpr std::array<char32_t, 32> kCp1252High = {
    U'\u20AC', U'\uFFFD', U'\u201A', U'\u0192', U'\u201E', U'\u2026', U'\u2020', U'\u2021',
    U'\u02C6', U'\u2030', U'\u0160', U'\u2039', U'\u0152', U'\uFFFD', U'\u017D', U'\uFFFD',
    U'\uFFFD', U'\u2018', U'\u2019', U'\u201C', U'\u201D', U'\u2022', U'\u2013', U'\u2014',
    U'\u02DC', U'\u2122', U'\u0161', U'\u203A', U'\u0153', U'\uFFFD', U'\u017E', U'\u0178'};

// Where char is signed, a raw 0xFF byte would compare as -1 and the byte-order marks would not
// match.
unsigned char byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

bool is_white(char32_t c) { return base::is_white_space(c); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::u32string_view trim32(std::u32string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes the text would take in UTF-8, without encoding it: "aä" gives 1 + 2 = 3.
std::size_t utf8_length(std::u32string_view s) {
  std::size_t n = 0;
  for (char32_t c : s) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

std::u32string_view after_leading_white(std::u32string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  return s;
}

// Gives one raw candidate per line, blank ones included; clean_word sorts those out later.
std::vector<std::u32string> line_entries(std::u32string_view text) {
  std::vector<std::u32string> raw;
  std::size_t start = 0;
  // With "<=" the text after the last line break is also read; at the end of the text, start
  // becomes size + 1 and the loop stops.
  while (start <= text.size()) {
    auto end = text.find(U'\n', start);
    if (end == std::u32string_view::npos) end = text.size();
    std::u32string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == U'\r') line.remove_suffix(1);
    // Keeps what stands before the first backslash or tab. Without either, find_first_of gives
    // npos and the whole line stays.
    line = line.substr(0, line.find_first_of(U"\\\t"));
    const auto lead = after_leading_white(line);
    // Lines whose first visible character is "#" or "@" are not taken as words.
    if (!lead.empty() && (lead.front() == U'#' || lead.front() == U'@')) continue;
    raw.emplace_back(line);
  }
  return raw;
}

// Walks the name="value" pairs of one tag from pos, the end of the element name. In `entry id="1"
// word="Foo"` the first round passes over id and the second adds Foo.
void scan_attributes(std::u32string_view tag, std::size_t pos, std::vector<std::u32string>& raw) {
  while (true) {
    const auto eq = tag.find(U'=', pos);
    if (eq == std::u32string_view::npos) return;
    // The name is the last word before "=", and blanks around the sign are allowed.
    std::u32string_view before = tag.substr(pos, eq - pos);
    while (!before.empty() && is_white(before.back())) before.remove_suffix(1);
    std::size_t word_start = before.size();
    while (word_start > 0 && !is_white(before[word_start - 1])) --word_start;
    const std::u32string_view name = before.substr(word_start);

    std::size_t value_start = eq + 1;
    while (value_start < tag.size() && is_white(tag[value_start])) ++value_start;
    if (value_start >= tag.size()) return;
    const char32_t quote = tag[value_start];
    // A value without quotes has no clear end, so the scan of this tag stops; words found before
    // it stay in raw.
    if (quote != U'"' && quote != U'\'') return;
    const auto close = tag.find(quote, value_start + 1);
    if (close == std::u32string_view::npos) return;
    if (is_word_name(name)) {
      raw.push_back(decode_entities(tag.substr(value_start + 1, close - value_start - 1)));
    }
    // Going on behind the closing quote keeps an "=" inside a value from being read as another
    // attribute.
    pos = close + 1;
  }
}

// A scan for tags, not an XML parser: it takes the words from word-like elements without
// nested markup and from word-like attributes.
std::vector<std::u32string> xml_entries(std::u32string_view text) {
  std::vector<std::u32string> raw;
  std::size_t pos = 0;
  while (true) {
    const auto lt = text.find(U'<', pos);
    if (lt == std::u32string_view::npos) break;
    if (lt + 1 < text.size() &&
        (text[lt + 1] == U'/' || text[lt + 1] == U'?' || text[lt + 1] == U'!')) {
      pos = lt + 1;
      continue;
    }
    const auto gt = text.find(U'>', lt + 1);
    if (gt == std::u32string_view::npos) break;
    const std::u32string_view tag = text.substr(lt + 1, gt - lt - 1);
    // Stopping at "/" lets "<word/>" give the name "word".
    std::size_t name_end = 0;
    while (name_end < tag.size() && !is_white(tag[name_end]) && tag[name_end] != U'/') ++name_end;
    const std::u32string_view name = tag.substr(0, name_end);
    // Comes before the test for a self-closing tag, because such a tag can still carry a word in
    // an attribute.
    scan_attributes(tag, name_end, raw);
    // The next search starts inside the element, so child elements are visited as tags of their
    // own.
    pos = gt + 1;
    if (!tag.empty() && tag.back() == U'/') continue;
    if (!is_word_name(name)) continue;
    const auto next = text.find(U'<', gt + 1);
    if (next == std::u32string_view::npos) continue;
    // The name is used as written, with prefix and case. In "<word><b>x</b></word>" the next "<"
    // opens b, so the outer element gives nothing.
    const std::u32string closing = U"</" + std::u32string(name);
    if (text.substr(next).starts_with(closing)) {
      raw.push_back(decode_entities(text.substr(gt + 1, next - gt - 1)));
    }
  }
  return raw;
}

// Takes the text between "&" and ";", decimal or with x in hexadecimal: "#x41" gives 4 * 16 + 1 =
// 65, the letter A. An optional "+" before the digits is accepted.
std::optional<char32_t> numeric_reference(std::u32string_view body) {
  if (body.empty() || body.front() != U'#') return std::nullopt;
  body.remove_prefix(1);
  unsigned base = 10;
  if (!body.empty() && (body.front() == U'x' || body.front() == U'X')) {
    base = 16;
    body.remove_prefix(1);
  }
  if (!body.empty() && body.front() == U'+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char32_t c : body) {
    unsigned digit = 0;
    if (c >= U'0' && c <= U'9') {
      digit = static_cast<unsigned>(c - U'0');
    } else if (base == 16 && c >= U'a' && c <= U'f') {
      digit = static_cast<unsigned>(c - U'a' + 10);
    } else if (base == 16 && c >= U'A' && c <= U'F') {
      digit = static_cast<unsigned>(c - U'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    // Checked after each digit, so value cannot overflow however many digits follow.
    if (value > 0x10FFFF) return std::nullopt;
  }
  // Surrogates are no characters of their own and have no valid UTF-8 form.
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return static_cast<char32_t>(value);
}

// The five names XML predefines, matched with case. Others, such as "auml", give none and stay in
// the text as written.
std::optional<char32_t> named_reference(std::u32string_view body) {
  if (body == U"amp") return U'&';
  if (body == U"lt") return U'<';
  if (body == U"gt") return U'>';
  if (body == U"quot") return U'"';
  if (body == U"apos") return U'\'';
  return std::nullopt;
}

std::optional<std::string> read_word_file(const std::filesystem::path& path, bool& too_large) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than allowed: if the buffer fills up, the file is over the limit, and no more of
  // it has to be read. A file of exactly kMaxWordFileBytes still passes.
  std::string bytes(kMaxWordFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  // A folder opens but reads nothing, with the fail bit but not the end-of-file bit set.
  if (!in.eof() && in.gcount() < static_cast<std::streamsize>(bytes.size())) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // Set only when bytes are returned, so the caller must test the result first.
  too_large = bytes.size() > kMaxWordFileBytes;
  return bytes;
}

}  // namespace

base::Json dragon_import_to_json(const DragonImport& result) {
  base::Json obj = base::Json::object();
  obj["words"] = result.words;
  obj["found"] = result.found;
  obj["known"] = result.known;
  obj["already"] = result.already;
  obj["left_out"] = result.left_out;
  return obj;
}

std::size_t count_zero_bytes(std::string_view bytes, int parity) {
  std::size_t zeros = 0;
  // parity is the first offset looked at and must be 0 or 1.
  for (std::size_t i = static_cast<std::size_t>(parity); i < bytes.size(); i += 2) {
    if (bytes[i] == '\0') ++zeros;
  }
  return zeros;
}

// Expects the bytes without their byte-order mark. An odd last byte is ignored, as units is
// rounded down.
std::u32string decode_utf16(std::string_view bytes, bool little_endian) {
  std::u32string out;
  out.reserve(bytes.size() / 2);
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t k) -> char32_t {
    const unsigned a = byte_at(bytes, 2 * k), b = byte_at(bytes, 2 * k + 1);
    return little_endian ? (b << 8) | a : (a << 8) | b;
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = unit(k);
    // The test of k + 1 keeps a high surrogate at the very end from reading past the bytes.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate without its partner becomes one replacement character; the unit after it is then
    // read normally.
    out.push_back(u >= 0xD800 && u <= 0xDFFF ? base::kReplacementChar : u);
  }
  return out;
}

std::u32string decode_cp1252(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char b = byte_at(bytes, i);
    // Outside 0x80 to 0x9F the byte is the code point itself: 0xE4 is U+00E4.
    out.push_back(b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : char32_t{b});
  }
  return out;
}

// The order goes from sure signs to fallbacks: byte-order marks, zero bytes, valid UTF-8, and last
// Windows-1252, which gives a character for any byte.
std::u32string decode_word_file(std::string_view bytes) {
  const std::size_t size = bytes.size();
  if (size >= 2 && byte_at(bytes, 0) == 0xFF && byte_at(bytes, 1) == 0xFE) {
    return decode_utf16(bytes.substr(2), true);
  }
  if (size >= 2 && byte_at(bytes, 0) == 0xFE && byte_at(bytes, 1) == 0xFF) {
    return decode_utf16(bytes.substr(2), false);
  }
  if (size != 2) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return base::decode_utf8(bytes.substr(3));
    if (size >= 4) {
      const std::size_t sampled = std::min(size, kEncodingSample);
      const std::string_view sample = bytes.substr(0, sampled - sampled % 2);
      const std::size_t units = sampled / 2;
      // Latin letters in UTF-16 have a zero high byte, at odd offsets when little-endian. "Test"
      // has 4 zeros there in 4 units, and 2 * 4 > 4. This must precede the UTF-8 test, since zero
      // bytes are valid UTF-8 too.
      if (2 * count_zero_bytes(sample, 1) > units) return decode_utf16(bytes, true);
      if (2 * count_zero_bytes(sample, 0) > units) return decode_utf16(bytes, false);
    }
  }
  if (base::is_valid_utf8(bytes)) return base::decode_utf8(bytes);
  return decode_cp1252(bytes);
}

// Compares the part behind the last colon, with ASCII letters lowered: "d:Word" matches, "words"
// does not.
bool is_word_name(std::u32string_view name) {
  const auto colon = name.rfind(U':');
  if (colon != std::u32string_view::npos) name.remove_prefix(colon + 1);
  std::u32string lower(name);
  for (char32_t& c : lower) {
    if (c >= U'A' && c <= U'Z') c += 32;
  }
  static constexpr std::array<std::u32string_view, 7> kNames = {
      U"word", U"term", U"phrase", U"written", U"customword", U"writtenform", U"written_form"};
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

// One pass from left to right; decoded characters are not looked at again, so "&amp;lt;" becomes
// "&lt;" and not "<".
std::u32string decode_entities(std::u32string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto amp = text.find(U'&', i);
    if (amp == std::u32string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const auto semi = text.find(U';', amp + 1);
    if (semi != std::u32string_view::npos) {
      const std::u32string_view body = text.substr(amp + 1, semi - amp - 1);
      if (utf8_length(body) <= kMaxEntityBodyBytes) {
        auto decoded = named_reference(body);
        if (!decoded) decoded = numeric_reference(body);
        if (decoded) {
          out.push_back(*decoded);
          i = semi + 1;
          continue;
        }
      }
    }
    // Only the "&" is copied before the search resumes. In "AT&T &amp; Co" the first try sees "T
    // &amp" and fails, and the second still decodes "&amp;".
    out.push_back(U'&');
    i = amp + 1;
  }
  return out;
}

std::optional<std::string> clean_word(std::u32string_view raw) {
  std::u32string collapsed;
  bool in_white = false;
  for (char32_t c : trim32(raw)) {
    if (is_white(c)) {
      in_white = true;
      continue;
    }
    // The blank is written once the next visible character arrives, so a run of white space gives
    // a single one.
    if (in_white) collapsed.push_back(U' ');
    in_white = false;
    collapsed.push_back(c);
  }
  std::u32string_view word = collapsed;
  const auto is_quote = [](char32_t c) { return c == U'"' || c == U'\''; };
  while (!word.empty() && is_quote(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_quote(word.back())) word.remove_suffix(1);
  // Removing the quotes can bare blanks that stood inside them, as in `" Foo "`.
  word = trim32(word);

  // Measured on the finished word, so quotes and surplus blanks do not count towards the limits.
  if (word.size() < kMinEntryChars || word.size() > kMaxEntryChars) return std::nullopt;
  if (!std::any_of(word.begin(), word.end(), base::is_alphanumeric)) return std::nullopt;
  if (std::any_of(word.begin(), word.end(), is_control)) return std::nullopt;
  // Saved as an own-word line, "=>" would make the entry a correction rule.
  if (word.find(U"=>") != std::u32string_view::npos) return std::nullopt;
  return base::encode_utf8(word);
}

// Each distinct entry ends in exactly one group, so found equals the size of words plus known,
// already and left_out.
std::expected<DragonImport, std::string> parse_dragon_words(
    std::string_view bytes, const std::vector<std::string>& own_words, std::size_t room) {
  const std::u32string text = decode_word_file(bytes);
  // The first visible character decides the format; the name of the file plays no part.
  const bool xml = after_leading_white(text).starts_with(U'<');
  const std::vector<std::u32string> raw = xml ? xml_entries(text) : line_entries(text);

  std::vector<std::string> entries;
  std::unordered_set<std::string> seen;
  for (const auto& candidate : raw) {
    auto word = clean_word(candidate);
    if (!word) continue;
    // Duplicates are found regardless of case, and the first spelling in the file is the one kept.
    if (!seen.insert(base::to_lower(*word)).second) continue;
    entries.push_back(std::move(*word));
  }
  if (entries.empty()) return std::unexpected(std::string(kNoWords));
  // Applied to distinct usable entries, so repeated or rejected ones do not push a list over the
  // limit.
  if (entries.size() > kMaxImportEntries) return std::unexpected(std::string(kWholeVocabulary));

  std::unordered_set<std::string> own;
  for (const auto& word : own_words) own.insert(base::to_lower(base::trim(word)));

  DragonImport result;
  result.found = entries.size();
  for (auto& entry : entries) {
    // Asked before the test for common words, so a common word the user already has counts as
    // already, not as known.
    if (own.contains(base::to_lower(entry))) {
      ++result.already;
      continue;
    }
    // A phrase or a hyphenated word is worth teaching even when its parts are common.
    const bool is_new = entry.find_first_of(" -") != std::string::npos || looks_like_term(entry) ||
                        !is_common_word(entry);
    if (!is_new) {
      ++result.known;
    } else if (result.words.size() < room) {
      result.words.push_back(std::move(entry));
    } else {
      ++result.left_out;
    }
  }
  return result;
}

std::expected<std::optional<DragonImport>, std::string> import_dragon_words(
    std::string_view fixups) {
  // Without a main window the dialog is given an empty owner name.
  const std::string owner = platform::windows().exists(std::string(kMainWindow))
                                ? std::string(kMainWindow)
                                : std::string();
  const auto chosen = platform::dialogs().pick_file(
      std::string(kDialogTitle), {{std::string(kFilterName), {"txt", "xml"}}}, owner);
  // A cancelled dialog is no error: the result holds an empty optional.
  if (!chosen) return std::optional<DragonImport>{};
  if (chosen->empty()) return std::unexpected(std::string(kCannotOpen));

  bool too_large = false;
  // The dialog names the file in UTF-8.
  const auto bytes = read_word_file(base::path_from_utf8(*chosen), too_large);
  if (!bytes) return std::unexpected(std::string(kCannotOpen));
  if (too_large) return std::unexpected(std::string(kTooLarge));

  const std::vector<ReplacementRule> rules = parse_fixups(fixups);
  std::vector<std::string> own_words;
  for (const auto& rule : rules) {
    // Right sides of corrections count as own words too; rules that delete have none and are
    // skipped.
    if (!base::trim(rule.to).empty()) own_words.push_back(rule.to);
  }
  // Counts the hints, not the rules, so deletions, duplicates and overlong words take no place: 97
  // hints leave room for 3. The min keeps the unsigned subtraction from wrapping.
  const std::size_t room = kMaxOwnWords - std::min(kMaxOwnWords, vocabulary_hints(rules).size());

  auto result = parse_dragon_words(*bytes, own_words, room);
  if (!result) return std::unexpected(result.error());
  return std::optional<DragonImport>{std::move(*result)};
}

}  // namespace wendrova::text
