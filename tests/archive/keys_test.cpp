/*
 * Checks the archive's code and key helpers against published test vectors and against each other:
 * HKDF and Base32 first, then making, grouping and normalising codes, then wrapping a team key
 * under a code. A recovery key has 32 characters and a pairing code 16, and both go through the
 * same helpers. Wrapping binds the result to code, kind, team and key id, so unwrapping needs the
 * same four values. The tests share constant codes and a fixed team key but no mutable state, so
 * their order does not matter.
 */
#include "archive/keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/encoding.h"

namespace wendrova::archive {
namespace {

std::string unhex(std::string_view hex) { return base::hex_decode(hex).value(); }

// Both ends are included. The counter is an int so that the loop can end at 0xff; a byte-sized
// counter would wrap to 0 and not get past it.
std::string range_bytes(int from, int to) {
  std::string out;
  for (int b = from; b <= to; ++b) out.push_back(static_cast<char>(b));
  return out;
}

// Gives each byte its own value (0xA0, 0xA1, 0xA2 and so on), so a key that comes back shifted or
// cut compares unequal.
crypto::Key team_key() {
  crypto::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 ^ i);
  return k;
}

// Holds each of the 32 Base32 characters once, so grouping and normalising meet the whole
// alphabet.
constexpr std::string_view kRecovery = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kPairing = "MZXW6YTBOI234567";

// RFC 5869 appendix A, cases 1 to 3 (the SHA-256 ones).
TEST(ArchiveKeys, HkdfMatchesRfc5869) {
  struct Case {
    std::string ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
       42, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range_bytes(0x00, 0x4f), range_bytes(0x60, 0xaf), range_bytes(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The salt goes before the key material here, the other way round from the struct. Lengths of
    // 42 and 82 bytes need two and three SHA-256 blocks of 32 bytes, the last one cut.
    auto okm = hkdf_sha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(okm) << okm.error();
    EXPECT_EQ(base::hex_encode(*okm), c.okm);
  }
}

TEST(ArchiveKeys, Base32FollowsRfc4648WithoutPadding) {
  // For "f", 0x66 is 01100110: the first five bits give 12, an M, and the remaining 110 filled up
  // with zeros gives 24, a Y.
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "MY"},
                                                       {"fo", "MZXQ"},
                                                       {"foo", "MZXW6"},
                                                       {"foob", "MZXW6YQ"},
                                                       {"fooba", "MZXW6YTB"},
                                                       {"foobar", "MZXW6YTBOI"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base32(bytes), text);
}

TEST(ArchiveKeys, NewCodesAreFreshBase32OfTheirLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const std::string r = new_recovery_key().value();
    const std::string p = new_pairing_code().value();
    EXPECT_TRUE(is_code(r, kRecoveryKeyLength)) << r;
    EXPECT_TRUE(is_code(p, kPairingCodeLength)) << p;
    seen.insert(r);
    seen.insert(p);
  }
  // Four rounds of two codes; a repeated code would leave fewer than eight entries.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(ArchiveKeys, GroupsOfFourJoinedByDashes) {
  EXPECT_EQ(group_code(kPairing), "MZXW-6YTB-OI23-4567");
  EXPECT_EQ(group_code(kRecovery), "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567");
  // 32 characters plus seven dashes, with none after the last group.
  EXPECT_EQ(group_code(kRecovery).size(), 39u);
  EXPECT_EQ(group_code("ABCDEF"), "ABCD-EF");
  EXPECT_EQ(group_code(""), "");
}

TEST(ArchiveKeys, TypedCodesNormaliseToTheCanonicalForm) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"MZXW-6YTB-OI23-4567", kPairing},
      {"mzxw 6ytb oi23 4567", kPairing},
      {" mzxw-6ytb\t0123-4567\n", "MZXW6YTBOI234567"},   // 0 and 1 read as O and I
      {"MZXW\u00a06YTB\u20030I23\u30004567", kPairing},  // non-breaking and wide blanks
      {"abcd-efgh-ijkl-mnop-qrst-uvwx-yz23-4567", kRecovery},
      {"A8CD EFGH 1JKL MN0P QRST UVWX YZ23 4567", kRecovery},
  };
  for (const auto& [typed, canonical] : cases) {
    const std::string n = normalize_code(typed);
    EXPECT_EQ(n, canonical) << typed;
  }
  // Other stray characters are kept and not dropped, so the code fails by character or by length.
  // The last one ends in 8, which reads as B, and still has 17 characters.
  for (const std::string typed : {"MZXW6YTBOI23456_", "MZXW6YTBOI234569", "MZXW6YTBOI23456\u00e4",
                                  "MZXW6YTBOI2345", "MZXW6YTBOI2345678"}) {
    const std::string n = normalize_code(typed);
    EXPECT_FALSE(is_code(n, 16)) << typed;
    EXPECT_FALSE(is_code(n, 32)) << typed;
  }
  EXPECT_EQ(normalize_code("\u00e4-9"), "\u00e49");  // other letters keep their case
}

