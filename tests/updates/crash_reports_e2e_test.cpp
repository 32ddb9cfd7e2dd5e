// The report chains through the real program on the headless desktop: a first start that hangs,
// crashes or panics on request (WENDROVA_TEST_FAILURE), and a second start that sends what the
// first one left to the stand-in.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "platform/faults.h"
#include "standin/server.h"
#include "support/process.h"
#include "support/support.h"
#include "updates/native_crash.h"
#include "updates/report.h"

namespace wendrova::updates {
namespace {

using namespace std::chrono_literals;

// The condition is tested before the clock, so it is tried at least once even with a limit of
// zero. If it becomes true during the last sleep, that still counts.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Accepts 0x with at least one hex digit in lower case: "0x1f" passes, "0x" and "0x1F" do not.
bool is_offset(const std::string& text) {
  if (!text.starts_with("0x") || text.size() < 3) return false;
  for (char c : text.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

class CrashReportsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    // The crash below must not leave a core file behind.
    testing::no_core_files();
  }

  // Lies under the LOCALAPPDATA that start() sets, so the test looks at the very files the program
  // writes.
  std::filesystem::path data() { return dir_ / "local" / "one.lenticorva.parlendo.desktop"; }

  std::unique_ptr<testing::Process> start(std::optional<std::string> failure) {
    // Options already set are kept and the new one is appended with a colon: "a=1" becomes
    // "a=1:handle_segv=0", and an empty value gets no colon.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // Under the sanitizer its own SIGSEGV handler would stand in for the program's.
    asan += std::string(asan.empty() ? "" : ":") + "handle_segv=0";
    return std::make_unique<testing::Process>(testing::build_dir() / "wendrova",
                                              std::vector<std::string>{"wendrova"},
                                              std::map<std::string, std::optional<std::string>>{
                                                  {"LOCALAPPDATA", (dir_ / "local").string()},
                                                  {"APPDATA", std::nullopt},
                                                  {"XDG_RUNTIME_DIR", dir_.path().string()},
                                                  {"WENDROVA_PLATFORM", "headless"},
                                                  {"PARLENDO_API", server_.base_url()},
                                                  {"ASAN_OPTIONS", asan},
                                                  {"WENDROVA_TEST_FAILURE", failure}});
  }

  bool registered() { return !server_.requests_to("/v1/install").empty(); }

  // A second start sends the waiting report; returns what reached the stand-in.
  base::Json next_start_sends(const char* file) {
    // The report's file disappears only after the request has arrived, so both are awaited before
    // the program is ended; ending it earlier could leave the file behind. The function returns a
    // value, which rules out ASSERT, so a missing report gives null and the caller's checks fail
    // on it.
    auto second = start(std::nullopt);
    EXPECT_TRUE(server_.wait_for_requests("/v1/crash", 1, 15s));
    EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(data() / file); }, 5s));
    second->terminate();
    auto ended = second->wait(20s);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    auto sent = server_.requests_to("/v1/crash");
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return nullptr;
    auto body = sent[0].json();
    EXPECT_TRUE(body);
    return body ? *body : base::Json(nullptr);
  }

  testing::TempDir dir_;
  standin::Server server_;
};

TEST_F(CrashReportsEndToEnd, AStalledUiThreadGivesOneHangReportThatTheNextStartSends) {
  auto first = start("hang");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(data() / kHangFile); }, 30s));
  // Writing the report does not end the program: it still reacts to the request to stop and exits
  // with 0.
  first->terminate();
  auto ended = first->wait(30s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;

  // Has to be read before the second start, which removes the file once it is sent.
  auto report = parse_report(testing::read_file(data() / kHangFile));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->type, "AppHang");
  EXPECT_EQ(report->kind, "hang");
  ASSERT_FALSE(report->frames.empty());
  bool in_program = false;
  // The frames of a hang carry offsets as text and no source position. Other modules may appear
  // among them, but at least one frame has to lie in the program itself.
  for (const auto& frame : report->frames) {
    ASSERT_TRUE(frame.function);
    EXPECT_TRUE(is_offset(*frame.function)) << *frame.function;
    EXPECT_FALSE(frame.file || frame.line);
    if (frame.module == "wendrova") in_program = true;
  }
  EXPECT_TRUE(in_program);

  auto sent = next_start_sends(kHangFile);
  EXPECT_EQ(sent["type"], "AppHang");
  EXPECT_EQ(sent["kind"], "hang");
}

TEST_F(CrashReportsEndToEnd, ACrashIsFoundAtTheNextStartReportedOnceAndMarkedSeen) {
  auto first = start("crash");
  ASSERT_TRUE(wait_for([&] { return registered(); }, 10s));
  auto ended = first->wait(20s);
  // The process must die of the signal itself and not turn it into an exit code.
  EXPECT_EQ(ended.signal, SIGSEGV) << ended.err;
  // The crash leaves only raw traces in the fault folder. The report is made from them at the next
  // start, so this file cannot exist yet.
  EXPECT_FALSE(std::filesystem::exists(data() / kCrashFile));

  auto sent = next_start_sends(kCrashFile);
  EXPECT_EQ(sent["type"], "SIGSEGV");
  EXPECT_FALSE(sent.contains("kind"));
  EXPECT_EQ(sent["appVersion"], kAppVersion);
  ASSERT_TRUE(sent["time"].is_number_unsigned());
  // The mark holds the time of the reported crash in decimal, the same number that was sent, and
  // so tells this crash from a later one.
  EXPECT_EQ(testing::read_file(data() / kNativeCrashSeen),
            std::to_string(sent["time"].get<std::uint64_t>()));
  bool in_program = false;
  for (const auto& frame : sent["frames"]) {
    // A frame may lack its module or function, so both are read with a default instead of failing
    // on a missing key.
    if (frame.value("module", "") == "wendrova" && is_offset(frame.value("function", "")))
      in_program = true;
  }
  EXPECT_TRUE(in_program) << sent.dump();
  // The raw traces are cleared away once they have become a report.
  EXPECT_TRUE(std::filesystem::is_empty(data() / platform::kFaultFolder));
}

TEST_F(CrashReportsEndToEnd, APanicIsReportedWithItsLocationAndTheProgramGoesOn) {
  auto first = start("panic");
  // Unlike a crash, a panic is written to the report file by the running program itself, so it is
  // there before the second start.
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(data() / kCrashFile); }, 15s));
  first->terminate();
  auto ended = first->wait(20s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.err.find("panicked at"), std::string::npos) << ended.err;

  auto sent = next_start_sends(kCrashFile);
  EXPECT_EQ(sent["type"], "panic");
  ASSERT_GE(sent["frames"].size(), 2u);
  // The first frame gives the place, with the bare file name and the line, and the second names
  // the function and its module.
  EXPECT_EQ(sent["frames"][0]["file"], "hang_watchdog.cpp");
  EXPECT_TRUE(sent["frames"][0]["line"].is_number_unsigned());
  EXPECT_EQ(sent["frames"][1]["module"], "wendrova::updates");
  EXPECT_EQ(sent["frames"][1]["function"], "run_test_failure");
}

}  // namespace
}  // namespace wendrova::updates
