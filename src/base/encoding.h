// Text forms of bytes: base64, base64url, base32 and hex. Bytes travel as std::string.
// Decoders accept only the canonical form their encoder writes and say in German what is wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace wendrova::base {

// Standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Url alphabet ("-", "_"), never padded; the decoder refuses "=".
std::string base64url_encode(std::string_view bytes);
std::expected<std::string, std::string> base64url_decode(std::string_view text);

enum class Base32Padding { kWith, kWithout };

// Alphabet "A" to "Z" and "2" to "7". The decoder takes the padded and the unpadded form, upper
// case only.
std::string base32_encode(std::string_view bytes, Base32Padding padding = Base32Padding::kWithout);
std::expected<std::string, std::string> base32_decode(std::string_view text);

// Lower-case hex digits; the decoder takes either case.
std::string hex_encode(std::string_view bytes);
std::expected<std::string, std::string> hex_decode(std::string_view text);

inline std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(as_chars(bytes));
}
inline std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64url_encode(as_chars(bytes));
}
inline std::string base32_encode(std::span<const std::uint8_t> bytes,
                                 Base32Padding padding = Base32Padding::kWithout) {
  return base32_encode(as_chars(bytes), padding);
}
inline std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return hex_encode(as_chars(bytes));
}

}  // namespace wendrova::base
