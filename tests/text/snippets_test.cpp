/*
 * Checks how a spoken cue is replaced by its stored text, and how snippet lists are read and
 * written as JSON. expand_snippets compares whole sentences with the cues, both reduced by
 * normalize_for_match, and the nearest cue within a length-dependent tolerance replaces the
 * sentence together with its end mark. A list is accepted as a whole or not at all. The team list
 * lives in one file shared by write_team_snippets and read_team_snippets, and those tests install
 * the headless platform first.
 */
#include "text/snippets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::text {
namespace {

const std::string kSignature = "Viele Grüße\nAnna";

TEST(ExpandSnippets, SentencesAndParagraphs) {
  // The same cue once with a text of two lines and once with a single line, since the two are
  // joined to their neighbours differently. A full stop in the cue makes no difference.
  const std::vector<Snippet> multi = {{"Meine Signatur", kSignature}};
  const std::vector<Snippet> single = {{"Meine Signatur.", "Mit freundlichen Grüßen"}};
  struct Case {
    const std::vector<Snippet>* snippets;
    std::string in;
    std::string out;
  };
  // A text of several lines is set apart by a blank line from a sentence on the same line, but
  // adds nothing at an existing line break or at the edge of the input. A single line keeps the
  // spaces around it. A cue within a longer sentence, in brackets or in quotes is left alone.
  const std::vector<Case> cases = {
      {&multi, "Danke für alles. Meine Signatur.", "Danke für alles.\n\n" + kSignature},
      {&multi, "Meine Signatur. Danke.", kSignature + "\n\nDanke."},
      {&multi, "Danke. Meine Signatur. Tschüss.", "Danke.\n\n" + kSignature + "\n\nTschüss."},
      {&multi, "Danke.\nMeine Signatur.\n Tschüss", "Danke.\n" + kSignature + "\n Tschüss"},
      {&multi, "  Meine Signatur!  ", "  " + kSignature + "  "},
      {&single, "Danke. Meine Signatur. Tschüss.", "Danke. Mit freundlichen Grüßen Tschüss."},
      {&single, "Meine signatur!", "Mit freundlichen Grüßen"},
      {&single, "meine Signatur", "Mit freundlichen Grüßen"},
      {&single, "Gut?! meine   Signatur…", "Gut?! Mit freundlichen Grüßen"},
      {&single, "Schick mir meine Signatur bitte.", "Schick mir meine Signatur bitte."},
      {&single, "z.B. Meine Signatur.", "z.B. Mit freundlichen Grüßen"},
      {&single, "Er sagte (meine Signatur.) Danke.", "Er sagte (meine Signatur.) Danke."},
      {&single, "Er sagte \"meine Signatur.\" Danke.", "Er sagte \"meine Signatur.\" Danke."},
      {&single, "... !", "... !"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_snippets(c.in, *c.snippets), c.out) << c.in;
  }
}

TEST(ExpandSnippets, OneSentenceDespiteInnerFullStops) {
  // The stop in 3.50 is followed by a digit, so it ends no sentence. Without spaces and
  // punctuation, cue and sentence both become "preis350euro".
  EXPECT_EQ(expand_snippets("Preis 3.50 Euro. Gut.", {{"Preis 350 Euro", "X"}}), "X Gut.");
}

TEST(ExpandSnippets, ToleranceGrowsWithCueLength) {
  struct Case {
    std::string cue;
    std::string said;
    bool matches;
  };
  // Wrong, missing and extra letters are added up. "Sigatür" lacks the n and has ü for u, two
  // errors where 8 letters allow one. "Bankvrbindng" lacks e and u, which 14 letters allow;
  // "Bnkvrbindng" lacks a as well and fails with three.
  const std::vector<Case> cases = {
      {"Adresse", "Adresse.", true},  // 7 characters: exact only
      {"Adresse", "Adrese.", false},
      {"Adresse", "Adressen.", false},
      {"Signatur", "Signatür.", true},  // 8: one wrong, missing or extra letter
      {"Signatur", "Sigatur.", true},
      {"Signaturen", "Signaturenn.", true},
      {"Signatur", "Sigatür.", false},
      {"Bankverbindun", "Bankverbindug.", true},  // 13 still forgives only one
      {"Bankverbindun", "Bankverbindg.", false},
      {"Bankverbindung", "Bankvrbindng.", true},  // 14: two
      {"Bankverbindung", "Bankverbindungxy.", true},
      {"Bankverbindung", "Bnkvrbindng.", false},
  };
  for (const auto& c : cases) {
    // A hit replaces the full stop too, so the result is the bare text.
    const std::string out = expand_snippets(c.said, {{c.cue, "TREFFER"}});
    EXPECT_EQ(out == "TREFFER", c.matches) << c.cue << " / " << c.said << " -> " << out;
  }
}

TEST(ExpandSnippets, SharpSAndCaseAreIgnored) {
  // "Strasse" has 7 letters and must match exactly, so the tolerance cannot hide a missing ß to ss
  // step. It is applied to both sides, and either spelling can be the cue.
  EXPECT_EQ(expand_snippets("Straße.", {{"Strasse", "S"}}), "S");
  EXPECT_EQ(expand_snippets("STRASSE", {{"Straße", "S"}}), "S");
  EXPECT_EQ(normalize_for_match("Grüße, 2 Mal!"), "grüsse2mal");
}

TEST(ExpandSnippets, BestCandidateWins) {
  // An own snippet beats a team snippet of equal distance; an exact match beats any other.
  const std::vector<Snippet> own_then_team = {{"Meine Signatur", "eigen"},
                                              {"meine signatur!", "team"}};
  // Both cues reduce to "meinesignatur" and have distance 0, so the earlier one wins. Callers
  // therefore have to put own snippets before those of the team.
  EXPECT_EQ(expand_snippets("Meine Signatur.", own_then_team), "eigen");
  const std::vector<Snippet> approximate_first = {{"Meine Signatue", "ungefähr"},
                                                  {"Meine Signatur", "genau"}};
  // The first cue is one letter off, which 13 letters would allow, but the later exact one is
  // nearer. List order decides only between equal distances.
  EXPECT_EQ(expand_snippets("Meine Signatur.", approximate_first), "genau");
}

TEST(ExpandSnippets, NothingToMatch) {
  EXPECT_EQ(expand_snippets(" a  \n b\t", {}), " a  \n b\t");
  // Cue and input both reduce to nothing. Equal empty strings must not count as a match, or bare
  // punctuation would be replaced.
  EXPECT_EQ(expand_snippets("?!", {{"?!", "X"}}), "?!");
  EXPECT_EQ(expand_snippets("", {{"a", "X"}}), "");
}

TEST(SnippetJson, ListsAndErrors) {
  auto list = read_snippet_list(R"([{"text":"T","cue":"C","extra":1}])");
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(*list, (std::vector<Snippet>{{"C", "T"}}));
  EXPECT_EQ(write_snippet({"C", "T"}).dump(), R"({"cue":"C","text":"T"})");

  // In turn: a missing text, a repeated key, a text that is no string, an object in place of the
  // array, content after the array, and one bad element behind a good one, which rejects the whole
  // list.
  const std::vector<std::string> bad = {R"([{"cue":"C"}])",
                                        R"([{"cue":"C","text":"T","cue":"D"}])",
                                        R"([{"cue":"C","text":1}])",
                                        R"({"cue":"C","text":"T"})",
                                        R"([{"cue":"C","text":"T"}] x)",
                                        R"([{"cue":"C","text":"T"}, "x"])"};
  for (const auto& json : bad) EXPECT_FALSE(read_snippet_list(json).has_value()) << json;

  // The value is already parsed here, so the error concerns its shape and names the type that was
  // expected.
  auto wrong = snippet_list_from_value(base::Json::parse(R"(["nur Text"])"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().find("struct Snippet"), std::string::npos) << wrong.error();
}

class TeamSnippets : public ::testing::Test {
 protected:
  TeamSnippets() { platform::headless::install(); }
  testing::TempDir dir_;
  std::filesystem::path file() const { return dir_ / "team-snippets.json"; }
};

TEST_F(TeamSnippets, WrittenPrettyReadBackAndRemoved) {
  write_team_snippets(dir_.path(), {{"Gruß", "Viele Grüße\n\"Team\""}});
  EXPECT_EQ(testing::read_file(file()),
            "[\n  {\n    \"cue\": \"Gruß\",\n    \"text\": \"Viele Grüße\\n\\\"Team\\\"\"\n  }\n]");
  EXPECT_EQ(read_team_snippets(dir_.path()),
            (std::vector<Snippet>{{"Gruß", "Viele Grüße\n\"Team\""}}));

  // An empty list is stored as no file at all, not as an empty array.
  write_team_snippets(dir_.path(), {});
  EXPECT_FALSE(std::filesystem::exists(file()));
  write_team_snippets(dir_.path(), {});  // nothing to delete: no complaint
  EXPECT_TRUE(read_team_snippets(dir_.path()).empty());
}

TEST_F(TeamSnippets, SameListIsNotRewritten) {
  const std::vector<Snippet> list = {{"A", "1"}, {"B", "2"}};
  write_team_snippets(dir_.path(), list);
  // A day back is far more than the resolution of file times, so even an immediate rewrite would
  // show as a changed time.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(file(), old_time);
  write_team_snippets(dir_.path(), list);
  EXPECT_EQ(std::filesystem::last_write_time(file()), old_time);

  write_team_snippets(dir_.path(), {{"A", "1"}, {"B", "3"}});
  EXPECT_NE(std::filesystem::last_write_time(file()), old_time);
  EXPECT_EQ(read_team_snippets(dir_.path())[1].text, "3");
}

TEST_F(TeamSnippets, BrokenFileReadsAsNoneAndIsReplaced) {
  // The array breaks off after the comma. Its first element is complete but is not used, and the
  // leftover file does not stop the next write.
  testing::write_file(file(), R"([{"cue":"A","text":"1"},)");
  EXPECT_TRUE(read_team_snippets(dir_.path()).empty());
  write_team_snippets(dir_.path(), {{"A", "1"}});
  EXPECT_EQ(read_team_snippets(dir_.path()).size(), 1u);
}

}  // namespace
}  // namespace wendrova::text