TEST(ArchiveKeys, WrapsAndUnwrapsOnlyUnderTheSameCodeKindTeamAndKeyId) {
  const crypto::Key key = team_key();
  const std::string w1 = wrap_key(key, kRecovery, kKindRecovery, "team-1", 1).value();
  const std::string w2 = wrap_key(key, kRecovery, kKindRecovery, "team-1", 1).value();
  // 82 Base64 characters without padding hold 61 bytes: 32 of key and 29 added by sealing. Sealing
  // the same input twice gives different texts, and both must open.
  EXPECT_EQ(w1.size(), 82u);
  EXPECT_NE(w1, w2);
  for (const auto& w : {w1, w2})
    EXPECT_EQ(unwrap_key(w, kRecovery, kKindRecovery, "team-1", 1).value(), key);

  struct Case {
    std::string_view code, kind, team;
    std::uint32_t key_id;
  };
  // Each row changes one of the four bound values; a value left out of the binding would let its
  // row open.
  const Case wrong[] = {{"BBCDEFGHIJKLMNOPQRSTUVWXYZ234567", kKindRecovery, "team-1", 1},
                        {kRecovery, kKindPair, "team-1", 1},
                        {kRecovery, kKindRecovery, "team-2", 1},
                        {kRecovery, kKindRecovery, "team-1", 2}};
  for (const auto& c : wrong)
    EXPECT_EQ(unwrap_key(w1, c.code, c.kind, c.team, c.key_id).error(), crypto::kNoMatch)
        << c.code << " " << c.kind << " " << c.team << " " << c.key_id;

  const std::string p = wrap_key(key, kPairing, kKindPair, "team-1", 7).value();
  EXPECT_EQ(unwrap_key(p, kPairing, kKindPair, "team-1", 7).value(), key);
  EXPECT_EQ(unwrap_key(p, kPairing, kKindRecovery, "team-1", 7).error(), crypto::kNoMatch);
}

TEST(ArchiveKeys, UnwrapPassesOnTheCipherTextsAndRefusesAShortKey) {
  const crypto::Key wrapping = code_key(kPairing, kKindPair, "T").value();
  // Sealed under the right key and context, so decryption succeeds and the length of 31 bytes is
  // left as the reason to refuse.
  const std::string short_key = crypto::encode_b64(
      crypto::seal(wrapping, std::string(31, 'k'), pair_context("T", 1)).value());
  EXPECT_EQ(unwrap_key(short_key, kPairing, kKindPair, "T", 1).error(), crypto::kKeyInvalid);
  EXPECT_EQ(unwrap_key("", kPairing, kKindPair, "T", 1).error(), crypto::kUnknownFormat);
  EXPECT_EQ(unwrap_key("a=", kPairing, kKindPair, "T", 1).error(), crypto::kDataInvalid);
}

TEST(ArchiveKeys, PairingIdsAreStablePerCodeAndTeam) {
  const std::string id = pairing_id(kPairing, "team-1").value();
  // 16 bytes are 128 bits, which take 22 Base64 characters of six bits; with padding it would be
  // 24.
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(id.find('='), std::string::npos);
  EXPECT_EQ(pairing_id(kPairing, "team-1").value(), id);
  EXPECT_NE(pairing_id(kPairing, "team-2").value(), id);
  EXPECT_NE(pairing_id("MZXW6YTBOI234566", "team-1").value(), id);
  EXPECT_EQ(crypto::decode_b64(id).value().size(), 16u);
}

TEST(ArchiveKeys, ContextsNameKindTeamAndKeyId) {
  EXPECT_EQ(recovery_context("T", 1), archive_context({"recovery", "T", "1"}));
  // The largest 32-bit key id: it has to be written as an unsigned number, since a signed one
  // would come out as -1.
  EXPECT_EQ(pair_context("T", 4294967295u), archive_context({"pair", "T", "4294967295"}));
}

}  // namespace
}  // namespace wendrova::archive
