/*
 * Checks the text sent for a summary: how transcript lines are merged into paragraphs, and the
 * exact JSON body built around a transcript.
 */
#include "api/protocol_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wendrova::api {
namespace {

// The two times are fixed because they do not show up in the expected text.
audio::Line line(std::string speaker, std::string text) {
  return audio::Line{std::move(speaker), 0.0, 1.0, std::move(text)};
}

TEST(TranscriptText, OneParagraphPerChangeOfSpeaker) {
  struct Case {
    std::vector<audio::Line> lines;
    std::optional<std::string> me;
    std::string expected;
  };
  // Neighbouring lines of one speaker are joined by a space, and a return to an earlier speaker
  // opens a new paragraph. The speaker named in me is shown as "Ich"; an empty line still gets its
  // label.
  const Case cases[] = {
      {{line("Sprecher 1", "Hallo"), line("Sprecher 1", "zusammen"), line("Sprecher 2", "Danke")},
       "Sprecher 2",
       "Sprecher 1: Hallo zusammen\n\nIch: Danke"},
      {{line("Sprecher 1", "a"), line("Sprecher 2", "b"), line("Sprecher 1", "c")},
       std::nullopt,
       "Sprecher 1: a\n\nSprecher 2: b\n\nSprecher 1: c"},
      {{line("Sprecher 1", "a"), line("Sprecher 2", "")},
       std::nullopt,
       "Sprecher 1: a\n\nSprecher 2: "},
      {{}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    audio::Meta meta;
    meta.lines = c.lines;
    meta.me = c.me;
    EXPECT_EQ(transcript_text(meta), c.expected);
  }
}

TEST(SummaryRequestBody, KeysInByteOrderWithTheTemplateOnlyWhenGiven) {
  SummaryRequest request{"Zeile \"1\"\nZeile 2", "de", "", std::nullopt, std::nullopt};
  EXPECT_EQ(summary_request_body(request),
            R"({"lang":"de","recordingId":"","transcript":"Zeile \"1\"\nZeile 2"})");
  // An empty name is still a given one: the key is written with an empty value, whereas nullopt
  // leaves it out.
  request.template_name = "";
  EXPECT_EQ(summary_request_body(request),
            R"({"lang":"de","recordingId":"","template":"","transcript":"Zeile \"1\"\nZeile 2"})");
}

}  // namespace
}  // namespace wendrova::api
