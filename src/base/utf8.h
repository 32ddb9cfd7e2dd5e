// UTF-8 text helpers: code points, Unicode character classes, case mapping and white space.
// Character classes and case mapping come from ICU; "character" means a Unicode scalar value.
// Every function accepts ill-formed UTF-8 and reads it the way decode_utf8 does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wendrova::base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Lossy decoding: each maximal ill-formed subsequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view text);
// Surrogates and values above U+10FFFF are written as U+FFFD.
std::string encode_utf8(std::u32string_view chars);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property (tab to carriage return, blank, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);

// Full Unicode default case mapping (root locale), so one character may become several:
// to_upper("Straße") is "STRASSE".
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Equal byte for byte except that ASCII letters match in either case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

std::size_t char_count(std::string_view text);
// The first n characters; never cuts inside a character.
std::string_view take_chars(std::string_view text, std::size_t n);

// Trimming and splitting by Unicode White_Space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The pieces between runs of white space; never an empty piece.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Unpaired surrogates become U+FFFD in either direction.
std::u16string to_utf16(std::string_view text);
std::string from_utf16(std::u16string_view text);

}  // namespace wendrova::base
