/*
 * Checks how speaker labels such as "Sprecher 1" become display names and how those names are
 * cleaned and kept in names.json. Another group works on level pairs, one microphone and one
 * computer value per 0.1 s, and on the seconds of transcript lines. Together these decide which
 * label belongs to the person at the microphone; that label is shown as "Ich" unless a name was
 * chosen for it.
 */
#include "audio/speakers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::audio {
namespace {

using testing::read_file;
using testing::write_file;

// The whole number has to match, or "Sprecher 10" would turn into "Anna0". Lower case and a
// leading zero make it no label at all, and a label without a name stays as it is.
TEST(ApplySpeakerNames, ReplacesEveryLabelByItsDisplayName) {
  const SpeakerNames names = {
      {"Sprecher 1", "Anna"}, {"Sprecher 10", "Bernd"}, {"Sprecher 4", "Dora"}};
  struct Case {
    std::string text;
    // The label of the local speaker. A chosen name takes precedence over it, which is why
    // "Sprecher 4" becomes "Dora" and not "Ich".
    std::optional<std::string> me;
    std::string expected;
  };
  const Case cases[] = {
      {"Sprecher 1 und Sprecher 10", std::nullopt, "Anna und Bernd"},
      {"Sprecher 10: ja", std::nullopt, "Bernd: ja"},
      {"Sprecher 3 fragt Sprecher 2", "Sprecher 3", "Ich fragt Sprecher 2"},
      {"Sprecher 4 ist me", "Sprecher 4", "Dora ist me"},
      {"der Sprecher sagt", std::nullopt, "der Sprecher sagt"},
      {"Sprecher A und Sprecher", std::nullopt, "Sprecher A und Sprecher"},
      {"sprecher 1, Sprecher 01", std::nullopt, "sprecher 1, Sprecher 01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_speaker_names(c.text, c.me, names), c.expected) << c.text;
  }
  EXPECT_EQ(apply_speaker_names_to_list({"Sprecher 1", "Sprecher 2"}, "Sprecher 2", names),
            (std::vector<std::string>{"Anna", "Ich"}));
}

// Tab and line feed count as white space and fold to one blank, while \x01 and U+0085 (\xc2\x85)
// vanish without leaving one. The limit counts characters, not bytes: 39 letters and one two-byte
// umlaut are kept whole as 41 bytes.
TEST(CleanSpeakerName, FoldsWhiteSpaceDropsControlsAndKeepsFortyCharacters) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"  Anna   Berg ", "Anna Berg"},
      {"Anna\tBerg\nMüller", "Anna Berg Müller"},
      {"   ", ""},
      {"An\x01na\xc2\x85", "Anna"},
      {std::string(41, 'a'), std::string(40, 'a')},
      {std::string(20, 'x') + std::string(25, 'z') + "\xc3\xa4",
       std::string(20, 'x') + std::string(20, 'z')},
      {std::string(39, 'a') + "\xc3\xbc\xc3\xbc", std::string(39, 'a') + "\xc3\xbc"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_speaker_name(c.name), c.expected) << c.name;
}

class SpeakerNamesFileTest : public ::testing::Test {
 protected:
  void SetUp() override { hl_ = &platform::headless::install(); }
  platform::headless::HeadlessBackend* hl_ = nullptr;
  testing::TempDir dir_;
};

TEST_F(SpeakerNamesFileTest, NamesAreWrittenCompactInByteOrderAndUnreadableFilesGiveNone) {
  // Byte order puts "Sprecher 10" before "Sprecher 2", because '1' sorts before '2'.
  const SpeakerNames names = {{"Sprecher 2", "Ödön"}, {"Sprecher 10", "Bo"}, {"Sprecher 1", "Al"}};
  ASSERT_TRUE(write_speaker_names(dir_.path(), names));
  EXPECT_EQ(read_file(dir_ / "names.json"),
            R"({"Sprecher 1":"Al","Sprecher 10":"Bo","Sprecher 2":"Ödön"})");
  // The text goes to a temporary file that is then renamed, so none may be left after success.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "names.json.tmp"));
  EXPECT_EQ(read_speaker_names(dir_.path()), names);

  // A value that is no string, text after the object, an array and a repeated key each make the
  // whole file unreadable; no part of it is used.
  for (std::string bad : {R"({"Sprecher 1":1})", R"({"Sprecher 1":"A"} x)", "[]",
                          R"({"Sprecher 1":"A","Sprecher 1":"B"})"}) {
    write_file(dir_ / "names.json", bad);
    EXPECT_TRUE(read_speaker_names(dir_.path()).empty()) << bad;
    // Naming one speaker then does not wipe what the damaged file still held.
    ASSERT_TRUE(write_speaker_names(dir_.path(), {{"Sprecher 3", "Cy"}})) << bad;
    // Each round replaces the copy kept by the round before.
    EXPECT_EQ(read_file(dir_ / "names.json.unreadable"), bad);
    EXPECT_EQ(read_speaker_names(dir_.path()), (SpeakerNames{{"Sprecher 3", "Cy"}})) << bad;
  }
  std::filesystem::remove(dir_ / "names.json");
  EXPECT_TRUE(read_speaker_names(dir_.path()).empty());

  // A failed rename leaves the old file.
  write_file(dir_ / "names.json", "{}");
  hl_->files_.fail(platform::headless::HeadlessFiles::Op::kRename, "names.json", EACCES);
  EXPECT_FALSE(write_speaker_names(dir_.path(), names));
  EXPECT_EQ(read_file(dir_ / "names.json"), "{}");
}

