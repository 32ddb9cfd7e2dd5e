/*
 * Checks how a summary is read from JSON, written back and read as part of a recording's meta
 * data. read_summary_body takes text and read_summary a parsed value; both give an empty optional
 * when the input does not fit. summary_to_json writes the object form, which read_summary must
 * take back without loss. parse_meta passes the failure of a nested summary on to the whole
 * record.
 */
#include "audio/protocol_record.h"

#include <gtest/gtest.h>

#include <string>

namespace wendrova::audio {
namespace {

// Unknown keys are skipped whatever they hold, but a repeated key, a null, a wrong type or text
// after the value refuses the whole body. The array form goes by position and may stop early, as
// ["T","S"] does; a ninth element is too many. 1e400 is valid JSON but does not fit a double, so
// it is refused rather than read as infinity.
TEST(ReadSummaryBody, ReadsTheObjectAndArrayFormsStrictly) {
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {" {\"title\":\"T\"} \n\t", true},
      {R"({"title":null})", false},
      {R"({"todos":[],"todos":[]})", false},
      {R"({"extra":{"a":[1,{"b":null}]},"more":[[]]})", true},
      {R"(["T","S"])", true},
      {R"(["T","S",[],[],[],[],"allgemein",[],"neun"])", false},
      {R"({"title":"T"} {})", false},
      {R"({"names":[{"speaker":"Sprecher 1","confidence":"0.9"}]})", false},
      {R"({"names":[{"speaker":"Sprecher 1","confidence":1e400}]})", false},
      {R"({"names":[{"speaker":"Sprecher 1","confidence":-1e999}]})", false},
      {R"({"names":[["Sprecher 1","Anna",0.5,"x"]]})", false},
      {R"({"decisions":null})", false},
      {R"({"decisions":["a",1]})", false},
      {R"({"sections":[{"title":"A","items":"x"}]})", false},
      {R"({"sections":[["A",["x"]]]})", true},
      {"null", false},
      {"\"Titel\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_summary_body(c.body).has_value(), c.ok) << c.body;
}

TEST(ReadSummaryBody, MissingKeysTakeTheirEmptyValues) {
  // The two names use the object and the array form side by side: the form is decided for each
  // element, not once for the body.
  auto summary = read_summary_body(
      R"({"names":[{"speaker":"Sprecher 1"},["Sprecher 2","Bo",1]],"sections":[{"title":"A"}]})");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->title, "");
  ASSERT_EQ(summary->names.size(), 2u);
  EXPECT_EQ(summary->names[0].name, "");
  EXPECT_EQ(summary->names[0].confidence, 0.0);
  EXPECT_EQ(summary->names[1].confidence, 1.0);
  ASSERT_EQ(summary->sections.size(), 1u);
  EXPECT_TRUE(summary->sections[0].items.empty());
  auto array = read_summary_body(R"(["Titel","Absatz"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->title, "Titel");
  EXPECT_EQ(array->summary, "Absatz");
  EXPECT_TRUE(array->decisions.empty());
}

TEST(SummaryToJson, LeavesOutAnEmptyTemplateAndEmptySectionsAndReadsBackEqual) {
  audio::Summary plain;
  plain.title = "T";
  plain.names = {{"Sprecher 1", "Anna", 0.75}};
  // Only template and sections vanish when empty; the other lists are written as []. The
  // confidence 0.75 is exact in binary, so its text is stable.
  EXPECT_EQ(base::to_compact_json(summary_to_json(plain)),
            R"({"title":"T","summary":"","decisions":[],"todos":[],"questions":[],)"
            R"("names":[{"speaker":"Sprecher 1","name":"Anna","confidence":0.75}]})");
  audio::Summary sections = plain;
  sections.sections = {{"Punkte", {"a"}}};
  const std::string text = base::to_compact_json(summary_to_json(sections));
  EXPECT_EQ(text.find("\"template\""), std::string::npos);
  EXPECT_NE(text.find(R"("sections":[{"title":"Punkte","items":["a"]}])"), std::string::npos);
  // Equality is checked on the written text, which covers each field the writer puts out.
  for (const auto& s : {plain, sections}) {
    auto back = read_summary(summary_to_json(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(base::to_compact_json(summary_to_json(*back)),
              base::to_compact_json(summary_to_json(s)));
  }
}

// Inside meta a null summary is allowed and means there is none, whereas read_summary_body refuses
// a bare null.
TEST(MetaSummary, ANullSummaryIsNoProtocolAndABadOneMakesMetaUnreadable) {
  auto none = audio::parse_meta(R"({"id":"1-a","summary":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->summary);
  EXPECT_FALSE(audio::parse_meta(R"({"id":"1-a","summary":{"todos":"x"}})"));
  auto array =
      audio::parse_meta(R"({"id":"1-a","summary":["T"],"lines":[["Sprecher 1",0,1.5,"Hi"]]})");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->summary->title, "T");
  EXPECT_EQ(array->lines.at(0).end, 1.5);
  // A line in array form needs all four values; one that lacks its text fails the whole record.
  EXPECT_FALSE(audio::parse_meta(R"({"lines":[["Sprecher 1",0,1.5]]})"));
}

}  // namespace
}  // namespace wendrova::audio
