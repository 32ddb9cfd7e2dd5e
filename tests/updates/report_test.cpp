/*
 * Pins down the report format and its files: the exact JSON text, writing and loading crash.json,
 * and the helpers that clean text and shorten frame lists. The file tests share a temporary
 * directory and go through write_crash_report and load_report. Loading has three outcomes: a valid
 * file is returned and stays, a file that is not a report is deleted, and one that cannot be read
 * is left in place.
 */
#include "updates/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::updates {
namespace {

std::string json_of(const Report& report) {
  std::string out;
  write_report_json(report, out);
  return out;
}

// The process, device and app version are not set here; the values expected in the JSON are the
// defaults of Report. The kind also decides the type: with one it is AppHang, without one SIGSEGV.
Report sample(std::optional<std::string> kind, std::vector<Frame> frames) {
  Report report;
  report.platform = "linux";
  report.os_version = "unknown";
  report.type = kind ? "AppHang" : "SIGSEGV";
  report.kind = std::move(kind);
  report.time = 1700000000;
  report.frames = std::move(frames);
  return report;
}

// A complete report without a kind, used as the pending file that a failed write must leave
// unchanged byte for byte.
constexpr const char* kValid =
    R"({"platform":"linux","process":"app","appVersion":"1.3.4","osVersion":"unknown",)"
    R"("device":"computer","type":"panic","time":12,"frames":[{"file":"a.cpp","line":3}]})";

class ReportFiles : public ::testing::Test {
 protected:
  void SetUp() override { platform::headless::install(); }
  std::filesystem::path crash() { return dir_ / kCrashFile; }
  testing::TempDir dir_;
};

TEST(ReportJson, IsOneLineWithTheKeysInRecordOrderAndAbsentValuesLeftOut) {
  EXPECT_EQ(json_of(sample("hang", {Frame{{}, "0x1a", {}, {}}, Frame{{}, {}, "a.cpp", 7}})),
            R"({"platform":"linux","process":"app","appVersion":"1.3.4","osVersion":"unknown",)"
            R"("device":"computer","type":"AppHang","kind":"hang","time":1700000000,)"
            R"("frames":[{"function":"0x1a"},{"file":"a.cpp","line":7}]})");
  // Without a kind, "type" is followed by "time"; no frames is an empty array.
  EXPECT_EQ(json_of(sample(std::nullopt, {})),
            R"({"platform":"linux","process":"app","appVersion":"1.3.4","osVersion":"unknown",)"
            R"("device":"computer","type":"SIGSEGV","time":1700000000,"frames":[]})");
  // The writer keeps an empty frame as {}. Dropping such frames is the work of take_frames, not of
  // the writer.
  EXPECT_TRUE(
      json_of(sample(std::nullopt, {Frame{"m", "f", "x.cpp", 1}, Frame{}}))
          .ends_with(R"("frames":[{"module":"m","function":"f","file":"x.cpp","line":1},{}]})"));
}

TEST_F(ReportFiles, AWrittenReportReadsBackTheSame) {
  auto report = sample("hang", {Frame{"wendrova", "0x10", {}, {}}, Frame{{}, {}, "b.cpp", 9}});
  ASSERT_TRUE(write_crash_report(dir_.path(), report));
  // The report is written under the temporary name first, and nothing may be left there after a
  // success.
  EXPECT_FALSE(std::filesystem::exists(dir_ / kCrashTemp));
  auto loaded = load_report(dir_.path(), kCrashFile);
  ASSERT_TRUE(loaded);
  // The first part of the result is the path of the file that was read, the second the report
  // itself.
  EXPECT_EQ(loaded->first, crash());
  EXPECT_EQ(loaded->second, report);
}

// The new report goes to crash.tmp before crash.json is touched, so a failure there cannot damage
// the report still waiting.
TEST_F(ReportFiles, AFailedWriteLeavesThePendingReportAlone) {
  testing::write_file(crash(), kValid);
  std::filesystem::create_directory(dir_ / kCrashTemp);  // crash.tmp cannot be opened
  EXPECT_FALSE(write_crash_report(dir_.path(), sample(std::nullopt, {})));
  EXPECT_EQ(testing::read_file(crash()), kValid);
}

TEST_F(ReportFiles, FilesThatAreNotReportsAreDeletedAndGiveNothing) {
  // The reader is strict about known fields: doubled keys, wrong types, negative or fractional
  // times and missing frames all fail. 4294967296 is 2^32, one more than a 32-bit line number
  // holds. The array form needs exactly nine values, so the last two cases fail with eight and
  // ten, and a frame given as an array may have at most four.
  const char* cases[] = {
      "",
      "{}",
      "[]",
      R"("text")",
      // Something after the value.
      R"({"platform":"linux","process":"app","appVersion":"1","osVersion":"u","device":"c",)"
      R"("type":"panic","time":1,"frames":[]} x)",
      R"({"platform":"linux","process":"app","appVersion":"1","osVersion":"u","device":"c",)"
      R"("type":"panic","time":-1,"frames":[]})",
      R"({"platform":"linux","process":"app","appVersion":"1","osVersion":"u","device":"c",)"
      R"("type":"panic","time":1.5,"frames":[]})",
      R"({"platform":"linux","process":"app","appVersion":"1","osVersion":"u","device":"c",)"
      R"("type":"panic","time":"1","frames":[]})",
      R"({"platform":"linux","process":"app","appVersion":"1","osVersion":"u","device":"c",)"
      R"("type":"panic","time":1})",
      // A key twice, at the top and inside a frame.
      R"({"platform":"linux","platform":"linux","process":"app","appVersion":"1","osVersion":"u",)"
      R"("device":"c","type":"panic","time":1,"frames":[]})",
      R"({"platform":"linux","process":"app","appVersion":"1","osVersion":"u","device":"c",)"
      R"("type":"panic","time":1,"frames":[{"line":1,"line":2}]})",
      R"({"platform":"linux","process":"app","appVersion":"1","osVersion":"u","device":"c",)"
      R"("type":"panic","time":1,"frames":[{"line":4294967296}]})",
      R"({"platform":"linux","process":"app","appVersion":"1","osVersion":"u","device":"c",)"
      R"("type":"panic","time":1,"frames":[["m","f","x",1,"extra"]]})",
      R"({"platform":"linux","process":"app","appVersion":"1","osVersion":"u","device":"c",)"
      R"("type":7,"time":1,"frames":[]})",
      R"(["linux","app","1","u","c","panic",null,1])",
      R"(["linux","app","1","u","c","panic",null,1,[],0])",
  };
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  // Above the read cap: kept, it would hold off every later report.
  texts.push_back(R"({"platform":"linux","process":"app","appVersion":"1","osVersion":"u",)"
                  R"("device":"c","type":"panic","time":1,"frames":[]})" +
                  std::string(std::size_t{1} << 20, ' '));
  for (const auto& text : texts) {
    // Each file is written anew, because the load before it must have deleted the last one.
    testing::write_file(crash(), text);
    EXPECT_FALSE(load_report(dir_.path(), kCrashFile)) << text.substr(0, 80);
    EXPECT_FALSE(std::filesystem::exists(crash())) << text.substr(0, 80);
  }
}

// As an array, a report lists its values in the order in which the writer puts the keys, with null
// for an absent kind. Frame arrays may stop early: ["m"] has only a module, and [null,"f"] only a
// function. Both forms can be mixed in one list, and unknown keys are ignored at the top and
// inside frames.
TEST_F(ReportFiles, TheReaderTakesOtherOrdersUnknownKeysANullKindAndTheArrayForms) {
  struct Case {
    const char* text;
    std::optional<std::string> kind;
    std::vector<Frame> frames;
  } cases[] = {
      {R"({"frames":[],"time":12,"type":"panic","device":"computer","osVersion":"unknown",)"
       R"("appVersion":"1.3.4","process":"app","platform":"linux","extra":{"a":[1]},"kind":null})",
       std::nullopt,
       {}},
      {R"(["linux","app","1.3.4","unknown","computer","panic","hang",12,)"
       R"([["m"],[null,"f"],["m","f","x.cpp",4],{"file":"y.cpp","other":1}]])",
       "hang",
       {Frame{"m", {}, {}, {}}, Frame{{}, "f", {}, {}}, Frame{"m", "f", "x.cpp", 4},
        Frame{{}, {}, "y.cpp", {}}}},
  };
  for (const auto& c : cases) {
    testing::write_file(crash(), c.text);
    auto loaded = load_report(dir_.path(), kCrashFile);
    ASSERT_TRUE(loaded) << c.text;
    EXPECT_EQ(loaded->second.kind, c.kind);
    EXPECT_EQ(loaded->second.time, 12u);
    EXPECT_EQ(loaded->second.frames, c.frames);
    // Loading a valid report does not use it up; the file is still there afterwards.
    EXPECT_TRUE(std::filesystem::exists(crash()));
  }
  // Written again, an unknown key is gone.
  testing::write_file(crash(), cases[0].text);
  EXPECT_EQ(json_of(load_report(dir_.path(), kCrashFile)->second).find("extra"), std::string::npos);
}

TEST_F(ReportFiles, AFileThatCannotBeReadIsKeptAndAMissingOneDeletesNothing) {
  EXPECT_FALSE(load_report(dir_.path(), kCrashFile));
  // A directory under the report's name exists but cannot be read as a file. It must survive,
  // unlike a file whose content was read and refused.
  std::filesystem::create_directory(crash());
  EXPECT_FALSE(load_report(dir_.path(), kCrashFile));
  EXPECT_TRUE(std::filesystem::is_directory(crash()));
}

// White space at both ends is trimmed, a blank inside becomes "_", and any other character not
// allowed becomes "?". This counts characters, not bytes: "ß" takes two bytes in UTF-8 but gives a
// single "?". Text with nothing left after trimming gives no value instead of an empty string, and
// 250 characters are cut to 200.
TEST(SanitizeReportText, KeepsWhatReportsMayHoldAndMarksTheRest) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  zwei Worte  ", "zwei_Worte"},
      {"Straße", "Stra?e"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::string(250, 'a'), std::string(200, 'a')},
      {"a\tb", "a?b"},
      {"\u3000x\u00a0", "x"},  // Unicode white space is trimmed too
      {"wendrova::a<std::vector<b::C>>::[T]", "wendrova::a<std::vector<b::C>>::[T]"},
      {"_$.:<>[]()/,+#@&*'-", "_$.:<>[]()/,+#@&*'-"},
      {"\"%!\\", "????"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_report_text(c.in), c.out) << c.in;
}

