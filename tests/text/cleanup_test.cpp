/*
 * Pins down how transcribed text is cleaned: the user's fixup lines are parsed into rules,
 * annotations such as [MUSIK] are stripped, and the rules are then applied. The same rules also
 * supply the vocabulary hints. Most tests are tables of input and expected output, with the input
 * printed on failure.
 */
#include "text/cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendrova::text {
namespace {

using Rules = std::vector<ReplacementRule>;

TEST(ParseFixups, LinesBecomeRulesInOrder) {
  struct Case {
    std::string fixups;
    Rules rules;
  };
  // A line without an arrow becomes a rule with an empty left side, a plain word. The first arrow
  // splits, so later ones belong to the right side, and a line with nothing before the arrow gives
  // no rule.
  const std::vector<Case> cases = {
      {"", {}},
      {"  Kubernetes  ", {{"", "Kubernetes"}}},
      {"äh =>", {{"äh", ""}}},
      {"=> Foo", {}},
      {"x => y => z", {{"x", "y => z"}}},
      {"Kuba Netz => Kubernetes\r\nJira\r\n", {{"Kuba Netz", "Kubernetes"}, {"", "Jira"}}},
      {"\n  \n\tA\u00a0=>\u3000B\n", {{"A", "B"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_fixups(c.fixups), c.rules) << c.fixups;
  }
}

TEST(VocabularyHints, PlainWordsAndRightSidesOnce) {
  EXPECT_EQ(vocabulary_hints(parse_fixups("Kubernetes\nkuba => Kubernetes\näh =>\nJira\n=> x")),
            (std::vector<std::string>{"Kubernetes", "Jira"}));

  // The word of 41 characters is skipped and takes none of the 100 places, so the list runs from
  // Wort0 to Wort99 and only Wort100 is cut off.
  std::string fixups;
  for (int i = 0; i < 101; ++i) fixups += "Wort" + std::to_string(i) + "\n";
  const auto hints = vocabulary_hints(parse_fixups(std::string(41, 'a') + "\n" + fixups));
  ASSERT_EQ(hints.size(), 100u);
  EXPECT_EQ(hints.front(), "Wort0");
  EXPECT_EQ(hints.back(), "Wort99");

  // Forty characters are counted as characters, not bytes.
  const std::string forty_umlauts = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "ü";
    return s;
  }();
  EXPECT_EQ(vocabulary_hints({{"", forty_umlauts}, {"", forty_umlauts + "ü"}}),
            (std::vector<std::string>{forty_umlauts}));
}

TEST(StripNonspeechTags, Annotations) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Square brackets go by capitals, so [Musik] stays; round ones go when the whole content is a
  // known word in either case, so (Musik läuft) stays. Asterisks take whatever short text lies
  // between them, even the 4 in "3 * 4 * 5". Runs of white space shrink to one blank.
  const std::vector<Case> cases = {
      {"Hallo [MUSIK] Welt", "Hallo Welt"},
      {"[Musik] Hallo", "[Musik] Hallo"},
      {"Leer [] bleibt", "Leer [] bleibt"},
      {"[BLANK_AUDIO]", ""},
      {"a [ ] b", "a b"},
      {"(Applaus) Danke.", "Danke."},
      {"( MUSIK ) ja", "ja"},
      {"(siehe oben)", "(siehe oben)"},
      {"(Musik läuft) ja", "(Musik läuft) ja"},
      {"(RÄUSPERN) gut", "gut"},
      {"*hustet* Ja", "Ja"},
      {"3 * 4 * 5", "3 5"},
      {"** zwei", "** zwei"},
      {"*" + std::string(31, 'x') + "* lang", "*" + std::string(31, 'x') + "* lang"},
      {"Zeile eins\nZeile zwei", "Zeile eins Zeile zwei"},
      {"  [MUSIK]  (Lachen) *seufzt*  ", ""},
      {"(ohne Ende", "(ohne Ende"},
      {"Ende (", "Ende ("},
      // An annotation that is kept is scanned again, so a tag inside it still goes.
      {"(sagt [MUSIK] nichts)", "(sagt nichts)"},
      {"a\u00a0\u2003b", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_nonspeech_tags(c.in), c.out) << c.in;
  }
}

TEST(ApplyFixups, Corrections) {
  struct Case {
    std::string fixups;
    std::string in;
    std::string out;
  };
  // Rules run in order, each on the result of the one before, and match inside words too: "ab"
  // hits "Kabel". A plain word changes nothing, and a removed word leaves both its blanks.
  const std::vector<Case> cases = {
      {"iphone => iPhone", "IPHONE und Iphone", "iPhone und iPhone"},
      {"ab => x", "Kabel", "Kxel"},
      {"äh =>", "Also äh gut", "Also  gut"},
      {"Kubernetes", "kubernetes", "kubernetes"},
      {"x => y\ny => z", "x", "z"},
      {"a => aa", "aaa", "aaaaaa"},  // matches do not overlap and the insert is not searched
      {"ÄRGER => Ärger", "ärger und ÄRGER", "Ärger und Ärger"},
      {"strasse => Straße", "STRASSE", "Straße"},
      {"Grüße => Gruß", "GRÜSSE", "GRÜSSE"},  // "ß" has no one-character upper form to meet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_fixups(c.in, parse_fixups(c.fixups)), c.out) << c.fixups << " / " << c.in;
  }
}

TEST(Cleanup, StripRunsBeforeRules) {
  const Rules rules = parse_fixups("äh =>\nkuba netz => Kubernetes");
  // Stripping gives "Also äh Kuba Netz". Only now, with single blanks, does "kuba netz" match;
  // removing "äh" afterwards leaves the double blank.
  EXPECT_EQ(apply_fixups(strip_nonspeech_tags("Also  äh\n(Lachen) Kuba   Netz"), rules),
            "Also  Kubernetes");
}

}  // namespace
}  // namespace wendrova::text
