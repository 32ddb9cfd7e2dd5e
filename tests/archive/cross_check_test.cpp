// The archive's blobs and derivations checked against a second implementation: a Python script
// on python3-cryptography seals what the program opens and opens what the program seals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive/constants.h"
#include "archive/keys.h"
#include "base/encoding.h"
#include "base/json.h"
#include "crypto/cipher.h"
#include "support/support.h"

namespace wendrova::archive {
namespace {

using base::hex_encode;
using base::Json;

// Taken from the source tree named at build time, so the test does not depend on the working
// directory.
const std::filesystem::path kScript =
    std::filesystem::path(WENDROVA_SOURCE_DIR) / "tests" / "archive" / "cross_check.py";

// Passes the job and the answer through files in a temporary folder. A failed run or unreadable
// output marks the test as failed and gives an empty object, so callers must check the array sizes
// before they index into it.
Json run_script(const Json& job) {
  testing::TempDir dir;
  testing::write_file(dir / "job.json", base::to_compact_json(job));
  const std::string command = "python3 '" + kScript.string() + "' '" + (dir / "job.json").string() +
                              "' > '" + (dir / "out.json").string() + "'";
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << "python3 with python3-cryptography is needed: " << command;
  auto out = base::parse_json_strict(testing::read_file(dir / "out.json"));
  EXPECT_TRUE(out) << out.error();
  return out ? *out : Json::object();
}

// The context is the associated data of a blob: it is not stored as content, but opening needs the
// identical bytes.
struct Sample {
  std::string name;
  std::string context;
  std::string plain;
};

std::vector<Sample> samples() {
  std::string long_plain;
  // 31 and 256 share no factor, so the bytes run through all 256 values before repeating: 0, 31,
  // 62 and so on, with i = 9 wrapping from 279 to 23. Much of this is not valid text, hence the
  // hex in the job.
  for (int i = 0; i < 5000; ++i) long_plain.push_back(static_cast<char>(i * 31));
  return {
      {"item", archive_context({"item", "team-7", "20240101-120000-ab12", "meeting"}),
       R"({"text":"Grüße aus dem Büro"})"},
      {"item-empty", archive_context({"item", "team-7", "r2", "dictation"}), ""},
      {"recovery", recovery_context("team-7", 1), std::string(32, '\x11')},
      {"pair", pair_context("team-7", 3), std::string(32, '\xee')},
      {"protocol-link", std::string(kProtocolLinkTag), long_plain},
  };
}

// Gives each sample its own repeatable key. Values wrap at 256: for i = 1, byte 0 is 37 and byte
// 20 is 257, stored as 1.
crypto::Key sample_key(std::size_t i) {
  crypto::Key k{};
  for (std::size_t b = 0; b < k.size(); ++b) k[b] = static_cast<std::uint8_t>(i * 37 + b * 11);
  return k;
}

TEST(ArchiveCrossCheck, BlobsOpenOnBothSidesInEveryContext) {
  const auto cases = samples();
  // All samples go into one job, so the script is started only once.
  Json job = {{"seal", Json::array()}, {"open", Json::array()}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string key = std::string(crypto::key_bytes(sample_key(i)));
    job["seal"].push_back(
        {{"key", hex_encode(key)}, {"aad", hex_encode(c.context)}, {"plain", hex_encode(c.plain)}});
    // Each sample adds two entries to "open", the matching one at 2 * i and the altered one at 2 *
    // i + 1; sample 3 is found at 6 and 7.
    job["open"].push_back(
        {{"key", hex_encode(key)},
         {"aad", hex_encode(c.context)},
         {"blob", crypto::encode_b64(crypto::seal(sample_key(i), c.plain, c.context).value())}});
    // A blob under the neighbouring context must not open there either.
    job["open"].push_back(
        {{"key", hex_encode(key)},
         {"aad", hex_encode(c.context + "|x")},
         {"blob", crypto::encode_b64(crypto::seal(sample_key(i), c.plain, c.context).value())}});
  }
  const Json out = run_script(job);
  // These stop the test before any indexing if the script failed or skipped an entry.
  ASSERT_EQ(out.value("sealed", Json::array()).size(), cases.size());
  ASSERT_EQ(out.value("opened", Json::array()).size(), 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto opened =
        crypto::open_blob(sample_key(i), out["sealed"][i].get<std::string>(), cases[i].context);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, cases[i].plain);
    EXPECT_EQ(out["opened"][2 * i], hex_encode(cases[i].plain));
    // A blob that does not open is reported as null. That differs from the empty string, which is
    // the right answer for the empty sample.
    EXPECT_TRUE(out["opened"][2 * i + 1].is_null());
  }
}

TEST(ArchiveCrossCheck, WrappingKeysAndPairingIdsDeriveAlike) {
  const std::string code = "MZXW6YTBOI234567";
  // The non-ASCII letter shows that both sides use the team's encoded bytes, not its characters.
  const std::string team = "team-ä";
  Json job = {{"derive", Json::array()}, {"open", Json::array()}};
  for (std::string_view kind : {kKindRecovery, kKindPair}) {
    // Assembled here from its parts, because the script derives from raw inputs and must arrive at
    // what code_key computes internally.
    const std::string salt =
        std::string(kSaltPrefix) + std::string(kind) + std::string(kSaltSuffix);
    job["derive"].push_back({{"salt", hex_encode(salt)},
                             {"ikm", hex_encode(code)},
                             {"info", hex_encode(team)},
                             {"length", 32}});
  }
  // The pairing id uses the same code and team, but another salt and only 16 bytes.
  job["derive"].push_back({{"salt", hex_encode(kPairingLabel)},
                           {"ikm", hex_encode(code)},
                           {"info", hex_encode(team)},
                           {"length", 16}});
  // The wrapped team key must open there under the wrapping key derived here.
  crypto::Key team_key{};
  team_key.fill(0x42);
  const crypto::Key wrapping = code_key(code, kKindPair, team).value();
  // The 5 must be the same in the context and in wrap_key, since the context is authenticated
  // along with the wrapped key.
  job["open"].push_back({{"key", hex_encode(crypto::key_bytes(wrapping))},
                         {"aad", hex_encode(pair_context(team, 5))},
                         {"blob", wrap_key(team_key, code, kKindPair, team, 5).value()}});

  const Json out = run_script(job);
  ASSERT_EQ(out.value("derived", Json::array()).size(), 3u);
  ASSERT_EQ(out.value("opened", Json::array()).size(), 1u);
  // Results keep the order of the job: recovery key, pairing key, pairing id.
  EXPECT_EQ(out["derived"][0],
            hex_encode(crypto::key_bytes(code_key(code, kKindRecovery, team).value())));
  EXPECT_EQ(out["derived"][1], hex_encode(crypto::key_bytes(wrapping)));
  // The script answers in hex and pairing_id in Base64, so both are decoded and compared as bytes.
  EXPECT_EQ(base::hex_decode(out["derived"][2].get<std::string>()).value(),
            crypto::decode_b64(pairing_id(code, team).value()).value());
  EXPECT_EQ(out["opened"][0], hex_encode(crypto::key_bytes(team_key)));
}

}  // namespace
}  // namespace wendrova::archive