TEST(CodeFrame, NamesTheModuleFileAndTheOffsetInHex) {
  EXPECT_EQ(code_frame("/usr/lib/libc.so.6", 0x2a), (Frame{"libc.so.6", "0x2a", {}, {}}));
  // Backslashes separate folders too, whatever system the test runs on, and offset 0 is still
  // written as 0x0.
  EXPECT_EQ(code_frame("C:\\x\\ntdll.dll", 0), (Frame{"ntdll.dll", "0x0", {}, {}}));
  EXPECT_EQ(code_frame(std::nullopt, 0x7fff0010), (Frame{{}, "0x7fff0010", {}, {}}));
  // A path that ends in a separator has no file name, so the frame carries no module, just as with
  // no path at all.
  EXPECT_EQ(code_frame("/lib/", 1), (Frame{{}, "0x1", {}, {}}));
}

TEST(TakeFrames, DropsEmptyFramesAndKeepsFifty) {
  std::vector<Frame> frames(60, Frame{{}, "f", {}, {}});
  // With the empty frame in front there are 61. It has to be dropped before the list is cut:
  // cutting to 50 first and dropping it afterwards would leave 49.
  frames.insert(frames.begin(), Frame{});
  auto taken = take_frames(frames);
  EXPECT_EQ(taken.size(), kMaxReportFrames);
  EXPECT_FALSE(taken.front().empty());
}

}  // namespace
}  // namespace wendrova::updates
