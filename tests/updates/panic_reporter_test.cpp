/*
 * Follows a panic from its stack text to the crash report on disk. The first tests feed text to
 * parse_stack_frames and panic_report and compare the frames they give. The PanicHook tests raise
 * real panics inside shell::run_guarded, with the reporter installed over a recording hook, and
 * then read crash.json back. The order matters there: the reporter wraps whichever hook is set
 * when it is installed, and writes its report before calling that hook.
 */
#include "updates/panic_reporter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/headless/headless.h"
#include "support/support.h"

// Outside the anonymous namespace, so that the stack names it.
namespace wendrova::updates::panic_test {
// Not inlined, so that the function keeps a stack frame of its own for the hook test to find.
[[gnu::noinline]] void raise_test_panic() { shell::panic("Testpanik"); }
}  // namespace wendrova::updates::panic_test

namespace wendrova::updates {
namespace {

// A frame without file and line, as a symbol gives when no location line follows it.
Frame fn(std::optional<std::string> module, std::string function) {
  return Frame{std::move(module), std::move(function), {}, {}};
}

TEST(ParseStackFrames, CleansSymbolsAndAttachesLocations) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<Frame> frames;
  } cases[] = {
      {"closure segment and hash",
       "  3: wendrova_lib::capture::run::{{closure}}::h0123456789abcdef",
       {fn("wendrova_lib::capture", "run")}},
      {"this program's lambdas",
       "0: wendrova::app::setup_app::{closure#1}",
       {fn("wendrova::app", "setup_app")}},
      {"two closures and a numbered one",
       "0: a::b::{{closure}}::{{closure}}\n1: a::c::{closure#12}",
       {fn("a", "b"), fn("a", "c")}},
      {"a hash of 15 digits stays", "0: a::b::h012345678901234", {fn("a::b", "h012345678901234")}},
      {"a hash that is not hex stays",
       "0: a::b::hxyzxyzxyzxyzxyzx",
       {fn("a::b", "hxyzxyzxyzxyzxyzx")}},
      {"no path", "0: main", {fn(std::nullopt, "main")}},
      {"skipped: standard library, internals, unknown, the hook",
       "0: std::rt::x\n1: __libc_start_main\n2: <unknown>\n3: <std::X as Y>::f\n"
       "4: wendrova::updates::install_panic_reporter::{closure#1}\n"
       "5: wendrova::shell::panic\n6: wendrova::shell::run_guarded\n7: a::kept",
       {fn("a", "kept")}},
      {"numbers that are not digits", "1a: a::b\n: a::c\nx: a::d", {}},
      {"location lines",
       "0: a::f\n   at /src/a/f.cpp:10:5\n   at /src/a/other.cpp:99:1\n1: std::x\n"
       "   at /usr/include/x.h:1:1\n2: a::g\n   at C:\\src\\g.rs:7:2",
       {Frame{"a", "f", "f.cpp", 10}, Frame{"a", "g", "g.rs", 7}}},
      {"a location before any frame", "at /a.cpp:1:1\n0: a::f", {fn("a", "f")}},
      {"lines beyond the limit, signed, too long, with a plus",
       "0: a::f\nat x.cpp:10000001:1\n1: a::g\nat x.cpp:-5:1\n2: a::h\nat x.cpp:99999999999:1\n"
       "3: a::i\r\nat x.cpp:+12:1\r\n",
       {Frame{"a", "f", "x.cpp", {}}, Frame{"a", "g", "x.cpp", {}}, Frame{"a", "h", "x.cpp", {}},
        Frame{"a", "i", "x.cpp", 12}}},
      {"fewer colons",
       "0: a::f\nat 12:3\n1: a::g\nat 5",
       {Frame{"a", "f", {}, 12}, Frame{"a", "g", {}, {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stack_frames(c.text), c.frames) << c.name;
}

TEST(PanicReport, StartsWithTheLocationAndHoldsAtMostFiftyFrames) {
  shell::PanicInfo info;
  info.file = "/work/src/app/run.cpp";
  info.line = 42;
  std::string stack;
  // 60 frames, f0 to f59, are more than a report holds.
  for (int i = 0; i < 60; ++i) stack += std::to_string(i) + ": a::f" + std::to_string(i) + "\n";
  auto report = panic_report(info, stack, "unknown", 77);
  EXPECT_EQ(report.type, "panic");
  EXPECT_FALSE(report.kind);
  EXPECT_EQ(report.time, 77u);
  ASSERT_EQ(report.frames.size(), kMaxReportFrames);
  EXPECT_EQ(report.frames[0], (Frame{{}, {}, "run.cpp", 42}));
  EXPECT_EQ(report.frames[1], fn("a", "f0"));
  // The location takes the first of the 50 places, which leaves 49 for the stack: f0 to f48.
  EXPECT_EQ(report.frames[49], fn("a", "f48"));

  // A foreign exception has no location: the stack alone.
  auto foreign = panic_report(shell::PanicInfo{"t", "m", "<unknown>", "", 0}, "0: a::f", "u", 1);
  EXPECT_EQ(foreign.frames, std::vector<Frame>{fn("a", "f")});
  // One above the limit: the line is left out but the file name stays.
  info.line = kMaxReportLine + 1;
  EXPECT_EQ(panic_report(info, "", "u", 1).frames,
            (std::vector<Frame>{Frame{{}, {}, "run.cpp", {}}}));
}

class PanicHook : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::headless::install();
    // The panic hook is global to the process, so the one found here is put back in TearDown for
    // later tests.
    saved_ = shell::take_panic_hook();
  }
  void TearDown() override { shell::set_panic_hook(saved_); }

  // Installs the reporter over a hook that notes whether crash.json was there when it ran.
  void install(const std::filesystem::path& dir) {
    // Must be set before install_panic_reporter, which keeps the current hook as the one to call
    // afterwards. Looking for the file inside the hook proves that the report was already written
    // by then.
    shell::set_panic_hook([this, dir](const shell::PanicInfo& info) {
      ++previous_calls_;
      report_existed_ = std::filesystem::exists(dir / kCrashFile);
      message_ = info.message;
    });
    install_panic_reporter(dir);
  }

  testing::TempDir dir_;
  shell::PanicHook saved_;
  int previous_calls_ = 0;
  bool report_existed_ = false;
  std::string message_;
};

TEST_F(PanicHook, APanicWritesTheLocationAndTheProgramsOwnFramesThenCallsThePreviousHook) {
  install(dir_.path());
  // run_guarded catches the panic and returns false, so the test goes on and can look at the
  // result.
  EXPECT_FALSE(shell::run_guarded("test", [] { panic_test::raise_test_panic(); }));
  EXPECT_EQ(previous_calls_, 1);
  EXPECT_TRUE(report_existed_);
  EXPECT_EQ(message_, "Testpanik");

  auto loaded = load_report(dir_.path(), kCrashFile);
  ASSERT_TRUE(loaded);
  const auto& frames = loaded->second.frames;
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].file, "panic_reporter_test.cpp");
  // The line of the shell::panic call in raise_test_panic. It has to follow whenever lines are
  // added or removed above that call.
  EXPECT_EQ(frames[0].line, 12u);
  EXPECT_FALSE(frames[0].module || frames[0].function);
  EXPECT_EQ(frames[1], fn("wendrova::updates::panic_test", "raise_test_panic"));
  // Frames of the standard library and of the panic machinery must be filtered out, or they would
  // stand before the program's own.
  for (const auto& frame : frames) {
    EXPECT_FALSE(frame.module && frame.module->starts_with("std")) << *frame.module;
    EXPECT_NE(frame.function, "panic");
    EXPECT_NE(frame.function, "report_panic");
  }
}

TEST_F(PanicHook, ThePreviousHookRunsAlsoWhenTheReportCannotBeWritten) {
  // The directory is never created, so the report cannot be written. That failure must not keep
  // the previous hook from running.
  install(dir_ / "missing");
  EXPECT_FALSE(shell::run_guarded("test", [] { shell::panic("x"); }));
  EXPECT_EQ(previous_calls_, 1);
  EXPECT_FALSE(report_existed_);
}

}  // namespace
}  // namespace wendrova::updates
