/*
 * Checks the import of word lists exported from Dragon, from raw bytes through decoding and the
 * line or XML reader to the sorted result. The first tests call the parser directly; the
 * ImportCommand ones go through a file dialog of the headless platform and real files in a
 * temporary folder. Expected results list the new words, then the counts found, known, already and
 * left_out. In the results compared here, found equals the number of words plus the other three
 * counts.
 */
#include "text/dragon_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::text {
namespace {

using Words = std::vector<std::string>;

// Writes each UTF-16 unit as two bytes in the chosen order, without a byte order mark; 'K'
// (U+004B) becomes 4B 00 or 00 4B. Cases that need a mark put it in front themselves.
std::string utf16(std::string_view utf8, bool little_endian) {
  std::string bytes;
  for (char16_t unit : base::to_utf16(utf8)) {
    const char lo = static_cast<char>(unit & 0xFF), hi = static_cast<char>(unit >> 8);
    bytes += little_endian ? std::string{lo, hi} : std::string{hi, lo};
  }
  return bytes;
}

DragonImport parsed(std::string_view bytes, const Words& own = {}, std::size_t room = 100) {
  auto result = parse_dragon_words(bytes, own, room);
  EXPECT_TRUE(result.has_value()) << result.error();
  // After a failure the empty default is returned, so the caller's comparison fails too instead of
  // reading a missing value.
  return result.value_or(DragonImport{});
}

// Haus is common German; Zoom is a correctly spelled word, but rare.
const char kList[] = "Kubernetes\r\nHaus\r\nZoom\r\nE-Mail\r\nTeam Nord\r\nTeam\r\nJürgen Weiß\r\n";
// Seven distinct words are found; Haus and Team are known as common German, which leaves five.
const DragonImport kListResult = {
    {"Kubernetes", "Zoom", "E-Mail", "Team Nord", "Jürgen Weiß"}, 7, 2, 0, 0};

TEST(DragonImport, EveryEncodingReadsTheSame) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The Windows-1252 case is recognised because its bytes FC and DF are not valid UTF-8 where they
  // stand.
  const std::vector<Case> cases = {
      {"UTF-16LE without mark", utf16(kList, true)},
      {"UTF-16LE with mark", "\xFF\xFE" + utf16(kList, true)},
      {"UTF-16BE without mark", utf16(kList, false)},
      {"UTF-16BE with mark", "\xFE\xFF" + utf16(kList, false)},
      {"UTF-8", kList},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + std::string(kList)},
      {"Windows-1252",
       "Kubernetes\r\nHaus\r\nZoom\r\nE-Mail\r\nTeam Nord\r\nTeam\r\nJ\xFCrgen "
       "Wei\xDF\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.bytes), kListResult) << c.what;
}

TEST(DecodeWordFile, FallbacksAndOddSizes) {
  // The literal is split because the "e" would otherwise be read as another hex digit of \xDF.
  // Byte 81 has no character in Windows-1252 and becomes U+FFFD, while 80 and 9F do have one.
  EXPECT_EQ(decode_word_file("Gr\xFC\xDF"
                             "e \x80\x81\x9F"),
            U"Grüße €\uFFFDŸ");
  EXPECT_EQ(decode_word_file("Grüße"), U"Grüße");  // valid UTF-8 is never read as 1252
  EXPECT_EQ(decode_word_file("ab"), U"ab");
  EXPECT_EQ(decode_word_file("\xFF\xFE"), U"");
  // The length is given because the literal holds a zero byte, at which the string would otherwise
  // end.
  EXPECT_EQ(decode_word_file(std::string("\xFF\xFE"
                                         "a\0b",
                                         5)),
            U"a");  // a last odd byte is ignored
  // D83D and DE00 pair up to U+1F600; the lone D800 after them becomes U+FFFD.
  EXPECT_EQ(decode_word_file(std::string("\xFF\xFE\x3D\xD8\x00\xDE\x00\xD8", 8)),
            U"\U0001F600\uFFFD");
  // With the UTF-8 mark there is no fallback to Windows-1252: the bad byte becomes U+FFFD instead
  // of "ÿ".
  EXPECT_EQ(decode_word_file(std::string("\xEF\xBB\xBF"
                                         "a\xFF",
                                         5)),
            U"a\uFFFD");
  // The zeros stand at positions 1, 3 and 4; the second argument picks the odd positions (two
  // zeros) or the even ones (one).
  EXPECT_EQ(count_zero_bytes(std::string("a\0b\0\0c", 6), 1), 2u);
  EXPECT_EQ(count_zero_bytes(std::string("a\0b\0\0c", 6), 0), 1u);
}

TEST(DragonImport, LineMode) {
  // A line is cut at the first backslash or tab, and outer quotes and repeated blanks go.
  // Comments, single letters, words over 40 characters, bare punctuation, arrows and control
  // characters drop the line without counting it. KUBERNETES repeats the first word in other case
  // and is not counted again, so seven are found, with Haus and Team known.
  const std::string file =
      "Kubernetes\\Kubernetes\\\n"
      "Jira\tfeld2\tfeld3\n"
      "# Kommentar\n"
      "   @Autor\n"
      "\n"
      "Haus\n"
      "X\n" +
      std::string(41, 'y') + "\n" + std::string(40, 'z') +
      "\n"
      "...\n"
      "KUBERNETES\n"
      "  'Grafana'  \n"
      "a => b\n"
      "Team\n"
      "Sankt   Pauli\n"
      "Steuer\x01nummer\n";
  EXPECT_EQ(
      parsed(file),
      (DragonImport{
          {"Kubernetes", "Jira", std::string(40, 'z'), "Grafana", "Sankt Pauli"}, 7, 2, 0, 0}));
}

TEST(DragonImport, XmlMode) {
  // Words come from the text of word-like elements or from a "term" attribute. Falsch is not taken
  // because its closing tag differs in case, nor is text inside a nested element. Versteckt,
  // behind an unquoted attribute, is passed over while the element's own text still counts.
  // Entities that name no valid character stay as written: D800 is a surrogate and 1114112 is one
  // past U+10FFFF.
  const std::string file = R"(  <?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE x>
<WordList xmlns:ns="urn:x">
  <Word>Kubernetes</Word>
  <Entry spoken="jira" term="Jira"/>
  <ns:Phrase>Team Nord</ns:Phrase>
  <WRITTEN_FORM>Grafana</WRITTEN_FORM>
  <Word>Falsch</word>
  <Word><b>Verschachtelt</b></Word>
  <Word spoken=ohne term="Versteckt">Figma</Word>
  <Word>Q&amp;A &#228;rger &#x4F;K</Word>
  <Term>Caf&nbsp;&#xD800;&#1114112;&amp</Term>
  <Customword>Zeile&#10;Umbruch</Customword>
</WordList>)";
  EXPECT_EQ(parsed(file),
            (DragonImport{{"Kubernetes", "Jira", "Team Nord", "Grafana", "Figma", "Q&A ärger OK",
                           "Caf&nbsp;&#xD800;&#1114112;&amp", "Zeile Umbruch"},
                          8,
                          0,
                          0,
                          0}));
}

