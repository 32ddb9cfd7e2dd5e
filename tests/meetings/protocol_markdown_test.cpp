/*
 * Checks the Markdown text made from a meeting's protocol and transcript, and the time stamps in
 * it. protocol_markdown gets the meeting, the speaker names and a ready-made date, and the tests
 * compare its whole output, blank lines and trailing spaces included.
 */
#include "meetings/protocol_markdown.h"

#include <gtest/gtest.h>

#include <string>

namespace wendrova::meetings {
namespace {

// Makes every line one second long; the expected texts show the start times.
audio::Line line(std::string speaker, double start, std::string text) {
  return audio::Line{std::move(speaker), start, start + 1.0, std::move(text)};
}

TEST(ProtocolMarkdown, RendersTheProtocolAndTheTranscriptByteForByte) {
  audio::Meta meta;
  meta.me = "Sprecher 3";
  meta.event = audio::Event{"Kalendertitel", {}};
  audio::Summary summary;
  summary.title = "Sprecher 1 plant";
  summary.summary = "Sprecher 3 berichtet.";
  summary.decisions = {"Sprecher 2 macht es."};
  summary.questions = {"Wann?", "Wo?"};
  meta.summary = summary;
  meta.lines = {line("Sprecher 1", 59.9, "Hallo"), line("Sprecher 2", 60.0, "und"),
                line("Sprecher 1", 61.0, "weiter"), line("Sprecher 3", 3600.0, "Ich auch."),
                line("Sprecher 3", 3601.0, "Fertig.")};
  // Two labels share one name, so their lines at 59.9 and 60.0 join into a single "Anna" block
  // that keeps the first start time. The own label becomes "Ich" without an entry here.
  const audio::SpeakerNames names = {{"Sprecher 1", "Anna"}, {"Sprecher 2", "Anna"}};
  EXPECT_EQ(protocol_markdown(meta, names, "14.03.2026"),
            "# Anna plant\n\n14.03.2026\n\n"
            "## Zusammenfassung\n\nIch berichtet.\n\n"
            "## Entscheidungen\n\n- Anna macht es.\n\n"
            "## Offene Fragen\n\n- Wann?\n- Wo?\n\n"
            "## Transkript\n"
            "\n\n**Anna** (0:59)  \nHallo und weiter"
            "\n\n**Ich** (1:00:00)  \nIch auch. Fertig.\n");
}

TEST(ProtocolMarkdown, SectionsReplaceTheThreePartsAndEmptyPartsAreLeftOut) {
  audio::Meta meta;
  audio::Summary summary;
  summary.title = "   ";
  summary.decisions = {"nicht gezeigt"};
  // The filled section pushes out the decision above, and "Leer" has no items, so its heading is
  // missing too. The blank title has no event to fall back on and becomes "Meeting".
  summary.sections = {{"Sprecher 1 Punkte", {"Sprecher 1 kommt"}}, {"Leer", {}}};
  meta.summary = summary;
  meta.lines = {line("Sprecher 1", -2.0, "Hi")};
  EXPECT_EQ(protocol_markdown(meta, {{"Sprecher 1", "Bo"}}, "01.01.2026"),
            "# Meeting\n\n01.01.2026\n\n## Sprecher 1 Punkte\n\n- Bo kommt\n\n"
            "## Transkript\n\n\n**Bo** (0:00)  \nHi\n");
}

TEST(ProtocolMarkdown, WithoutProtocolAndLinesOnlyTitleDateAndHeading) {
  audio::Meta meta;
  meta.event = audio::Event{" Jour fixe ", {}};
  EXPECT_EQ(protocol_markdown(meta, {}, "02.02.2026"),
            "# Jour fixe\n\n02.02.2026\n\n## Transkript\n\n");
}

TEST(MarkdownTime, MinutesBelowAnHourThenHours) {
  // Fractions are cut, not rounded, so 3599.99 stays below the hour. 36247 is 10 hours, 4 minutes
  // and 7 seconds; minutes get a leading zero once hours are shown, and negative times count as 0.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0:00"},      {5.2, "0:05"},       {59.9, "0:59"},        {750.0, "12:30"},
      {3599.99, "59:59"}, {3600.0, "1:00:00"}, {36247.0, "10:04:07"}, {-2.0, "0:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(markdown_time(seconds), text) << seconds;
}

}  // namespace
}  // namespace wendrova::meetings
