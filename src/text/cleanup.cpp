/*
 * Turns the lines of the fixups text into rules and cleans recognised text. parse_fixups splits
 * the text and lets parse_fixup_line judge each line. The rules then serve two ends: apply_fixups
 * uses those with a left side, and vocabulary_hints collects the right sides. strip_nonspeech_tags
 * needs no rules. Tags and corrections are matched on decoded UTF-32, so an index counts
 * characters, not bytes.
 */
#include "text/cleanup.h"

#include <algorithm>
#include <unordered_set>

#include "base/utf8.h"

namespace wendrova::text {
namespace {

constexpr std::string_view kArrow = "=>";
constexpr std::size_t kMaxStarInnerChars = 30;

// The first character of the full lower-case form, so the lowered text keeps one character
// per character of the original and positions stay comparable.
char32_t lower_first(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  std::string one;
  base::append_utf8(one, c);
  const std::u32string lowered = base::decode_utf8(base::to_lower(one));
  return lowered.empty() ? c : lowered.front();
}

// Takes upper-case ASCII letters, blanks and underscores alone, so "[MUSIC]" goes while "[Music]"
// and "[1]" stay.
bool is_bracket_tag(std::u32string_view inner) {
  if (inner.empty()) return false;
  return std::all_of(inner.begin(), inner.end(),
                     [](char32_t c) { return (c >= U'A' && c <= U'Z') || c == U' ' || c == U'_'; });
}

// The whole inside must equal a listed entry: "( Lachen )" is a tag, "(lautes Lachen)" is ordinary
// text.
bool is_paren_tag(std::u32string_view inner) {
  const std::string lowered = base::to_lower(base::trim(base::encode_utf8(std::u32string(inner))));
  return std::find(nonspeech_words.begin(), nonspeech_words.end(), lowered) !=
         nonspeech_words.end();
}

}  // namespace

std::optional<ReplacementRule> parse_fixup_line(std::string_view line) {
  // The first arrow splits the line, so "a => b => c" replaces "a" with "b => c".
  const auto arrow = line.find(kArrow);
  if (arrow != std::string_view::npos) {
    const std::string_view from = base::trim(line.substr(0, arrow));
    // Without a left side there is nothing to search for, so "=> x" gives no rule; an empty right
    // side is kept and means deletion.
    if (from.empty()) return std::nullopt;
    return ReplacementRule{std::string(from),
                           std::string(base::trim(line.substr(arrow + kArrow.size())))};
  }
  const std::string_view word = base::trim(line);
  if (word.empty()) return std::nullopt;
  return ReplacementRule{"", std::string(word)};
}

std::vector<ReplacementRule> parse_fixups(std::string_view fixups) {
  std::vector<ReplacementRule> rules;
  std::size_t start = 0;
  while (true) {
    const auto end = fixups.find('\n', start);
    const std::string_view line =
        fixups.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto rule = parse_fixup_line(line)) rules.push_back(std::move(*rule));
    // Tested after the line is used, so a last line without a line break still counts.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return rules;
}

std::vector<std::string> vocabulary_hints(const std::vector<ReplacementRule>& rules) {
  std::vector<std::string> hints;
  std::unordered_set<std::string> seen;
  for (const auto& rule : rules) {
    const std::string_view word = base::trim(rule.to);
    if (word.empty() || base::char_count(word) > kMaxHintChars) continue;
    // The comparison is exact: "Foo" and "foo" are two hints.
    if (!seen.emplace(word).second) continue;
    hints.emplace_back(word);
  }
  // Cut after filtering, so skipped and repeated words use up none of the places.
  if (hints.size() > kMaxVocabularyHints) hints.resize(kMaxVocabularyHints);
  return hints;
}

std::string strip_nonspeech_tags(std::string_view text) {
  const std::u32string chars = base::decode_utf8(text);
  const std::u32string_view all(chars);
  std::u32string out;
  out.reserve(chars.size());
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    char32_t closer = 0;
    if (c == U'[') closer = U']';
    if (c == U'(') closer = U')';
    if (c == U'*') closer = U'*';
    if (closer != 0) {
      const auto close = all.find(closer, i + 1);
      if (close != std::u32string_view::npos) {
        const std::u32string_view inner = all.substr(i + 1, close - i - 1);
        bool drop = false;
        if (c == U'[') drop = is_bracket_tag(inner);
        if (c == U'(') drop = is_paren_tag(inner);
        if (c == U'*') drop = !inner.empty() && inner.size() <= kMaxStarInnerChars;
        if (drop) {
          i = close + 1;
          continue;
        }
      }
    }
    // An opener that starts no tag is copied alone and the scan goes on right behind it, so a tag
    // inside is still found: "(a [MUSIC])" becomes "(a )".
    out.push_back(c);
    ++i;
  }

  const std::string copied = base::encode_utf8(out);
  std::string joined;
  for (std::string_view word : base::split_whitespace(copied)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return joined;
}

std::string apply_fixups(std::string_view text, const std::vector<ReplacementRule>& rules) {
  std::string current(text);
  for (const auto& rule : rules) {
    const std::u32string pattern = base::decode_utf8(base::to_lower(rule.from));
    if (pattern.empty()) continue;
    const std::u32string chars = base::decode_utf8(current);
    std::u32string lowered(chars.size(), U'\0');
    std::transform(chars.begin(), chars.end(), lowered.begin(), lower_first);
    const std::u32string to = base::decode_utf8(rule.to);

    std::u32string out;
    out.reserve(chars.size());
    const std::size_t m = pattern.size();
    std::size_t i = 0;
    while (i < chars.size()) {
      // lowered has the length of chars, so one index serves both: the match is made in lowered,
      // the copy taken from chars.
      if (i + m <= chars.size() && std::u32string_view(lowered).substr(i, m) == pattern) {
        out.append(to);
        // Skipping the match keeps the inserted text out of this rule's search: "ab => b" turns
        // "aab" into "ab", not "b".
        i += m;
      } else {
        out.push_back(chars[i]);
        ++i;
      }
    }
    // The next rule searches this result, so the order of the rules matters.
    current = base::encode_utf8(out);
  }
  return current;
}

}  // namespace wendrova::text