TEST(DragonImport, WordNamesAndEntities) {
  // Case does not matter, and a prefix up to the last colon is ignored: "a:b:phrase" counts as
  // "phrase", but "word:x" as "x".
  for (const auto* name : {U"word", U"WORD", U"x:Term", U"a:b:phrase", U"Written", U"CustomWord",
                           U"WrItTeNfOrM", U"written_form"}) {
    EXPECT_TRUE(is_word_name(name));
  }
  for (const auto* name : {U"words", U"", U"word:x", U"spoken"}) EXPECT_FALSE(is_word_name(name));

  // Entity names must be in lower case, so &AMP; stays, while a plus sign before the digits is
  // accepted.
  EXPECT_EQ(decode_entities(U"&lt;&gt;&quot;&apos;&AMP;&#+65;&#x+41;&#X42;&#;"),
            U"<>\"'&AMP;AAB&#;");
  // Leading zeros count towards the length an entity may have, so the longer form of the same
  // number stays text.
  EXPECT_EQ(decode_entities(U"&#0000000065;&#00000065;"), U"&#0000000065;A");
  EXPECT_EQ(decode_entities(U"a & b; c"), U"a & b; c");
}

TEST(DragonImport, OwnWordsRoomAndLimits) {
  const std::string file = "Kubernetes\nJira\nGrafana\nFigma\nHaus\n";
  // Own words are compared without regard to case or outer blanks, and before the common ones:
  // Haus counts as already there, not as known.
  EXPECT_EQ(parsed(file, {" JIRA ", "haus"}, 100),
            (DragonImport{{"Kubernetes", "Grafana", "Figma"}, 5, 0, 2, 0}));
  // Known words take no room: two fit, Haus is known, and the other two are left out.
  EXPECT_EQ(parsed(file, {}, 2), (DragonImport{{"Kubernetes", "Jira"}, 5, 1, 0, 2}));
  EXPECT_EQ(parsed(file, {}, 0), (DragonImport{{}, 5, 1, 0, 4}));

  std::string many;
  for (int i = 0; i < 5000; ++i) many += "W" + std::to_string(i) + "\n";
  // 5000 words are still accepted; one more refuses the whole file.
  EXPECT_EQ(parsed(many, {}, 100).found, 5000u);
  auto refused = parse_dragon_words(many + "W5000\n", {}, 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Das ist der ganze Dragon-Wortschatz. Bitte in Dragon nur die eigenen Wörter "
            "exportieren.");

  // The error is for files without a single usable word. A file whose words are all known or
  // already there succeeds with an empty list, as AsksForTheFileAndReadsIt shows.
  for (const char* empty : {"", "# nur\n@ Kommentare\n", "<a><b/></a>", "x\n...\n"}) {
    auto none = parse_dragon_words(empty, {}, 100);
    ASSERT_FALSE(none.has_value()) << empty;
    EXPECT_EQ(none.error(), "In der Datei stehen keine Wörter, die Wendrova lesen kann.");
  }
}

