/*
 * Checks signature verification against signatures made by the real minisign tool, for packages in
 * memory and in files. Valid signatures come from the fixture's key pair; the helpers then take
 * one apart, change a single line and wrap it up again, so that each failure has one known cause.
 * Both of minisign's forms are covered: the prehashed one signs a hash of the package, the legacy
 * one the package itself. The error texts are compared in full.
 */
#include "shell/minisign.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "platform/headless/headless.h"
#include "support/minisign.h"
#include "support/support.h"

namespace wendrova::shell {
namespace {

// Rewrites one line of a base64 signature file.
std::string with_line(const std::string& signature, std::size_t index,
                      const std::function<std::string(std::string)>& edit) {
  // The whole signature file is wrapped in base64 once more, so it has to be unwrapped before its
  // lines can be edited.
  std::string file = *base::base64_decode(signature);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    auto end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  lines[index] = edit(lines[index]);
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return base::base64_encode(out);
}

// The signature line is base64 inside the base64 file, and its first two raw bytes name the form:
// "Ed" for legacy, "ED" for prehashed. A two-letter replacement keeps the length, so nothing but
// the form changes.
std::string with_algorithm(const std::string& signature, const std::string& algorithm) {
  return with_line(signature, 1, [&](std::string line) {
    std::string raw = *base::base64_decode(line);
    raw.replace(0, 2, algorithm);
    return base::base64_encode(raw);
  });
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on the tool.
    if (!keys_.available()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps)";
  }
  testing::MinisignKeys keys_;
  // The length is given because of the zero byte: built from the literal alone, the string would
  // end after three bytes. The 19 are 5 header bytes and 14 of text.
  const std::string package_ = std::string("MZ\x90\0\x03 package bytes", 19);
};

TEST_F(Minisign, PrehashedAndLegacySignaturesOfMinisignVerify) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto signature = keys_.sign(package_, legacy);
    auto checked = verify_minisign(keys_.public_key(), signature, package_);
    EXPECT_TRUE(checked) << checked.error();
  }
}

// A package in a file is read in pieces; the hash over pieces that span more than one read
// must be the hash of the whole.
TEST_F(Minisign, APackageFileVerifiesLikeItsBytesAndAChangedByteFails) {
  platform::headless::install();
  testing::TempDir dir;
  // Three MiB and 17 bytes, so that the file does not divide evenly into pieces of a usual read
  // size.
  std::string big(3 * (1 << 20) + 17, '\0');
  // i * 31 alone would repeat every 256 bytes; i / 4096 shifts the pattern by one from each
  // 4096-byte stretch to the next.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
  for (const std::string& package : {package_, big}) {
    testing::write_file(dir / "paket", package);
    for (bool legacy : {false, true}) {
      SCOPED_TRACE(std::to_string(package.size()) + (legacy ? " legacy" : " prehashed"));
      auto signature = keys_.sign(package, legacy);
      auto checked = verify_minisign_file(keys_.public_key(), signature, dir / "paket");
      EXPECT_TRUE(checked) << checked.error();
      std::string changed = package;
      // The last byte is the one that changes. In the big file it lies in the 17 bytes past the
      // third MiB, so a reader that dropped the short final piece would miss it.
      changed[changed.size() - 1] ^= 0x01;
      testing::write_file(dir / "geändert", changed);
      EXPECT_EQ(verify_minisign_file(keys_.public_key(), signature, dir / "geändert"),
                std::unexpected(std::string("Die Signatur passt nicht zum Paket.")));
    }
  }
  // The file "fehlt" is not created. An unreadable package must give its own error, not pass as an
  // empty one.
  EXPECT_EQ(verify_minisign_file(keys_.public_key(), keys_.sign(package_), dir / "fehlt"),
            std::unexpected(std::string("Das Paket ließ sich nicht lesen.")));
}

TEST_F(Minisign, EveryBrokenPartFailsClosed) {
  // A second key pair, whose public key is well formed but did not make the signature.
  testing::MinisignKeys other;
  auto good = keys_.sign(package_);
  auto legacy = keys_.sign(package_, true);
  std::string tampered = package_;
  tampered[7] ^= 0x01;
  struct Case {
    const char* why;
    std::string key, signature, message, error;
  };
  // The expected texts also fix which check speaks first: a foreign key is reported as such and
  // not as a mismatch, and an edited trusted comment is told apart from a changed package.
  const Case cases[] = {
      {"a flipped byte", keys_.public_key(), good, tampered, "Die Signatur passt nicht zum Paket."},
      {"a flipped byte, legacy form", keys_.public_key(), legacy, tampered,
       "Die Signatur passt nicht zum Paket."},
      {"a foreign key", other.public_key(), good, package_,
       "Die Signatur stammt von einem anderen Schlüssel."},
      {"an edited trusted comment", keys_.public_key(),
       with_line(good, 2, [](std::string line) { return line + "x"; }), package_,
       "Der vertrauenswürdige Kommentar der Signatur wurde verändert."},
      {"another algorithm", keys_.public_key(), with_algorithm(good, "EX"), package_,
       "Die Signatur nutzt ein unbekanntes Verfahren."},
      // The legacy bytes claimed to be prehashed: the signature no longer matches.
      {"a switched form", keys_.public_key(), with_algorithm(legacy, "ED"), package_,
       "Die Signatur passt nicht zum Paket."},
      {"an empty key", "", good, package_, "Der öffentliche Schlüssel ist kein Base64-Text."},
      {"a key that is not base64", "RWQ!!", good, package_,
       "Der öffentliche Schlüssel ist kein Base64-Text."},
      {"a key file without its comment", base::base64_encode("RWQ\n"), good, package_,
       "Der öffentliche Schlüssel ist keine minisign-Schlüsseldatei."},
      {"an empty signature", keys_.public_key(), "", package_,
       "Die Signatur ist kein Base64-Text."},
      {"a signature without its trusted comment", keys_.public_key(),
       base::base64_encode(base::base64_decode(good)->substr(0, 120)), package_,
       "Die Signatur ist keine minisign-Signaturdatei."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto checked = verify_minisign(c.key, c.signature, c.message);
    // Must stop here on success, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

}  // namespace
}  // namespace wendrova::shell
