/*
 * Finds sentences that come close to a stored cue and puts the snippet's text in their place. The
 * text is decoded to code points and cut into pieces of sentence plus following white space; the
 * sentences are compared with the cues in a normalised form, by edit distance, and the pieces are
 * joined again. The rest turns snippets into JSON and back and keeps the team's list in its file.
 * Parsing reports errors as text, while the file functions turn a failure into an empty list or
 * drop it.
 */
#include "text/snippets.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/utf8.h"
#include "platform/platform.h"
#include "storage/data_dir.h"

namespace wendrova::text {
namespace {

// Cue lengths, in normalised characters, from which one more edit is forgiven: 7 allows none, 8 to
// 13 allow one, 14 and more allow two.
constexpr std::size_t kExactBelow = 8;
constexpr std::size_t kTwoFrom = 14;
constexpr std::uint64_t kTeamSnippetsMaxBytes = 16 << 20;

bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'…'; }

struct Piece {
  std::u32string sentence;
  std::u32string separator;
};

struct Split {
  std::u32string leading;
  std::vector<Piece> pieces;
};

// Cuts the text into sentences, each with the white space after it. Joining the parts gives
// the text back exactly.
Split split_sentences(const std::u32string& chars) {
  Split split;
  const std::size_t n = chars.size();
  std::size_t i = 0;
  while (i < n && base::is_white_space(chars[i])) ++i;
  split.leading = chars.substr(0, i);

  std::size_t start = i;
  while (start < n) {
    std::size_t end = start;  // one past the sentence
    bool found = false;
    while (end < n) {
      // The line feed stays out of the sentence and falls to the separator, where expand_snippets
      // looks for it.
      if (chars[end] == U'\n') {
        found = true;
        break;
      }
      // A run of end marks is taken whole and ends the sentence only before white space or the end
      // of the text: "Wait... what" is cut after the third dot, "3.5" stays in one piece.
      if (is_sentence_end(chars[end])) {
        std::size_t run = end;
        while (run < n && is_sentence_end(chars[run])) ++run;
        if (run == n || base::is_white_space(chars[run])) {
          end = run;
          found = true;
          break;
        }
        end = run;
        continue;
      }
      ++end;
    }
    if (!found) end = n;
    std::size_t sep_end = end;
    while (sep_end < n && base::is_white_space(chars[sep_end])) ++sep_end;
    split.pieces.push_back({chars.substr(start, end - start), chars.substr(end, sep_end - end)});
    // The separator took all the white space, so the next sentence starts on a visible character,
    // is not empty, and the loop advances.
    start = sep_end;
  }
  return split;
}

// Levenshtein distance with two rows instead of a full table: prev[j] is the cost of turning the
// first i - 1 characters of a into the first j of b. After the last swap the result is in prev,
// which also holds for an empty a.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitute = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::optional<std::size_t> best_snippet(std::u32string_view sentence,
                                        const std::vector<Snippet>& snippets) {
  const std::u32string s = base::decode_utf8(normalize_for_match(base::encode_utf8(sentence)));
  if (s.empty()) return std::nullopt;
  std::optional<std::size_t> best;
  std::size_t best_distance = 0;
  for (std::size_t k = 0; k < snippets.size(); ++k) {
    const std::u32string q = base::decode_utf8(normalize_for_match(snippets[k].cue));
    const std::size_t n = q.size();
    const std::size_t t = snippet_tolerance(n);
    if (n == 0) continue;
    // The distance is at least the difference in length, so this spares the quadratic comparison
    // for cues that cannot match.
    const std::size_t gap = s.size() > n ? s.size() - n : n - s.size();
    if (gap > t) continue;
    const std::size_t d = edit_distance(s, q);
    if (d > t) continue;
    // With <= here a later snippet would win a tie.
    if (!best || d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

bool has_line_feed(std::u32string_view s) { return s.find(U'\n') != std::u32string_view::npos; }

std::string json_type_text(const base::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_string()) return "string " + v.dump();
  // Tested before is_number, so that a whole number is not reported as floating point.
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer `" + v.dump() + "`";
  if (v.is_number()) return "floating point `" + v.dump() + "`";
  if (v.is_array()) return "sequence";
  return "map";
}

std::expected<Snippet, std::string> snippet_from_value(const base::Json& v) {
  if (!v.is_object()) {
    return std::unexpected("invalid type: " + json_type_text(v) + ", expected struct Snippet");
  }
  auto cue = base::json_field<std::string>(v, "cue");
  if (!cue) return std::unexpected(cue.error());
  auto text = base::json_field<std::string>(v, "text");
  if (!text) return std::unexpected(text.error());
  return Snippet{std::move(*cue), std::move(*text)};
}

}  // namespace

// Spaces go too, so a cue matches whether its words are written together or apart: "Viele Grüße!"
// becomes "vielegrüsse". The "ss" counts as two characters towards the tolerance.
std::string normalize_for_match(std::string_view text) {
  std::string out;
  for (char32_t c : base::decode_utf8(base::to_lower(text))) {
    if (!base::is_alphabetic(c) && !base::is_numeric(c)) continue;
    if (c == U'ß') {
      out += "ss";
    } else {
      base::append_utf8(out, c);
    }
  }
  return out;
}

std::size_t snippet_tolerance(std::size_t n) {
  if (n < kExactBelow) return 0;
  if (n < kTwoFrom) return 1;
  return 2;
}

std::string expand_snippets(std::string_view text, const std::vector<Snippet>& snippets) {
  if (snippets.empty()) return std::string(text);
  const std::u32string chars = base::decode_utf8(text);
  // The split happens once, before the replacing, so a cue inside an inserted text is not expanded
  // again.
  Split split = split_sentences(chars);

  for (std::size_t p = 0; p < split.pieces.size(); ++p) {
    const auto best = best_snippet(split.pieces[p].sentence, snippets);
    if (!best) continue;
    const std::u32string replacement = base::decode_utf8(snippets[*best].text);
    // The sentence includes its end marks, so the spoken cue's full stop disappears with it.
    split.pieces[p].sentence = replacement;
    if (!has_line_feed(replacement)) continue;
    // A multi-line text stands as a paragraph of its own.
    if (p > 0 && !has_line_feed(split.pieces[p - 1].separator)) {
      // With a snippet text "A\nB", "Hi. Signatur. Bye." becomes "Hi.\n\nA\nB\n\nBye." A separator
      // that already has a line feed is left as it is, and so is the white space at either end of
      // the whole text.
      split.pieces[p - 1].separator = U"\n\n";
    }
    if (p + 1 < split.pieces.size() && !has_line_feed(split.pieces[p].separator)) {
      split.pieces[p].separator = U"\n\n";
    }
  }

  std::u32string out = split.leading;
  for (const auto& piece : split.pieces) {
    out += piece.sentence;
    out += piece.separator;
  }
  return base::encode_utf8(out);
}

base::Json write_snippet(const Snippet& snippet) {
  base::Json obj = base::Json::object();
  obj["cue"] = snippet.cue;
  obj["text"] = snippet.text;
  return obj;
}

std::expected<std::vector<Snippet>, std::string> snippet_list_from_value(const base::Json& value) {
  if (!value.is_array()) {
    return std::unexpected("invalid type: " + json_type_text(value) + ", expected a sequence");
  }
  std::vector<Snippet> list;
  list.reserve(value.size());
  for (const auto& item : value) {
    auto snippet = snippet_from_value(item);
    if (!snippet) return std::unexpected(snippet.error());
    list.push_back(std::move(*snippet));
  }
  return list;
}

std::expected<std::vector<Snippet>, std::string> read_snippet_list(std::string_view json) {
  auto value = base::parse_json_strict(json);
  if (!value) return std::unexpected(value.error());
  return snippet_list_from_value(*value);
}

std::vector<Snippet> read_team_snippets(const std::filesystem::path& data_dir) {
  const auto bytes =
      platform::files().read_file(data_dir / kTeamSnippetsFile, kTeamSnippetsMaxBytes);
  if (!bytes) return {};
  auto list = read_snippet_list(*bytes);
  if (!list) return {};
  return std::move(*list);
}

void write_team_snippets(const std::filesystem::path& data_dir,
                         const std::vector<Snippet>& snippets) {
  const auto path = data_dir / kTeamSnippetsFile;
  // Handled before the comparison below, because a malformed file also reads as an empty list and
  // would otherwise stay. The error_code overload reports a failure without throwing.
  if (snippets.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return;
  }
  // The order counts in this comparison. A malformed file reads as empty, differs from the list
  // and is therefore overwritten.
  if (read_team_snippets(data_dir) == snippets) return;
  base::Json array = base::Json::array();
  for (const auto& snippet : snippets) array.push_back(write_snippet(snippet));
  // A failed write keeps the previous file; the next account refresh writes again.
  (void)storage::write_atomic(path, base::to_pretty_json(array));
}

}  // namespace wendrova::text