TEST(DragonImport, JsonKeys) {
  EXPECT_EQ(dragon_import_to_json({{"A"}, 3, 1, 1, 0}).dump(),
            R"({"words":["A"],"found":3,"known":1,"already":1,"left_out":0})");
}

class ImportCommand : public ::testing::Test {
 protected:
  ImportCommand() : hl_(platform::headless::install()) {}
  platform::headless::HeadlessBackend& hl_;
  testing::TempDir dir_;
};

TEST_F(ImportCommand, AsksForTheFileAndReadsIt) {
  testing::write_file(dir_ / "liste.txt", "Kubernetes\nJira\nHaus\n");
  hl_.dialogs_.answer_next((dir_ / "liste.txt").string());
  auto result = import_dragon_words("Jira\nkuba => Kubernetes\n");
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  // The outer value is success or error, the inner one is empty when the dialog was cancelled.
  // Kubernetes counts as already there because it is the right side of a fixup, Jira because it is
  // a plain word; Haus is known.
  EXPECT_EQ(**result, (DragonImport{{}, 3, 1, 2, 0}));

  const auto requests = hl_.dialogs_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].title, "Wortliste aus Dragon wählen");
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "Dragon-Wortliste");
  EXPECT_EQ(requests[0].filters[0].extensions, (Words{"txt", "xml"}));
  EXPECT_EQ(requests[0].owner_window, "");
}

TEST_F(ImportCommand, MainWindowOwnsTheDialog) {
  platform::WindowOptions main;
  main.label = "main";
  main.page = "index.html";
  ASSERT_TRUE(hl_.windows_.create(main).has_value());
  (void)import_dragon_words("");
  ASSERT_EQ(hl_.dialogs_.requests().size(), 1u);
  EXPECT_EQ(hl_.dialogs_.requests()[0].owner_window, "main");
}

TEST_F(ImportCommand, RoomCountsTheOwnWords) {
  std::string fixups;
  // 99 own words leave room for one of 100: Kubernetes takes it and Jira is left out.
  for (int i = 0; i < 99; ++i) fixups += "Eigen" + std::to_string(i) + "\n";
  testing::write_file(dir_ / "liste.txt", "Kubernetes\nJira\n");
  hl_.dialogs_.answer_next((dir_ / "liste.txt").string());
  auto result = import_dragon_words(fixups);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(**result, (DragonImport{{"Kubernetes"}, 2, 0, 0, 1}));
}

TEST_F(ImportCommand, CancelAndFailures) {
  // No answer was queued, which the dialog treats as cancelled: success without a value.
  auto cancelled = import_dragon_words("");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->has_value());

  const std::string cannot_open = "Die Datei lässt sich nicht öffnen.";
  // A missing file, a folder and an empty path all give the same error; the empty path is not
  // taken for a cancelled dialog.
  for (const std::string& path :
       {(dir_ / "fehlt.txt").string(), dir_.path().string(), std::string()}) {
    hl_.dialogs_.answer_next(path);
    auto result = import_dragon_words("");
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error(), cannot_open) << path;
  }
}

TEST_F(ImportCommand, TenMebibytesAtMost) {
  const std::size_t limit = 10 * 1024 * 1024;
  std::string bytes = "Kubernetes\n";
  // Filled with blanks to exactly 10,485,760 bytes. The blanks form a second line that trims to
  // nothing, so one word is found; a single byte more is refused.
  bytes.resize(limit, ' ');
  testing::write_file(dir_ / "gross.txt", bytes);
  hl_.dialogs_.answer_next((dir_ / "gross.txt").string());
  auto read = import_dragon_words("");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)->found, 1u);

  testing::write_file(dir_ / "gross.txt", bytes + " ");
  hl_.dialogs_.answer_next((dir_ / "gross.txt").string());
  auto refused = import_dragon_words("");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Die Datei ist zu groß für eine Wortliste.");
}

}  // namespace
}  // namespace wendrova::text
