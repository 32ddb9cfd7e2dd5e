/*
 * Checks the archive's AES-256-GCM cipher and the text form of its blobs. seal() turns key,
 * plaintext and context into a blob, encode_b64() makes text of it, and open_blob() takes that
 * text back with the same key and context. The tests cover published vectors, sizes, altered or
 * foreign input, and the limits on length. Errors fall into groups that the tests keep apart: text
 * that does not decode, a blob of unknown format, and a blob that does not match its key or
 * context.
 */
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/constants.h"
#include "archive/keys.h"
#include "base/encoding.h"
#include "support/process.h"

namespace wendrova::crypto {
namespace {

// The archive's own associated data makes the cases realistic.
using archive::archive_context;
using archive::kArchiveTag;
using archive::kProtocolLinkTag;

std::string unhex(std::string_view hex) { return base::hex_decode(hex).value(); }

Key key_of(std::string_view hex) { return key_from_bytes(unhex(hex)).value(); }

// Gives a repeatable key: seed 3 begins with 3, 10, 17. Two different seeds give keys that differ
// in each byte.
Key test_key(std::uint8_t seed) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// The text form of a blob with a chosen nonce, as seal would have written it.
std::string blob_text(std::string_view nonce, std::string_view cipher_and_tag) {
  // A blob is the version byte, the nonce, the ciphertext and the tag, in that order and without
  // separators.
  std::string raw(1, static_cast<char>(kBlobVersion));
  raw += nonce;
  raw += cipher_and_tag;
  return encode_b64(raw);
}

// AES-256 cases 13 to 16 of McGrew and Viega, "The Galois/Counter Mode of Operation", which
// NIST's GCM validation set repeats (96-bit IV, full 128-bit tag).
struct GcmVector {
  const char* name;
  // The fields from here on are hex text: 64 digits for a 32-byte key, 24 for the 12-byte nonce
  // and 32 for the 16-byte tag.
  const char* key;
  const char* iv;
  const char* plain;
  const char* aad;
  const char* cipher;
  const char* tag;
};
const GcmVector kGcmVectors[] = {
    {"case13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(ArchiveCipher, OpensThePublishedGcmVectorsAndRefusesThemAltered) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    const Key key = key_of(v.key);
    const std::string body = unhex(v.cipher) + unhex(v.tag);
    const std::string aad = unhex(v.aad);

    // The vectors can be checked only by opening, since seal() takes no nonce from its caller.
    auto opened = open_blob(key, blob_text(unhex(v.iv), body), aad);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, unhex(v.plain));

    // One bit flipped in each byte of the nonce, ciphertext or tag.
    const std::string nonce = unhex(v.iv);
    // The index runs over the nonce and then the body: 0 to 11 change the nonce, and 12 changes
    // the first byte of the body. Fresh copies in each round keep it to one changed bit at a time.
    // The version byte is left alone, because a wrong one gives a different error.
    for (std::size_t i = 0; i < nonce.size() + body.size(); ++i) {
      std::string n = nonce, b = body;
      if (i < n.size())
        n[i] ^= 0x01;
      else
        b[i - n.size()] ^= 0x80;
      EXPECT_EQ(open_blob(key, blob_text(n, b), aad).error(), kNoMatch) << "byte " << i;
    }
    // The associated data is not part of the blob, but the tag covers it, so one more character
    // must fail the same way.
    EXPECT_EQ(open_blob(key, blob_text(nonce, body), aad + "x").error(), kNoMatch);
  }
}

TEST(ArchiveCipher, SealsToTheLayoutAndSizesOfTheBlob) {
  const Key key = test_key(3);
  const std::string ctx = archive_context({"item", "T", "r1", "meeting"});
  struct Case {
    // A blob is 29 bytes longer than its plaintext: 1 for the version, 12 for the nonce and 16 for
    // the tag. As text, three bytes take four characters and a rest of one or two bytes takes two
    // or three: 29 bytes give 36 + 3 = 39, 61 give 80 + 2 = 82, and 1029 give exactly 1372.
    std::size_t plain_size;
    std::size_t blob_size;
    std::size_t text_size;
  };
  for (const Case c : {Case{0, 29, 39}, Case{32, 61, 82}, Case{1000, 1029, 1372}}) {
    SCOPED_TRACE(c.plain_size);
    const std::string plain(c.plain_size, 'p');
    auto blob = seal(key, plain, ctx);
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(blob->size(), c.blob_size);
    EXPECT_EQ((*blob)[0], '\x01');
    const std::string text = encode_b64(*blob);
    EXPECT_EQ(text.size(), c.text_size);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(open_blob(key, text, ctx).value(), plain);
  }
}

TEST(ArchiveCipher, EverySealDrawsAFreshNonce) {
  const Key key = test_key(9);
  std::vector<std::string> nonces;
  // Key, text and context are the same both times, so the nonce must make the difference. Using a
  // nonce twice with one key breaks GCM: it reveals how the plaintexts differ and allows forged
  // tags.
  for (int i = 0; i < 2; ++i) {
    auto blob = seal(key, "gleicher Text", "ctx").value();
    EXPECT_EQ(open_blob(key, encode_b64(blob), "ctx").value(), "gleicher Text");
    // The nonce starts at offset 1, behind the version byte.
    nonces.push_back(blob.substr(1, kNonceSize));
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST(ArchiveCipher, AnyOtherKeyOrContextPartFailsAlikeWithPasstNicht) {
  const Key key = test_key(1);
  const std::string text =
      encode_b64(seal(key, "geheim", archive_context({"recovery", "T", "1"})).value());
  // The right context opens the text first, so each refusal below comes from the one thing that
  // was changed.
  EXPECT_TRUE(open_blob(key, text, archive_context({"recovery", "T", "1"})));
  // Besides changed parts, the list has a context with its last part missing and one with an empty
  // part added, which differs from the right one by just a trailing "|".
  const std::vector<std::string> others = {
      archive_context({"recovery", "U", "1"}),     archive_context({"recovery", "T", "2"}),
      archive_context({"pair", "T", "1"}),         archive_context({"recovery", "T"}),
      archive_context({"recovery", "T", "1", ""}), std::string(kProtocolLinkTag)};
  for (const auto& ctx : others) EXPECT_EQ(open_blob(key, text, ctx).error(), kNoMatch) << ctx;
  EXPECT_EQ(open_blob(test_key(2), text, archive_context({"recovery", "T", "1"})).error(),
            kNoMatch);
}

TEST(ArchiveCipher, ForeignTextsAreRefusedBeforeTheCipher) {
  const Key key = test_key(5);
  // An empty plaintext gives the shortest blob, 29 bytes or 39 characters. That is why "AA" at the
  // end makes 41 characters and leaves one over, and why "=" is refused although it would fill the
  // last group to 40.
  const std::string good = encode_b64(seal(key, "", "a").value());
  struct Case {
    std::string text;
    std::string_view error;
  };
  const Case cases[] = {
      {good + "=", kDataInvalid},
      {"+" + good.substr(1), kDataInvalid},
      {good.substr(0, 10) + "/" + good.substr(11), kDataInvalid},
      {good.substr(0, 20) + " " + good.substr(20), kDataInvalid},
      {good + "AA", kDataInvalid},  // a lone character in the last group
      {"AB", kDataInvalid},         // unused low bits that are not zero
      {"", kUnknownFormat},
      {encode_b64(std::string(28, '\x01')), kUnknownFormat},
      {encode_b64("\x02" + std::string(40, '\0')), kUnknownFormat},
      {encode_b64(std::string(29, '\0')), kUnknownFormat},
  };
  // Text that is not strict base64url fails as invalid data. Text that decodes is then checked for
  // length and version: 28 bytes are one too few, and versions 2 and 0 are unknown even at
  // sufficient length.
  for (const auto& c : cases) EXPECT_EQ(open_blob(key, c.text, "a").error(), c.error) << c.text;
}

TEST(ArchiveCipher, Base64UrlFollowsRfc4648WithoutPadding) {
  // RFC 4648 section 10, with the "=" padding left off as the url form does here.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  // The last pair covers the two characters in which the url form differs: the bits of fb ff split
  // into 62, 63 and 60, written "-", "_" and "8".
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode_b64(bytes), text);
    EXPECT_EQ(decode_b64(text).value(), bytes);
  }
  // "Zh" differs from "Zg" in bits that carry no data. Refusing it keeps to one valid text for
  // each byte string.
  for (const char* bad : {"Zg==", "Zh", "Z", "Zm9v\n", "+/8", "Zm 9v"})
    EXPECT_EQ(decode_b64(bad).error(), kDataInvalid) << bad;
}

TEST(ArchiveCipher, ContextsAndKeyBytes) {
  EXPECT_EQ(archive_context({"pair", "T", "1"}), std::string(kArchiveTag) + "|pair|T|1");
  // Parts are joined as they are, without escaping a "|" inside them, and an empty part still adds
  // its separator.
  EXPECT_EQ(archive_context({"a|b", ""}), std::string(kArchiveTag) + "|a|b|");
  // A key must have exactly 32 bytes; its neighbours 31 and 33 are refused, neither filled up nor
  // cut.
  for (std::size_t n : {0, 31, 33})
    EXPECT_EQ(key_from_bytes(std::string(n, 'k')).error(), kKeyInvalid);
  const std::string raw(32, '\x5a');
  EXPECT_EQ(key_bytes(key_from_bytes(raw).value()), raw);
}

// 2^36 - 31 bytes of address space, never touched: seal must refuse before reading them.
TEST(ArchiveCipher, RefusesPlaintextBeyondTheGcmLimit) {
  const std::size_t size = kMaxSealedBytes + 1;
  const testing::UntouchedMemory area(size);
  // A machine that cannot reserve this much address space skips the test, as that says nothing
  // about the cipher.
  if (area.data() == nullptr) GTEST_SKIP() << "no address space for 64 GiB";
  const std::string_view huge(area.data(), area.size());
  EXPECT_EQ(seal(test_key(4), huge, "ctx").error(), kSealFailed);
  // The context has a limit of its own. The view borrows the front of the same area, so
  // kMaxAssociatedBytes must not exceed kMaxSealedBytes.
  EXPECT_EQ(seal(test_key(4), "x", std::string_view(huge.data(), kMaxAssociatedBytes + 1)).error(),
            kSealFailed);
}

}  // namespace
}  // namespace wendrova::crypto