// The comparison with the local label is exact, so "sprecher 2" does not make "Sprecher 2" the
// local speaker. Passing nullptr means no names at all.
TEST(SpeakerDisplayName, ChosenNameThenIchThenTheLabel) {
  const SpeakerNames names = {{"Sprecher 1", "Anna"}};
  EXPECT_EQ(speaker_display_name("Sprecher 1", "Sprecher 1", &names), "Anna");
  EXPECT_EQ(speaker_display_name("Sprecher 1", "Sprecher 1", nullptr), "Ich");
  EXPECT_EQ(speaker_display_name("Sprecher 2", "sprecher 2", &names), "Sprecher 2");
}

// The rank is p * (n - 1) in the sorted values, so the input may be in any order: for three values
// and 0.1 it is 0.2, rounded to 0, the smallest. An empty input gives the floor of -100 dB.
TEST(LevelPercentile, RankIsRoundedHalfAwayFromZero) {
  EXPECT_EQ(level_percentile({3, 1, 2}, 0.5), 2.0f);
  EXPECT_EQ(level_percentile({3, 1, 2}, 0.1), 1.0f);
  EXPECT_EQ(level_percentile({4, 1, 3, 2}, 0.5), 3.0f);  // round(1.5) = 2
  EXPECT_EQ(level_percentile({}, 0.5), -100.0f);
}

// 31.5 + 32.25 = 63.75 for the range 1 to 3. These values are exact in binary, so comparing with
// == is sound.
TEST(PartsSeconds, SumsTheHalfOpenRange) {
  const std::vector<audio::SegmentEntry> parts = {{0, 30.0}, {1, 31.5}, {2, 32.25}};
  EXPECT_EQ(parts_seconds(parts, 1, 3), 63.75);
  EXPECT_EQ(parts_seconds(parts, 2, 2), 0.0);
  EXPECT_EQ(parts_seconds(parts, 0, 1), 30.0);
}

// Windows of 0.1 s: local speech loud in the microphone with a quiet computer, remote speech
// loud in the computer's sound with its echo in the microphone.
struct Levels {
  // The microphone level comes first and the computer's sound second, both in dB.
  std::vector<std::pair<float, float>> pairs;
  void add(std::size_t n, float mic, float sound) {
    for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(mic, sound);
  }
};

TEST(SpeakerLevelStats, FindsTheOneSpeakerHeardInTheMicrophone) {
  Levels levels;
  levels.add(100, -80, -90);  // silence: the floors
  levels.add(100, -45, -20);  // remote speech, echo 25 dB below
  levels.add(100, -20, -90);  // local speech
  // Times in seconds pick the windows: 10.0 to 20.0 covers windows 100 to 199, the remote speech,
  // and 20.0 to 30.0 the local speech after it.
  const std::vector<audio::Line> lines = {{"Sprecher 1", 10.0, 20.0, "a"},
                                          {"Sprecher 2", 20.0, 30.0, "b"}};
  EXPECT_EQ(speaker_level_stats(lines, levels.pairs), "Sprecher 2");

  // Two labels both local: none.
  Levels twice;
  twice.add(100, -80, -90);
  // 100 + 60 windows put the first local stretch at 16.0 s, where the first line below starts.
  twice.add(60, -45, -20);
  twice.add(100, -20, -90);
  twice.add(100, -20, -90);
  const std::vector<audio::Line> both = {{"Sprecher 1", 16.0, 26.0, "a"},
                                         {"Sprecher 2", 26.0, 36.0, "b"}};
  EXPECT_EQ(speaker_level_stats(both, twice.pairs), std::nullopt);

  // Without the computer's sound too few windows are active.
  Levels quiet;
  quiet.add(300, -20, -100);
  EXPECT_EQ(speaker_level_stats(lines, quiet.pairs), std::nullopt);
  // Lines outside the file count nothing.
  const std::vector<audio::Line> late = {{"Sprecher 3", 100.0, 200.0, "c"}};
  // 100 s would be window 1000, but only 300 exist.
  EXPECT_EQ(speaker_level_stats(late, levels.pairs), std::nullopt);
}

}  // namespace
}  // namespace wendrova::audio
