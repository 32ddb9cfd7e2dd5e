#include "base/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wendrova::base {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

// The test vectors of RFC 4648, section 10.
const Vector kRfc4648Base64[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};
const Vector kRfc4648Base32[] = {
    {"", ""},
    {"f", "MY======"},
    {"fo", "MZXQ===="},
    {"foo", "MZXW6==="},
    {"foob", "MZXW6YQ="},
    {"fooba", "MZXW6YTB"},
    {"foobar", "MZXW6YTBOI======"},
};

std::string without_padding(std::string text) { return text.substr(0, text.find('=')); }

// Bytes 0..255 and back, so every alphabet position and every remainder occurs.
std::string all_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  return s;
}

TEST(Base64, Rfc4648Vectors) {
  for (const Vector& v : kRfc4648Base64) {
    EXPECT_EQ(base64_encode(v.bytes), v.text);
    EXPECT_EQ(base64_decode(v.text), v.bytes) << v.text;
    EXPECT_EQ(base64url_encode(v.bytes), without_padding(v.text));
    EXPECT_EQ(base64url_decode(without_padding(v.text)), v.bytes) << v.text;
  }
}

TEST(Base64, TheTwoAlphabetsDifferInTheLastTwoCharacters) {
  const std::string bytes = "\xFB\xEF\xFF";
  EXPECT_EQ(base64_encode(bytes), "++//");
  EXPECT_EQ(base64url_encode(bytes), "--__");
  EXPECT_EQ(base64url_decode("--__"), bytes);
  EXPECT_FALSE(base64url_decode("++//").has_value());
  EXPECT_FALSE(base64_decode("--__").has_value());
}

TEST(Base64, StrictDecoderRefusesNonCanonicalText) {
  const char* refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding too long
      "Zm8==",     // two pads where one belongs
      "Z===",      // one lone character
      "Zg==Zg==",  // padding in the middle
      "Zh==",      // unused bits not zero
      "Zm9=",      // unused bits not zero
      "Zm 9v",     // a blank
      "Zm9v\n",    // a line break
      "Zm9v-_8=",  // url alphabet
      "====",
  };
  for (const char* text : refused) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().starts_with("Ungültiger Base64-Text")) << r.error();
  }
}

TEST(Base64Url, DecoderAcceptsOnlyWhatTheEncoderWrites) {
  const char* refused[] = {
      "Zg==",   // padding
      "Zm8=",   // padding
      "Z",      // one lone character in the last group
      "Zm9vY",  // the same after a whole group
      "Zh",     // unused bits not zero
      "Zm9",    // unused bits not zero
      "Zm+v",   // standard alphabet
      "Zm/v",   // standard alphabet
      " Zm9v",  // white space
      "Zm9v\r\n",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
  EXPECT_EQ(base64url_decode(""), "");
}

TEST(Base64Url, AForeignCharacterAnywhereIsNamedAsSuch) {
  const std::string good =
      base64url_encode(all_bytes(31));  // 42 characters, a group and a half over
  for (char bad : {'+', '=', '\0', '\xff', '.'}) {
    for (std::size_t at = 0; at < good.size(); ++at) {
      std::string text = good;
      text[at] = bad;
      auto decoded = base64url_decode(text);
      ASSERT_FALSE(decoded.has_value()) << at;
      EXPECT_EQ(decoded.error(), "Ungültiger Base64url-Text: Zeichen außerhalb des Alphabets.");
      // A foreign character is named before a wrong length.
      EXPECT_EQ(base64url_decode(text + "A").error(), decoded.error());
    }
  }
}

TEST(Base64Url, LengthIsCeilingOfFourThirdsAndEveryLengthRoundTrips) {
  for (std::size_t n = 0; n <= 70; ++n) {
    const std::string bytes = all_bytes(n);
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.size(), (4 * n + 2) / 3) << n;
    EXPECT_EQ(base64url_decode(text), bytes) << n;
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(base64url_encode(all_bytes(61)).size(), 82u);
  EXPECT_EQ(base64url_encode(all_bytes(29)).size(), 39u);
}

TEST(Base32, Rfc4648Vectors) {
  for (const Vector& v : kRfc4648Base32) {
    EXPECT_EQ(base32_encode(v.bytes, Base32Padding::kWith), v.text);
    EXPECT_EQ(base32_encode(v.bytes), without_padding(v.text));
    EXPECT_EQ(base32_decode(v.text), v.bytes) << v.text;
    EXPECT_EQ(base32_decode(without_padding(v.text)), v.bytes) << v.text;
  }
}

TEST(Base32, CodeSizesLeaveNoBitsOver) {
  // 10 and 20 bytes make 16 and 32 characters exactly, with or without padding.
  EXPECT_EQ(base32_encode(all_bytes(10)).size(), 16u);
  EXPECT_EQ(base32_encode(all_bytes(20), Base32Padding::kWith).size(), 32u);
  for (std::size_t n = 0; n <= 41; ++n) {
    const std::string bytes = all_bytes(n);
    EXPECT_EQ(base32_decode(base32_encode(bytes)), bytes) << n;
    EXPECT_EQ(base32_decode(base32_encode(bytes, Base32Padding::kWith)), bytes) << n;
  }
}

TEST(Base32, DecoderRefusesWhatTheEncoderNeverWrites) {
  const char* refused[] = {
      "my",          // lower case
      "MY0=====",    // 0 is not in the alphabet (nor 1, 8, 9)
      "M",           // a length no byte count gives
      "MZX",         // likewise
      "MZXW6Y",      // likewise
      "MZ======",    // unused bits not zero
      "MY=====",     // padding short
      "MZXQ=====",   // padding too long
      "MY======MY",  // padding in the middle
      "MZXW-6YT",    // a group separator
  };
  for (const char* text : refused) {
    auto r = base32_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().starts_with("Ungültiger Base32-Text")) << r.error();
  }
}

TEST(Hex, LowerCaseOutAndEitherCaseIn) {
  EXPECT_EQ(hex_encode(std::string("\x00\x1d\xAB\xff", 4)), "001dabff");
  EXPECT_EQ(hex_decode("001dABff"), std::string("\x00\x1d\xAB\xff", 4));
  EXPECT_EQ(hex_decode(""), "");
  for (const char* text : {"abc", "0g", "0x1d", " 1d", "1-"}) {
    EXPECT_FALSE(hex_decode(text).has_value()) << text;
  }
  const std::string bytes = all_bytes(256);
  EXPECT_EQ(hex_decode(hex_encode(bytes)), bytes);
}

TEST(Encoding, ByteVectorsEncodeLikeTheSameBytesAsText) {
  const std::vector<std::uint8_t> bytes = {0x66, 0x6f, 0x6f, 0xff};
  const std::string same = "foo\xff";
  EXPECT_EQ(base64_encode(bytes), base64_encode(same));
  EXPECT_EQ(base64url_encode(bytes), base64url_encode(same));
  EXPECT_EQ(base32_encode(bytes), base32_encode(same));
  EXPECT_EQ(hex_encode(bytes), "666f6fff");
}

}  // namespace
}  // namespace wendrova::base
