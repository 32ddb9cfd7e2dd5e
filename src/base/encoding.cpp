/*
 * Turns bytes into Base64, Base64url, Base32 and hex text and back. The first three share a bit
 * accumulator, encode and decode_body, steered by a Radix; decode_padded checks the '=' signs
 * before it hands on the body. Base64url takes a table path for whole groups and uses the shared
 * functions for the remainder and the error text. Decoders return either the bytes or a German
 * message, without partial output.
 */
#include "base/encoding.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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
  // Four characters of 6 bits make 3 bytes, eight of 5 bits make 5. Padding fills a text up to a
  // multiple of this.
  std::size_t group;
  std::string_view name;
};

constexpr Radix kRadix64{kBase64, 6, 4, "Base64"};
constexpr Radix kRadix64Url{kBase64Url, 6, 4, "Base64url"};
constexpr Radix kRadix32{kBase32, 5, 8, "Base32"};

// The byte 0x4D in Base64: its top six bits are 19, "T"; the remaining 01 becomes 010000, 16, "Q";
// padding makes it "TQ==".
std::string encode(std::string_view bytes, const Radix& r, bool pad) {
  std::string out;
  // Characters rounded up, plus one group as room for padding.
  out.reserve((bytes.size() * 8 + r.bits - 1) / r.bits + r.group);
  const unsigned mask = (1u << r.bits) - 1;
  unsigned acc = 0;
  int held = 0;
  for (char ch : bytes) {
    // Used bits are not cleared; they drift upward, fall off the unsigned value, and the mask
    // hides them until then.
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
  // -1 marks characters outside the alphabet, '=' among them. The index is cast to unsigned char
  // because a plain char may be negative.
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
    // At most 7 bits are pending and a character adds up to 6, so 16 bits keep what is still
    // needed.
    acc = ((acc << r.bits) | static_cast<unsigned>(v)) & 0xFFFF;
    held += r.bits;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((acc >> held) & 0xFF));
    }
  }
  // A single Base64 character leaves 6 bits and fills no byte, so no input encodes to that length;
  // two characters leave 4 bits and three leave 2.
  if (held >= r.bits) return failure(r, "falsche Länge.");
  // "TQ" passes, while "TR" ends in the bits 0001 and is refused, so one byte string does not have
  // several spellings.
  if ((acc & ((1u << held) - 1)) != 0) return failure(r, "die letzten Bits sind nicht null.");
  return out;
}

// Padding may be missing altogether if it is not required, but where there is some it must be
// exact.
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
  // After the first '=' nothing else may follow, and the signs must just complete the group:
  // "TQ==" has rest 2 and 2 signs, "TQ=" fails. Padding after a full group is refused as well.
  if (text.find_first_not_of('=', first_pad) != std::string_view::npos ||
      text.size() % r.group != 0 || rest == 0 || pads != r.group - rest)
    return failure(r, "falsche Auffüllung.");
  return decode_body(body, r);
}

// Base64url at memory speed: three bytes become four characters through one table of
// character pairs, four characters become three bytes through four tables whose invalid
// entries carry a bit above the 24 data bits. Only whole groups take this path; the rest and
// every error go through encode / decode_body, which also word the errors.
struct FastBase64Url {
  std::array<std::uint16_t, 4096> pairs{};  // 12 bits -> two characters, first in the low byte
  // Table k holds a character's value already shifted to its place, so OR-ing one entry from each
  // of the four tables gives the 24-bit group.
  std::array<std::array<std::uint32_t, 256>, 4> shifted{};

  static constexpr std::uint32_t kInvalid = 1u << 24;

  FastBase64Url() {
    for (std::uint32_t v = 0; v < 4096; ++v) {
      pairs[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(kBase64Url[v >> 6]) |
                                            (static_cast<unsigned char>(kBase64Url[v & 63]) << 8));
    }
    // Filled first, so that the entries not overwritten by the 64 valid characters stay invalid.
    for (auto& table : shifted) table.fill(kInvalid);
    for (std::uint32_t i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(kBase64Url[i]);
      for (int k = 0; k < 4; ++k) shifted[k][c] = i << (6 * (3 - k));
    }
  }
};

// Built on the first call; the language makes that initialisation thread-safe, and the tables are
// constant afterwards.
const FastBase64Url& fast_tables() {
  static const FastBase64Url tables;
  return tables;
}

