/*
 * Checks how the tab-separated word list is parsed, how a word's frequency is looked up and when a
 * word counts as common. load_word_list makes a map from word to a frequency of 0 to 255;
 * word_frequency tries several spellings in it, and is_common_word adds a table and the splitting
 * of compounds. CompactWordList has to give the same answers from the same text. A small hand-made
 * list pins down the rules, and the built-in one is checked for its format and for typical words.
 */
#include "text/wordlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace wendrova::text {
namespace {

// The lines are in no order, which the loader does not need. Essen and essen differ only in case
// and frequency, and SSa is there for a word that starts with ß.
const char kFixture[] =
    "# test list\n"
    "# word TAB frequency\n"
    "Haus\t137\n"
    "meeting\t58\n"
    "E-Mail\t38\n"
    "Liste\t100\n"
    "Kunden\t90\n"
    "Wohnung\t80\n"
    "Rechnung\t80\n"
    "Nummer\t80\n"
    "Schlüssel\t80\n"
    "Bahnhofsuhr\t48\n"
    "Bahnhof\t100\n"
    "Uhr\t100\n"
    "Bestellnummer\t38\n"
    "Tasche\t70\n"
    "Lampe\t20\n"
    "Essen\t50\n"
    "essen\t90\n"
    "SSa\t9\n";

TEST(LoadWordList, LinesAndFrequencies) {
  // A number that cannot be read, or does not fit, such as 300, becomes 0 and the word stays
  // listed; it is not clamped to 255. What follows a second tab belongs to the number and spoils
  // it. Spaces are trimmed from the number but not from the word, and a line without a tab is
  // dropped.
  const WordMap map = load_word_list(
      "# wort\t99\n"
      "wort\t300\n"
      "plus\t+12\n"
      "blank\t 12 \n"
      "cr\t5\r\n"
      "notab\n"
      "\n"
      "neg\t-1\n"
      "sign\t+\n"
      "twice\t++1\n"
      "two\t12\t3\n"
      "dup\t1\n"
      "dup\t2\n"
      " spaced \t7\n"
      "\t4\n"
      "last\t255");
  const std::vector<std::pair<std::string, int>> expected = {
      {"wort", 0},  {"plus", 12}, {"blank", 12}, {"cr", 5},       {"neg", 0}, {"sign", 0},
      {"twice", 0}, {"two", 0},   {"dup", 2},    {" spaced ", 7}, {"", 4},    {"last", 255}};
  // Comparing the sizes shows that no line produced an entry beyond the expected ones.
  EXPECT_EQ(map.size(), expected.size());
  for (const auto& [word, frequency] : expected) {
    const auto it = map.find(word);
    // Has to stop the test, because the iterator is dereferenced next.
    ASSERT_NE(it, map.end()) << "'" << word << "'";
    EXPECT_EQ(it->second, frequency) << word;
  }
  EXPECT_FALSE(map.contains("# wort"));
  EXPECT_FALSE(map.contains("notab"));
}

TEST(WordFrequency, ThreeFormsHighestWins) {
  const WordMap map = load_word_list(kFixture);
  struct Case {
    std::string word;
    WordFrequency expected;
  };
  // The forms are the word as given, in lower case, and in lower case with a capital first letter.
  // "hAUS" is found through the third. "ESSEN" finds essen with 90 and Essen with 50 and takes 90.
  // The capital of ß is SS, so "ßa" finds "SSa".
  const std::vector<Case> cases = {
      {"Haus", {true, 137}},  {"haus", {true, 137}},      {"HAUS", {true, 137}},
      {"hAUS", {true, 137}},  {"Essen", {true, 90}},      {"ESSEN", {true, 90}},
      {"ßa", {true, 9}},      {"Kubernetes", {false, 0}}, {"", {false, 0}},
      {"e-mail", {false, 0}},  // capitalising touches the first letter only
  };
  for (const auto& c : cases) EXPECT_EQ(word_frequency(map, c.word), c.expected) << c.word;
}

TEST(IsCommonWord, TableFrequencyAndCompounds) {
  const WordMap map = load_word_list(kFixture);
  // Kundenliste is Kunden plus Liste, Wohnungsschlüssel has a joining s, and Taschenlampe a
  // joining n. Lampe has only 20, so a part may be rare itself. E-Mails and Kolleginnen are not in
  // this list and are common through the table. KundenListe fails although both parts are listed,
  // and so does Bahnhofsuhr, although Bahnhof and Uhr have 100 each.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"meeting", true},
      {"Meeting", true},
      {"E-Mail", false},
      {"E-Mails", true},
      {"e-mail", false},
      {"emails", false},
      {"Haus", true},
      {"Kundenliste", true},
      {"Wohnungsschlüssel", true},
      {"Rechnungsnummer", true},
      {"Taschenlampe", true},
      {"Bahnhofsuhr", false},
      {"Bestellnummer", false},
      {"KundenListe", false},
      {"Kubern", false},
      {"Kubernetes", false},
      {"Webinar", false},
      {"Onboarding", false},
      {"Kolleginnen", true},
  };
  for (const auto& [word, common] : cases) {
    EXPECT_EQ(is_common_word(map, word), common) << word;
  }
}

