/*
 * Checks how fault records left in the fault folder by an earlier run become crash.json at the
 * next start. Each test prepares the folder, the marker file or a waiting report, then calls
 * check_native_crashes on a temporary directory. The marker holds a time in whole seconds up to
 * which faults count as handled, so it, the fault files and the report are checked together.
 * Nothing here crashes: the records are plain text written by the fixture, and a manual clock
 * fixes the present.
 */
#include "updates/native_crash.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::updates {
namespace {

// In seconds, like the times in fault records and in the marker.
constexpr std::uint64_t kNow = 1'700'000'000;

class NativeCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::headless::install();
    // The clock belongs to the fixture, so TearDown has to unset it before the fixture is
    // destroyed.
    base::set_default_clock(&clock_);
  }
  void TearDown() override { base::set_default_clock(nullptr); }

  // A record as the fault handler writes it.
  void fault(const std::string& name, std::uint64_t time, std::string version = "1.3.4",
             std::string frames =
                 "frame 5555000010 5555000000 /opt/wendrova/wendrova\n"
                 "frame 7f0000000020 7f0000000000 /lib/libc.so.6\n") {
    // The temporary directory starts without the fault folder, and a test may call this more than
    // once.
    std::filesystem::create_directories(dir_ / platform::kFaultFolder);
    testing::write_file(dir_ / platform::kFaultFolder / (name + ".fault"),
                        "signal SIGSEGV\naddress 10\ntime " + std::to_string(time) + "\nversion " +
                            version + "\n" + frames + "end\n");
  }
  bool fault_kept(const std::string& name) {
    return std::filesystem::exists(dir_ / platform::kFaultFolder / (name + ".fault"));
  }
  void marker(const std::string& text) { testing::write_file(dir_ / kNativeCrashSeen, text); }
  std::string marker() { return testing::read_file(dir_ / kNativeCrashSeen); }
  std::optional<Report> crash() {
    auto loaded = load_report(dir_.path(), kCrashFile);
    if (!loaded) return std::nullopt;
    return loaded->second;
  }

  // The clock counts milliseconds. The extra 250 must vanish when the time is turned into seconds:
  // 1700000000250 becomes 1700000000.
  base::ManualClock clock_{kNow * 1000 + 250};
  testing::TempDir dir_;
};

// With no marker and no faults, the marker is set to the start of the look-back window, not to the
// present.
TEST_F(NativeCrash, TheFirstStartWithoutFaultsMarksTheLastSevenDaysAsSeen) {
  check_native_crashes(dir_.path());
  EXPECT_EQ(marker(), std::to_string(kNow - kFaultLookBackSecs));
  EXPECT_FALSE(crash());
}

TEST_F(NativeCrash, TheNewestUnseenFaultBecomesTheCrashReportAndMovesTheMarker) {
  marker("1000");
  fault("a", kNow - 300);
  // Three rules meet in this record: the version loses its fourth part, the repeated frame is
  // merged, and a frame whose module is "-" keeps its bare address.
  fault("b", kNow - 100, "1.3.2.0",
        "frame 5555000010 5555000000 /opt/wendrova/wendrova\n"
        "frame 5555000010 5555000000 /opt/wendrova/wendrova\n"
        "frame 99 0 -\n");
  fault("c", kNow - 200);
  check_native_crashes(dir_.path());
  auto report = crash();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->type, "SIGSEGV");
  EXPECT_FALSE(report->kind);
  EXPECT_EQ(report->time, kNow - 100);
  EXPECT_EQ(report->app_version, "1.3.2");
  EXPECT_EQ(report->os_version, "unknown");
  // The first offset is the address minus the module base: 5555000010 - 5555000000 = 10, in hex.
  EXPECT_EQ(report->frames,
            (std::vector<Frame>{Frame{"wendrova", "0x10", {}, {}}, Frame{{}, "0x99", {}, {}}}));
  EXPECT_EQ(marker(), std::to_string(kNow - 100));
  // All three are handled now: the newest is reported, the others passed over.
  EXPECT_FALSE(fault_kept("a") || fault_kept("b") || fault_kept("c"));
}

