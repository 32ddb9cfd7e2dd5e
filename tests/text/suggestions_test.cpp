/*
 * Checks which words from the history are proposed as additions to the user's own words.
 * suggest_words takes entries newest first, the own word list as text and the declined words; it
 * counts in how many entries a candidate occurs and returns at most eight, the most frequent
 * first. word_suggestions does the same for a history file on disk and the declined words in the
 * settings, so its test installs the headless platform first.
 */
#include "text/suggestions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::text {
namespace {

using Words = std::vector<std::string>;

// All entries get the same time, so only their position tells which is newest: the first text.
std::vector<Entry> history_of(const Words& texts) {
  std::vector<Entry> entries;
  for (const auto& text : texts) entries.push_back({1, text, std::nullopt});
  return entries;
}

TEST(SuggestWords, WhichWordsCount) {
  struct Case {
    const char* what;
    Words texts;
    Words expected;
  };
  // A word has to occur in two entries. The cases that expect nothing for another reason therefore
  // repeat the word in at least two, so that only the named rule can keep it out.
  const std::vector<Case> cases = {
      {"a capital at a sentence start does not count",
       {"Kubernetes läuft.", "Gut. Kubernetes läuft", "Na? Kubernetes", "So: Kubernetes",
        "Er sagte \"Gut.\" Kubernetes", "Er fragte \"Wie?\" Kubernetes"},
       {}},
      {"an exclamation mark before a quote ends no sentence",
       {"Er rief \"Super!\" Kubernetes läuft", "Er rief \"Toll!\" Kubernetes"},
       {"Kubernetes"}},
      {"terms count anywhere", {"ePA ist da. OKR auch", "ePA. OKR"}, {"OKR", "ePA"}},
      {"lower case that is no term never counts",
       {"wir nutzen kubernetes", "und kubernetes", "mit kubernetes"},
       {}},
      {"once per entry", {"mit Jira, Jira und Jira", "ohne"}, {}},
      {"two entries", {"mit Jira, Jira und Jira", "auch Jira"}, {"Jira"}},
      {"too short, a digit first, punctuation around",
       {"mit KI und 3D-Druck und (Kubernetes),", "mit KI und 3D-Druck und Kubernetes"},
       {"Kubernetes"}},
      {"common words",
       {"mit Müller, Zahnarzttermin und Meeting", "mit Müller, Zahnarzttermin, Meeting"},
       {}},
      {"the newest written form", {"mit KUBERNETES jetzt", "mit Kubernetes"}, {"KUBERNETES"}},
      {"a word with an arrow would become a rule", {"mit Foo=>Bar und", "mit Foo=>Bar"}, {}},
      {"one entry", {"mit Jira und Jira"}, {}},
      {"no history", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(suggest_words(history_of(c.texts), "", {}), c.expected) << c.what;
  }
}

TEST(SuggestWords, OwnAndDeclinedWordsAreLeftOut) {
  const auto history = history_of({"mit Kubernetes und Jira", "mit Kubernetes und Jira"});
  // Declined and own words are compared without outer spaces and without regard to case. Of a
  // correction, the right side counts as the own word.
  EXPECT_EQ(suggest_words(history, "", {" kubernetes "}), Words{"Jira"});
  EXPECT_EQ(suggest_words(history, "kuba netz => Kubernetes", {}), Words{"Jira"});
  EXPECT_EQ(suggest_words(history, "  JIRA\n", {}), Words{"Kubernetes"});
  // The left side of a correction is no own word.
  EXPECT_EQ(suggest_words(history, "Kubernetes => K8s", {}), (Words{"Jira", "Kubernetes"}));
}

TEST(SuggestWords, EightMostFrequentTiesInByteOrder) {
  // Zoom and Kajak are listed words, but too rare in German text to be common.
  const Words names = {"Kubernetes", "Jira",    "Zoom",   "ePA",     "Grafana",
                       "Kajak",      "Ansible", "Kibana", "Jenkins", "Webex"};
  // Entry counts 10, 10, 8, 8, 6, 5, 4, 3, 2, 1: Jenkins qualifies but is ninth.
  std::vector<std::string> texts(10);
  // Name i would go into 10 - i texts. Jira is raised from 9 to 10 and ePA from 7 to 8, which
  // makes two ties. Each name follows "und", so its capital never stands at a sentence start.
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::size_t times = names.size() - i;
    if (names[i] == "Jira") times = 10;
    if (names[i] == "ePA") times = 8;
    for (std::size_t e = 0; e < times; ++e) texts[e] += " und " + names[i];
  }
  // In byte order capitals come before small letters, so Jira precedes Kubernetes and Zoom
  // precedes ePA. Webex occurs in one entry only and does not qualify at all.
  EXPECT_EQ(suggest_words(history_of(texts), "", {}),
            (Words{"Jira", "Kubernetes", "Zoom", "ePA", "Grafana", "Kajak", "Ansible", "Kibana"}));
}

TEST(WordSuggestions, ReadsTheHistoryFileAndSettings) {
  platform::headless::install();
  testing::TempDir dir;
  // Both words occur in both entries, so it is the ignored list alone that removes Jira.
  testing::write_file(dir / "history.json",
                      R"([{"at":2,"text":"mit Jira und Kubernetes"},)"
                      R"({"at":1,"text":"mit Jira und Kubernetes","original":"x"}])");
  storage::Settings settings;
  settings.ignored_words = {"Jira"};
  EXPECT_EQ(word_suggestions(dir.path(), settings), Words{"Kubernetes"});
  // A damaged history reads as empty and gives no suggestions instead of an error.
  testing::write_file(dir / "history.json", "kaputt");
  EXPECT_TRUE(word_suggestions(dir.path(), settings).empty());
}

}  // namespace
}  // namespace wendrova::text