TEST(LooksLikeTerm, InnerCapitalsAndDigits) {
  // A term has a capital after its first letter, or letters and digits together; 2024 has no
  // letter and A nothing after it. The umlauts show that capitals outside ASCII count as well.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"iPhone", true}, {"GmbH", true}, {"OKR", true},    {"B2B", true},
      {"MP3", true},    {"3D", true},   {"Haus", false},  {"2024", false},
      {"A", false},     {"äÖ", true},   {"Straße", false}};
  for (const auto& [word, term] : cases) EXPECT_EQ(looks_like_term(word), term) << word;
  EXPECT_TRUE(has_inner_capital("eÜ"));
  EXPECT_FALSE(has_inner_capital("Ü"));
}

TEST(BuiltinWordList, FormatHolds) {
  const std::string_view text = builtin_word_list();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string_view::npos);

  std::size_t start = 0, comments = 0, entries = 0;
  // Above the highest possible frequency, so the first entry passes the order check.
  int previous = 256;
  std::string previous_word;
  std::set<std::string_view> words;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with('#')) {
      EXPECT_EQ(entries, 0u) << "comment after the entries: " << line;
      ++comments;
      continue;
    }
    const auto tab = line.find('\t');
    // The checks on a line stop the test at the first bad one; otherwise a single mistake in the
    // format could print a message for each of more than 100000 lines.
    ASSERT_NE(tab, std::string_view::npos) << line;
    const std::string_view word = line.substr(0, tab);
    const int frequency = std::stoi(std::string(line.substr(tab + 1)));
    ASSERT_TRUE(frequency >= 0 && frequency <= 255) << line;
    // Frequencies fall from line to line, and words of equal frequency rise in byte order.
    ASSERT_TRUE(frequency < previous || (frequency == previous && previous_word < word)) << line;
    ASSERT_TRUE(words.insert(word).second) << line;
    // Counted in characters, since an umlaut takes two bytes in UTF-8.
    ASSERT_LE(base::char_count(word), 40u) << line;
    for (char32_t c : base::decode_utf8(word)) {
      ASSERT_TRUE(base::is_alphabetic(c) || c == U'\'' || c == U'-') << line;
    }
    previous = frequency;
    previous_word = word;
    ++entries;
  }
  EXPECT_EQ(comments, 2u);
  EXPECT_GT(entries, 100000u);
}

