#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wendrova::base {
namespace {

constexpr char32_t R = kReplacementChar;

TEST(Utf8Decode, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::u32string chars;
  };
  const Case cases[] = {
      {"", U""},
      {"Grüße \xF0\x9F\x98\x80", U"Grüße \U0001F600"},
      {"\xFF", {R}},
      {"a\xC3", {U'a', R}},      // cut after the lead byte
      {"\xE2\x82z", {R, U'z'}},  // three-byte form missing its last byte
      {"\xF0\x9F\x98"
       "a",
       {R, U'a'}},                          // four-byte form missing its last byte
      {"\xC0\xAF", {R, R}},                 // overlong "/"
      {"\xE0\x80\xAF", {R, R, R}},          // overlong, three bytes
      {"\xED\xA0\x80", {R, R, R}},          // an encoded surrogate
      {"\xF4\x90\x80\x80", {R, R, R, R}},   // above U+10FFFF
      {"\x80\xBF", {R, R}},                 // lone trail bytes
      {"\xE2\x82\xAC\xE2\x82", {U'€', R}},  // valid, then truncated
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8(c.bytes), c.chars) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.chars.find(R) == std::u32string::npos) << c.bytes;
    EXPECT_EQ(char_count(c.bytes), c.chars.size()) << c.bytes;
  }
  // A replacement character that really is in the text is valid.
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD"));
}

TEST(Utf8Encode, RoundTripAndInvalidScalarsReplaced) {
  const std::string text = "ä€\U0001F600\x7F";
  EXPECT_EQ(encode_utf8(decode_utf8(text)), text);
  EXPECT_EQ(encode_utf8(std::u32string{U'a', char32_t{0xD800}, char32_t{0x110000}}),
            "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CharacterClasses, WhiteSpaceIsExactlyTheUnicodeSet) {
  const char32_t white[] = {U'\t',     U'\n',     U'\v',     U'\f',     U'\r',     U' ',
                            U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028',
                            U'\u2029', U'\u202F', U'\u205F', U'\u3000'};
  for (char32_t c : white)
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Zero-width space, Mongolian vowel separator and the byte-order mark are not white space.
  const char32_t not_white[] = {U'a', U'\u200B', U'\u180E', U'\uFEFF', U'\0', U'_'};
  for (char32_t c : not_white)
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(CharacterClasses, AlphabeticAndNumeric) {
  struct Case {
    char32_t c;
    bool alphabetic;
    bool numeric;
  };
  const Case cases[] = {
      {U'a', true, false},           {U'ß', true, false},
      {U'Ä', true, false},           {U'ж', true, false},
      {U'中', true, false},          {U'7', false, true},
      {U'\u0663', false, true},  // Arabic-Indic digit three
      {U'½', false, true},           {U'²', false, true},
      {U'\u216B', true, true},  // Roman numeral twelve: a letter number
      {U'-', false, false},          {U'\'', false, false},
      {U'€', false, false},          {U' ', false, false},
      {U'\U0001F600', false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << std::hex << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(is_numeric(c.c), c.numeric) << std::hex << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric)
        << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

TEST(CaseMapping, FullUnicodeMappingInTheRootLocale) {
  EXPECT_EQ(to_upper("Straße"), "STRASSE");
  EXPECT_EQ(to_lower("ÄÖÜ Hallo"), "äöü hallo");
  EXPECT_EQ(to_lower("Straße"), "straße");  // nothing is folded to ASCII
  // Not the Turkish rule, whatever the process locale: I with dot above keeps its dot.
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");
  EXPECT_EQ(to_lower("I"), "i");
  // Final sigma takes its word-final form.
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(to_upper(""), "");
}

TEST(CaseMapping, IllFormedBytesAreReplacedNotPassedOn) {
  const std::string lowered = to_lower(
      "A\xFF"
      "B");
  EXPECT_EQ(lowered,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_TRUE(is_valid_utf8(to_upper("x\xC3")));
}

TEST(TakeChars, CountsScalarValuesNeverCutsACharacter) {
  const std::string text = "Grüße\U0001F600!";
  EXPECT_EQ(char_count(text), 7u);
  EXPECT_EQ(take_chars(text, 0), "");
  EXPECT_EQ(take_chars(text, 3), "Grü");
  EXPECT_EQ(take_chars(text, 6), "Grüße\U0001F600");
  EXPECT_EQ(take_chars(text, 100), text);
  // An ill-formed run counts as the characters it decodes to.
  EXPECT_EQ(take_chars("\xE2\x82z", 1), "\xE2\x82");
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  const std::string text = "\u00A0\u3000 \tText mit Raum\u2029\r\n\u202F";
  EXPECT_EQ(trim(text), "Text mit Raum");
  EXPECT_EQ(trim_start(text), "Text mit Raum\u2029\r\n\u202F");
  EXPECT_EQ(trim_end(text), "\u00A0\u3000 \tText mit Raum");
  EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space stays
  EXPECT_EQ(trim(" \u00A0 "), "");
  EXPECT_EQ(trim(""), "");
  // The bytes of an ill-formed sequence are not white space and stay whole.
  EXPECT_EQ(trim(" \xE2\x82 "), "\xE2\x82");
}

TEST(SplitWhitespace, RunsSeparateAndNoPieceIsEmpty) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_whitespace("  eins\u00A0zwei\t\n drei\u3000"), (Pieces{"eins", "zwei", "drei"}));
  EXPECT_EQ(split_whitespace("E-Mail"), (Pieces{"E-Mail"}));
  EXPECT_EQ(split_whitespace(""), Pieces{});
  EXPECT_EQ(split_whitespace(" \u2028 "), Pieces{});
}

TEST(Utf16, SurrogatePairsAndUnpairedSurrogates) {
  const std::string text = "aä€\U0001F600";
  const std::u16string units = u"aä€\U0001F600";
  EXPECT_EQ(to_utf16(text), units);
  EXPECT_EQ(from_utf16(units), text);
  EXPECT_EQ(to_utf16("x\xFF"), (std::u16string{u'x', u'\uFFFD'}));

  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(from_utf16(std::u16string{char16_t{0xD83D}}), r);              // lead at the end
  EXPECT_EQ(from_utf16(std::u16string{char16_t{0xD83D}, u'a'}), r + "a");  // lead, no trail
  EXPECT_EQ(from_utf16(std::u16string{char16_t{0xDE00}, char16_t{0xD83D}}), r + r);  // reversed
}

}  // namespace
}  // namespace wendrova::base
