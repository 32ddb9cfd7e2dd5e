/*
 * Checks that path names beyond ASCII survive the way from UTF-8 text to a filesystem path and
 * back, both in memory and through real folders. The expected paths are built from char8_t
 * literals, which std::filesystem takes as UTF-8, so the conversion is compared with an
 * independent result and not only with its own inverse.
 */
#include "base/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/support.h"

namespace wendrova::base {
namespace {

namespace fs = std::filesystem;

struct NamedPath {
  std::string_view text;     // as settings, JSON or the environment give it
  std::u8string_view chars;  // the same name, spelled for the path's own constructor
};

constexpr NamedPath kNames[] = {
    {"Jürgen", u8"Jürgen"},
    {"東京", u8"東京"},
    {"/home/Jürgen/東京/Besprechung März.wav", u8"/home/Jürgen/東京/Besprechung März.wav"},
};

TEST(PathText, NamesBeyondAsciiRoundTrip) {
  for (const auto& [text, chars] : kNames) {
    const fs::path path = path_from_utf8(text);
    EXPECT_EQ(path, fs::path(chars)) << text;
    EXPECT_TRUE(path.u8string() == chars) << text;
    EXPECT_EQ(utf8_from_path(path), text);
    EXPECT_EQ(utf8_from_path(fs::path(chars)), text);
    EXPECT_EQ(path_from_utf8(utf8_from_path(path)), path) << text;
  }
  // Splitting at the separator must leave whole characters on both sides.
  const fs::path nested = path_from_utf8("Jürgen/東京");
  EXPECT_EQ(utf8_from_path(nested.filename()), "東京");
  EXPECT_EQ(utf8_from_path(nested.parent_path()), "Jürgen");
  EXPECT_EQ(generic_utf8_from_path(fs::path(u8"Jürgen") / u8"東京"), "Jürgen/東京");
}

TEST(PathText, NamesOnDiskReadBackAsTheSameText) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / path_from_utf8("Jürgen") / path_from_utf8("東京"));
  // Each folder holds exactly one entry, so the iterator's first position is the one just created;
  // the order of a listing does not matter.
  const auto outer = fs::directory_iterator(dir.path())->path();
  EXPECT_EQ(utf8_from_path(outer.filename()), "Jürgen");
  const auto inner = fs::directory_iterator(outer)->path();
  EXPECT_EQ(utf8_from_path(inner.filename()), "東京");
  EXPECT_EQ(generic_utf8_from_path(inner), generic_utf8_from_path(dir.path()) + "/Jürgen/東京");
}

}  // namespace
}  // namespace wendrova::base