TEST(BuiltinWordList, FrequenciesComeFromMeasuredText) {
  const std::string_view text = builtin_word_list();
  // Skips the comment lines. The list is sorted by falling frequency, so the entry after them is
  // the most frequent word.
  std::size_t first = 0;
  while (text.substr(first).starts_with('#')) first = text.find('\n', first) + 1;
  EXPECT_EQ(text.substr(first, text.find('\n', first) - first), "der\t216");

  EXPECT_EQ(word_frequency("der"), (WordFrequency{true, 216}));
  EXPECT_GT(word_frequency("Haus").frequency, word_frequency("Müller").frequency);
  EXPECT_GE(word_frequency("Müller").frequency, kCommonFrequency);
  EXPECT_TRUE(word_frequency("E-Mail").listed);
  EXPECT_TRUE(word_frequency("meeting").listed);
  // Being listed is not enough to be common; these words are known but stay below the limit.
  for (const char* rare : {"Bestellnummer", "Zoom", "Kajak", "Zither", "Quitte"}) {
    EXPECT_TRUE(word_frequency(rare).listed) << rare;
    EXPECT_LT(word_frequency(rare).frequency, kCommonFrequency) << rare;
  }

  // A spelling dictionary knows every word; only a small share of them is frequent.
  const WordMap map = load_word_list(text);
  // The two bounds work against each other: frequencies set too high would break the share, and
  // set too low the count.
  const auto frequent =
      std::count_if(map.begin(), map.end(), [](const auto& entry) { return entry.second >= 60; });
  const double share = static_cast<double>(frequent) / static_cast<double>(map.size());
  std::cout << frequent << " of " << map.size() << " entries at 60 or more\n";
  EXPECT_LT(share, 0.1);
  EXPECT_GT(frequent, 5000);
}

TEST(BuiltinWordList, EverydayWordsAreCommonRareOnesAreNot) {
  // Called without a map, is_common_word uses the built-in list. Bestellnummer is not common with
  // the small list above, which has no entry for its first part.
  const std::vector<std::pair<std::string, bool>> cases = {
      // frequent in the texts
      {"heute", true},
      {"Woche", true},
      {"Geburtstag", true},
      {"Rechnung", true},
      {"Adresse", true},
      {"Vertrag", true},
      {"Liste", true},
      {"Kunde", true},
      {"Müller", true},
      {"Schmidt", true},
      {"laufen", true},
      // compounds of listed words, and the table
      {"Kundenliste", true},
      {"Zahnarzttermin", true},
      {"Meeting", true},
      {"Bestellnummer", true},  // rare itself, but the spelling list holds "bestell"
      // listed, but rare in the texts
      {"Zoom", false},
      {"Zither", false},
      {"Kajak", false},
      {"Quitte", false},
      // not listed
      {"Kubernetes", false},
      {"Onboarding", false},
      {"Webinar", false},
      {"Jira", false},
      {"iPhone", false},
      {"ePA", false},
  };
  for (const auto& [word, common] : cases) EXPECT_EQ(is_common_word(word), common) << word;
}

// The compact table answers exactly as the map: every entry with its frequency (a later line
// winning, odd keys included), nothing else, and the word questions alike.
TEST(CompactWordList, AnswersAsTheMapDoes) {
  for (const std::string_view text :
       {std::string_view("wort\t3\ndup\t1\ndup\t2\n\t4\n spaced \t7\ncr\t5\r\n# x\t1\nlast\t255"),
        std::string_view(kFixture), builtin_word_list()}) {
    const WordMap map = load_word_list(text);
    const CompactWordList list(text);
    // With equal sizes, finding every entry of the map below also proves that the compact list
    // holds no others.
    ASSERT_EQ(list.size(), map.size());
    for (const auto& [word, frequency] : map) {
      ASSERT_EQ(list.find(word), std::optional<std::uint8_t>(frequency)) << "'" << word << "'";
    }
    // Near misses: a key with its carriage return, a whole line, and "wort" one letter shorter and
    // one longer. A search that compared only part of a key would find them.
    for (const char* missing : {"# x", "cr\r", "dup\t1", "Kubernetes", "wor", "worte", "x"}) {
      EXPECT_EQ(list.find(missing).has_value(), map.contains(missing)) << missing;
    }
  }
  // These words go through the different ways to an answer: another case, ß, plain and joined
  // compounds, the table, and the empty word.
  const WordMap map = load_word_list(kFixture);
  const CompactWordList list(kFixture);
  for (const char* word : {"Haus", "HAUS", "ßa", "Kundenliste", "Rechnungsnummer", "KundenListe",
                           "Bahnhofsuhr", "meeting", "E-Mails", ""}) {
    EXPECT_EQ(word_frequency(list, word), word_frequency(map, word)) << word;
    EXPECT_EQ(is_common_word(list, word), is_common_word(map, word)) << word;
  }
}

}  // namespace
}  // namespace wendrova::text
