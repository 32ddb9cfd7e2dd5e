#include "base/encoding.h"

#include <array>

namespace wendrova::base {
namespace {

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kHex = "0123456789abcdef";

// One alphabet of 2^bits characters; `group` characters make a whole number of bytes.
struct Radix {
  std::string_view alphabet;
  int bits;
  std::size_t group;
  std::string_view name;
};

constexpr Radix kRadix64{kBase64, 6, 4, "Base64"};
constexpr Radix kRadix64Url{kBase64Url, 6, 4, "Base64url"};
constexpr Radix kRadix32{kBase32, 5, 8, "Base32"};

std::string encode(std::string_view bytes, const Radix& r, bool pad) {
  std::string out;
  out.reserve((bytes.size() * 8 + r.bits - 1) / r.bits + r.group);
  const unsigned mask = (1u << r.bits) - 1;
  unsigned acc = 0;
  int held = 0;
  for (char ch : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    held += 8;
    while (held >= r.bits) {
      held -= r.bits;
      out.push_back(r.alphabet[(acc >> held) & mask]);
    }
  }
  // Left-over bits are filled with zero bits to one more character.
  if (held > 0) out.push_back(r.alphabet[(acc << (r.bits - held)) & mask]);
  if (pad) {
    while (out.size() % r.group != 0) out.push_back('=');
  }
  return out;
}

std::unexpected<std::string> failure(const Radix& r, std::string_view what) {
  return std::unexpected("Ungültiger " + std::string(r.name) + "-Text: " + std::string(what));
}

// Decodes the characters before any padding. A length that leaves a whole character's worth of
// bits unused, or unused bits that are not zero, is not what the encoder writes.
std::expected<std::string, std::string> decode_body(std::string_view body, const Radix& r) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < r.alphabet.size(); ++i)
    value[static_cast<unsigned char>(r.alphabet[i])] = static_cast<int>(i);

  std::string out;
  out.reserve(body.size() * r.bits / 8);
  unsigned acc = 0;
  int held = 0;
  for (char ch : body) {
    const int v = value[static_cast<unsigned char>(ch)];
    if (v < 0) return failure(r, "Zeichen außerhalb des Alphabets.");
    acc = ((acc << r.bits) | static_cast<unsigned>(v)) & 0xFFFF;
    held += r.bits;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((acc >> held) & 0xFF));
    }
  }
  if (held >= r.bits) return failure(r, "falsche Länge.");
  if ((acc & ((1u << held) - 1)) != 0) return failure(r, "die letzten Bits sind nicht null.");
  return out;
}

std::expected<std::string, std::string> decode_padded(std::string_view text, const Radix& r,
                                                      bool padding_required) {
  const std::size_t first_pad = text.find('=');
  if (first_pad == std::string_view::npos) {
    if (padding_required && text.size() % r.group != 0) return failure(r, "Auffüllung fehlt.");
    return decode_body(text, r);
  }
  const std::string_view body = text.substr(0, first_pad);
  const std::size_t pads = text.size() - first_pad;
  const std::size_t rest = body.size() % r.group;
  if (text.find_first_not_of('=', first_pad) != std::string_view::npos ||
      text.size() % r.group != 0 || rest == 0 || pads != r.group - rest)
    return failure(r, "falsche Auffüllung.");
  return decode_body(body, r);
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kRadix64, true); }

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  return decode_padded(text, kRadix64, true);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kRadix64Url, false); }

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  return decode_body(text, kRadix64Url);
}

std::string base32_encode(std::string_view bytes, Base32Padding padding) {
  return encode(bytes, kRadix32, padding == Base32Padding::kWith);
}

std::expected<std::string, std::string> base32_decode(std::string_view text) {
  return decode_padded(text, kRadix32, false);
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::expected<std::string, std::string> hex_decode(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0)
    return std::unexpected(std::string("Ungültiger Hex-Text: falsche Länge."));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::unexpected(
          std::string("Ungültiger Hex-Text: Zeichen außerhalb von 0-9 und a-f."));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace wendrova::base