std::string fast_base64url_encode(std::string_view bytes) {
  const FastBase64Url& t = fast_tables();
  const std::size_t groups = bytes.size() / 3;
  const std::string_view rest = bytes.substr(groups * 3);
  // Zero, one or two bytes are left over and give 0, 2 or 3 characters, without padding.
  const std::string tail = encode(rest, kRadix64Url, false);
  std::string out(groups * 4 + tail.size(), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t g = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Six bytes from one eight-byte read become eight characters in one write.
    for (; g + 3 <= groups; g += 2, in += 6, o += 8) {
      // The read covers eight bytes though six are used, which is why the loop asks for a third
      // group: nine bytes are then sure to be there.
      std::uint64_t word;
      std::memcpy(&word, in, 8);
      // After the swap the first input byte is the highest, so the two groups are the top 24 bits
      // and the 24 below; the lowest 16 are ignored.
      word = std::byteswap(word);
      const auto first = static_cast<std::uint32_t>(word >> 40);
      const auto second = static_cast<std::uint32_t>(word >> 16) & 0xffffff;
      // A little-endian write stores the low bits first, and each pair has its first character in
      // the low byte, so the text comes out in order.
      const std::uint64_t chars = std::uint64_t{t.pairs[first >> 12]} |
                                  (std::uint64_t{t.pairs[first & 0xfff]} << 16) |
                                  (std::uint64_t{t.pairs[second >> 12]} << 32) |
                                  (std::uint64_t{t.pairs[second & 0xfff]} << 48);
      std::memcpy(o, &chars, 8);
    }
  }
  // Does the groups the wide loop left, or the whole input on a big-endian machine. "Man" is
  // 0x4D616E: the halves 0x4D6 and 0x16E give "TW" and "Fu".
  for (; g < groups; ++g, in += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    const std::uint16_t high = t.pairs[v >> 12];
    const std::uint16_t low = t.pairs[v & 0xfff];
    o[0] = static_cast<char>(high & 0xff);
    o[1] = static_cast<char>(high >> 8);
    o[2] = static_cast<char>(low & 0xff);
    o[3] = static_cast<char>(low >> 8);
  }
  std::memcpy(o, tail.data(), tail.size());
  return out;
}

std::expected<std::string, std::string> fast_base64url_decode(std::string_view text) {
  const FastBase64Url& t = fast_tables();
  const std::size_t groups = text.size() / 4;
  std::string out(groups * 3, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Gathers the invalid marks of the groups, so one test after the loops replaces a branch in each
  // round.
  std::uint32_t invalid = 0;
  std::size_t g = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight characters become six bytes in one eight-byte write; the group after them takes
    // the two extra bytes back.
    for (; g + 3 <= groups; g += 2, in += 8, o += 6) {
      const std::uint32_t first =
          t.shifted[0][in[0]] | t.shifted[1][in[1]] | t.shifted[2][in[2]] | t.shifted[3][in[3]];
      const std::uint32_t second =
          t.shifted[0][in[4]] | t.shifted[1][in[5]] | t.shifted[2][in[6]] | t.shifted[3][in[7]];
      invalid |= first | second;
      // The mask drops the second group's invalid mark, which would otherwise land in the lowest
      // bit of the first group; the first group's own mark is shifted out at the top.
      const std::uint64_t word =
          std::byteswap((std::uint64_t{first} << 40) | (std::uint64_t{second & 0xffffff} << 16));
      std::memcpy(o, &word, 8);
    }
  }
  for (; g < groups; ++g, in += 4, o += 3) {
    const std::uint32_t v =
        t.shifted[0][in[0]] | t.shifted[1][in[1]] | t.shifted[2][in[2]] | t.shifted[3][in[3]];
    invalid |= v;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  // Decodes the whole text again just to get the matching message. A '=' ends here too, so padded
  // Base64url is refused.
  if ((invalid & FastBase64Url::kInvalid) != 0) return decode_body(text, kRadix64Url);
  // Up to three characters remain. Whole groups leave no bits pending, so the tail can be decoded
  // by itself.
  auto tail = decode_body(text.substr(groups * 4), kRadix64Url);
  if (!tail) return decode_body(text, kRadix64Url);
  out += *tail;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kRadix64, true); }

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  return decode_padded(text, kRadix64, true);
}

std::string base64url_encode(std::string_view bytes) { return fast_base64url_encode(bytes); }

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  return fast_base64url_decode(text);
}

std::string base32_encode(std::string_view bytes, Base32Padding padding) {
  return encode(bytes, kRadix32, padding == Base32Padding::kWith);
}

// Takes Base32 with or without padding, matching both forms base32_encode can write.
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

// Upper-case digits are accepted as well, although hex_encode writes lower case. "4d" gives 4 * 16
// + 13 = 77.
std::expected<std::string, std::string> hex_decode(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked before the loop, which reads text[i + 1] without a test of its own. Empty text passes
  // and gives an empty result.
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