TEST_F(NativeCrash, AFaultAtTheMarkersTimeIsNotReportedOneSecondLaterIs) {
  // The blank and the newline are tolerated on reading. They also show below that the marker was
  // not rewritten, since a rewrite would leave bare digits.
  marker(" " + std::to_string(kNow - 50) + "\n");
  fault("same", kNow - 50);
  check_native_crashes(dir_.path());
  EXPECT_FALSE(crash());
  EXPECT_EQ(marker(), " " + std::to_string(kNow - 50) + "\n");  // unchanged
  fault("later", kNow - 49);
  check_native_crashes(dir_.path());
  ASSERT_TRUE(crash());
  EXPECT_EQ(crash()->time, kNow - 49);
}

// A pending report is never replaced by a newer fault. The marker moves to the present and the
// fault file goes, so the fault is not reported at a later start either.
TEST_F(NativeCrash, AWaitingCrashReportSkipsTheScanAndPassesOverEverythingUntilNow) {
  marker("1000");
  fault("a", kNow - 10);
  Report waiting = new_report("panic");
  ASSERT_TRUE(write_crash_report(dir_.path(), waiting));
  check_native_crashes(dir_.path());
  EXPECT_EQ(crash(), waiting);
  EXPECT_EQ(marker(), std::to_string(kNow));
  EXPECT_FALSE(fault_kept("a"));
}

TEST_F(NativeCrash, AMarkerInTheFutureFindsNothing) {
  marker(std::to_string(kNow + 100));
  fault("a", kNow);
  check_native_crashes(dir_.path());
  EXPECT_FALSE(crash());
  EXPECT_EQ(marker(), std::to_string(kNow + 100));
}

TEST_F(NativeCrash, FaultsOlderThanSevenDaysAreNotReportedEvenBeforeAnOldMarker) {
  // Both limits apply. The fault is much newer than marker 5, yet lies ten seconds outside the
  // seven-day window.
  marker("5");
  fault("old", kNow - kFaultLookBackSecs - 10);
  check_native_crashes(dir_.path());
  EXPECT_FALSE(crash());
  EXPECT_EQ(marker(), "5");
}

TEST_F(NativeCrash, AReportThatCannotBeWrittenLeavesTheMarkerAndTheFaultForTheNextStart) {
  marker("1000");
  fault("a", kNow - 10);
  // A directory at the temporary file's path makes the write fail; removing it lets the second
  // check succeed with the same fault.
  std::filesystem::create_directory(dir_ / kCrashTemp);
  check_native_crashes(dir_.path());
  EXPECT_EQ(marker(), "1000");
  EXPECT_TRUE(fault_kept("a"));
  std::filesystem::remove(dir_ / kCrashTemp);
  check_native_crashes(dir_.path());
  EXPECT_TRUE(crash());
  EXPECT_EQ(marker(), std::to_string(kNow - 10));
}

// Surrounding white space and a plus sign are accepted. 18446744073709551616 is 2^64, one more
// than 64 bits hold, so it counts as missing instead of wrapping to 0.
TEST_F(NativeCrash, TheMarkerIsReadLikeANumberAndAnythingElseCountsAsMissing) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {" 123\n", 123},
      {"+7", 7},
      {"12a", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : cases) {
    marker(c.text);
    EXPECT_EQ(read_native_crash_seen(dir_.path()), c.value) << c.text;
  }
  std::filesystem::remove(dir_ / kNativeCrashSeen);
  EXPECT_FALSE(read_native_crash_seen(dir_.path()));
}

TEST(FaultVersion, TakesThreePartsOfTheVersionOrThisProgramsOwn) {
  struct Case {
    const char* version;
    const char* app_version;
  } cases[] = {{"1.3.2.0", "1.3.2"},
               {"", "1.3.4"},
               {"   ", "1.3.4"},
               {"2.0", "2.0"},
               {"1.2.3-beta", "1.2.3beta"}};
  for (const auto& c : cases) {
    // Time 10 lies above the 0 passed to the scan, so the fault is found and only its version text
    // varies.
    platform::NativeFault fault{"x", 10, "SIGBUS", c.version, {}};
    auto found = scan_native_crashes({fault}, 0, "unknown");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->second.app_version, c.app_version) << c.version;
    EXPECT_EQ(found->second.type, "SIGBUS");
  }
  // The limit counts characters: three of them give "a.b".
  EXPECT_EQ(sanitize_version_text("a.b-c d", 3), "a.b");
}

}  // namespace
}  // namespace wendrova::updates
