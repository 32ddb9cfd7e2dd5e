/*
 * Compares the asset table built into the program with the ui folder of the source tree. The files
 * are read when the test runs, so a front-end file changed after the build makes these tests fail.
 * Scripts, styles and other plain files must come out byte for byte, while pages may differ only
 * by the nonce placeholder in their style elements. The script hashes are worked out again here
 * from the decompressed bytes.
 */
#include "bridge/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <set>

#include "api/brand_css.h"
#include "base/encoding.h"
#include "support/support.h"

namespace wendrova::bridge {
namespace {

namespace fs = std::filesystem;

const fs::path kUiDir = fs::path(WENDROVA_SOURCE_DIR) / "ui";

// Builds a hash source as a Content-Security-Policy writes it, with the single quotes as part of
// the text.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return "'sha256-" + base::base64_encode(std::span<const std::uint8_t>(digest, size)) + "'";
}

// Comparing the two sets finds a file missing from the table as well as an entry whose file is
// gone. Keys are the path below ui with a leading slash and forward slashes.
TEST(BuiltInAssets, HoldEveryFileOfTheFrontEndFolderAndNothingElse) {
  std::set<std::string> on_disk, in_table;
  for (const auto& e : fs::recursive_directory_iterator(kUiDir))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), kUiDir).generic_string());
  for (const auto& f : builtin_assets().files) in_table.insert(std::string(f.key));
  EXPECT_EQ(in_table, on_disk);
}

TEST(BuiltInAssets, EveryFileButAPageDecompressesToItsExactBytes) {
  for (const auto& f : builtin_assets().files) {
    SCOPED_TRACE(std::string(f.key));
    // The key's leading slash has to go, as joining an absolute path would replace kUiDir. The 16
    // bytes leave room for small files that grow a little when compressed.
    EXPECT_LT(f.compressed.size(), testing::read_file(kUiDir / f.key.substr(1)).size() + 16);
    auto plain = decompress(f);
    ASSERT_TRUE(plain) << plain.error();
    // Pages carry added placeholders and cannot equal their source; their size is checked in a
    // test of its own.
    if (f.key.ends_with(".html")) continue;
    EXPECT_EQ(*plain, testing::read_file(kUiDir / f.key.substr(1)));
  }
}

TEST(BuiltInAssets, CarryOneHashSourcePerScriptFileOfItsExactBytes) {
  std::vector<std::string> expected;
  for (const auto& f : builtin_assets().files)
    if (f.key.ends_with(".js")) expected.push_back(sha256_source(*decompress(f)));
  std::vector<std::string> hashes(builtin_assets().script_hashes.begin(),
                                  builtin_assets().script_hashes.end());
  // Vectors are compared, so the hashes must also stand in the order of the table's script files.
  EXPECT_EQ(hashes, expected);
  // 8 characters for the opening quote and "sha256-", 44 for the base64 of 32 bytes, 1 for the
  // closing quote: 53.
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u);
}

TEST(BuiltInAssets, PagesGetTheNoncePlaceholderInEveryStyleElementAndNoInlineScripts) {
  for (const auto& f : builtin_assets().files) {
    if (!f.key.ends_with(".html")) continue;
    SCOPED_TRACE(std::string(f.key));
    std::string plain = *decompress(f);
    std::string source = testing::read_file(kUiDir / f.key.substr(1));
    std::size_t styles = 0;
    for (auto at = source.find("<style"); at != std::string::npos;
         at = source.find("<style", at + 1))
      ++styles;
    std::size_t nonces = 0;
    for (auto at = plain.find(kStyleNoncePlaceholder); at != std::string::npos;
         at = plain.find(kStyleNoncePlaceholder, at + 1))
      ++nonces;
    EXPECT_EQ(nonces, styles);
    // Each style element grows by the placeholder and 9 characters more, the length of a space,
    // nonce= and two quotes. The exact sum shows that the page's length changed by nothing else.
    EXPECT_EQ(plain.size(), source.size() + styles * (kStyleNoncePlaceholder.size() + 9));
    EXPECT_TRUE(builtin_assets().inline_hashes(f.key).empty());
  }
}

TEST(BuiltInAssets, LookUpOnlyExactKeys) {
  // A key is compared as it stands: no slash is added, no beginning of a name matches and no ".."
  // is resolved.
  EXPECT_NE(builtin_assets().find("/brand.css"), nullptr);
  EXPECT_EQ(builtin_assets().find("brand.css"), nullptr);
  EXPECT_EQ(builtin_assets().find("/brand.cs"), nullptr);
  EXPECT_EQ(builtin_assets().find("/../ui/brand.css"), nullptr);
}

TEST(BrandSheet, OfTheSignInPagesIsTheFrontEndsSheet) {
  EXPECT_EQ(std::string(api::kBrandCss), testing::read_file(kUiDir / "brand.css"));
}

TEST(Decompress, RefusesDataThatIsNotTheBuilds) {
  static constexpr std::uint8_t kGarbage[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(decompress(AssetFile{"/x.css", kGarbage, 5}));
  // The right bytes with a wrong stored length are damaged as well.
  const AssetFile* brand = builtin_assets().find("/brand.css");
  // The bytes decompress to plain_size, so asking for one more must fail instead of giving a short
  // result.
  EXPECT_FALSE(decompress(AssetFile{brand->key, brand->compressed, brand->plain_size + 1}));
}

}  // namespace
}  // namespace wendrova::bridge
