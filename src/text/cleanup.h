// text: clean-up, snippets, word lists and history of dictated text. Uses storage and below.
// The user's own words and corrections (the `fixups` setting) and the clean-up of a
// recognised text: non-speech annotations out, white space normalised, corrections applied.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrova::text {

// One line of `fixups`: "wrong => right" (right may be empty: delete the wrong form) or a plain
// word, which has an empty `from` and the word as `to`.
struct ReplacementRule {
  std::string from;
  std::string to;
  bool operator==(const ReplacementRule&) const = default;
};

inline constexpr std::size_t kMaxVocabularyHints = 100;
inline constexpr std::size_t kMaxHintChars = 40;

// Compared after trimming and lower-casing with the inside of a "( ... )" annotation.
inline constexpr std::array<std::string_view, 14> nonspeech_words = {
    "musik",     "music",        "applaus", "applause", "lachen",    "laughter",
    "räuspern",  "stille",       "silence", "geräusch", "geräusche", "hintergrundgeräusche",
    "no speech", "keine sprache"};

std::optional<ReplacementRule> parse_fixup_line(std::string_view line);
// One rule per usable line, in line order; lines that give no rule are skipped.
std::vector<ReplacementRule> parse_fixups(std::string_view fixups);
// The own words sent with every request: the right sides in rule order, trimmed, non-empty,
// at most 40 characters, no duplicates, at most 100.
std::vector<std::string> vocabulary_hints(const std::vector<ReplacementRule>& rules);
// Drops "[MUSIC]", "(Lachen)", "*hustet*" and the like and joins the words with single blanks.
std::string strip_nonspeech_tags(std::string_view text);
// Applies each correction in order, case-insensitively and without word boundaries; the
// replacement is inserted exactly as written.
std::string apply_fixups(std::string_view text, const std::vector<ReplacementRule>& rules);

}  // namespace wendrova::text
