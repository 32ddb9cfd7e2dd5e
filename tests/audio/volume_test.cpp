// Lowering the speaker volume during a dictation, against a real Core and the headless
// playback volume; volume.json and the repair at the next start.
#include "audio/volume.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "api/client.h"
#include "core/core.h"
#include "core/sound.h"
#include "platform/headless/headless.h"
#include "storage/protected_store.h"
#include "support/support.h"

namespace wendrova::audio {
namespace {

using platform::headless::HeadlessFiles;
using testing::read_file;
using testing::write_file;

// The quotes inside the id make the JSON tests cover escaping as well.
constexpr const char* kSpeakers = "{0.0.0.00000000}.{5b1c-\"spk\"}";

TEST(DuckedFile, IsCompactShortestAndReadStrictly) {
  const Ducked ducked{kSpeakers, 0.5f, 0.3f * 0.5f};
  const std::string text = ducked_json(ducked);
  // Levels are written with the fewest digits that read back as the same float. 0.3f * 0.5f
  // appears as 0.15 and not as the longer digits of its double value, and the round trip below is
  // exact.
  EXPECT_EQ(text, R"({"device":"{0.0.0.00000000}.{5b1c-\"spk\"}","original":0.5,"set":0.15})");
  EXPECT_EQ(parse_ducked(text), ducked);
  EXPECT_EQ(ducked_json({"d", 1.0f, 0.3f}), R"({"device":"d","original":1.0,"set":0.3})");

  // Key order does not matter and unknown keys are skipped.
  EXPECT_EQ(parse_ducked(R"({"extra":[1],"set":0.15,"device":"d","original":0.5})"),
            (Ducked{"d", 0.5f, 0.15f}));
  // A missing key, a repeated key or a value of the wrong type rejects the whole record; no part
  // of it is used.
  for (const char* bad :
       {R"({"device":"d","original":0.5})", R"({"device":"d","original":0.5,"set":0.1,"set":0.2})",
        R"({"device":1,"original":0.5,"set":0.1})", R"([])", "nonsense", ""}) {
    EXPECT_FALSE(parse_ducked(bad)) << bad;
  }
}

class Ducking : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    restore_volume();  // nothing may be held over from another test
    hl_->volume_.set_device(kSpeakers, 0.5f);
    hl_->volume_.set_default(kSpeakers);
    auto api = api::make_api_client("http://127.0.0.1:9");
    ASSERT_TRUE(api) << api.error();
    core_ = std::make_shared<core::Core>(
        api::InstallStore{dir_.path(), storage::ProtectedStore{dir_.path()}}, std::move(*api),
        storage::default_settings(), base::Instant{});
    restore_volume_at_start(dir_.path());
    dictating();
  }
  // The held lowering lives outside the fixture, so it has to be given back before the next test.
  void TearDown() override { restore_volume(); }

  // Puts the core into the one state in which duck_volume(core, 7) lowers the volume. emplace
  // replaces an existing dictation record, which also drops a pause set by an earlier case. The
  // meeting and the settings are left as they are.
  void dictating() {
    auto state = core_->state.lock();
    state->serial = 7;
    state->dictation_state = core::DictationState::kRecording;
    state->dictation.emplace();
    state->dictation->folder = dir_ / "rec";
  }

  // -1 stands for a device that is not there; no expected level equals it, so a comparison fails
  // instead of throwing.
  float level() { return hl_->volume_.level(kSpeakers).value_or(-1.0f); }
  std::filesystem::path file() { return dir_ / "volume.json"; }
  bool file_exists() { return std::filesystem::exists(file()); }

  platform::headless::HeadlessBackend* hl_ = nullptr;
  testing::TempDir dir_;
  std::shared_ptr<core::Core> core_;
};

TEST_F(Ducking, LowersToThirtyPercentAndGivesItBack) {
  core::duck_volume(*core_, 7);
  EXPECT_EQ(level(), 0.3f * 0.5f);
  EXPECT_EQ(parse_ducked(read_file(file())), (Ducked{kSpeakers, 0.5f, 0.3f * 0.5f}));

  restore_volume();
  EXPECT_EQ(level(), 0.5f);
  EXPECT_FALSE(file_exists());
  restore_volume();  // nothing held: nothing happens
  // One set lowered the volume and one gave it back. The second restore added none.
  EXPECT_EQ(hl_->volume_.sets().size(), 2u);
}

TEST_F(Ducking, WritesTheFileBeforeTouchingTheDevice) {
  // The scripted failure hits a single attempt: the second duck_volume below succeeds without it
  // being switched off.
  hl_->files_.fail(HeadlessFiles::Op::kCreateTruncate, "volume.json", ENOSPC);
  core::duck_volume(*core_, 7);
  EXPECT_EQ(level(), 0.5f);
  // The level alone could hide a lowering that was undone at once, so the list of sets must be
  // empty too.
  EXPECT_TRUE(hl_->volume_.sets().empty());
  // Nothing is held, so the next call may lower it.
  core::duck_volume(*core_, 7);
  EXPECT_EQ(level(), 0.3f * 0.5f);
}

TEST_F(Ducking, AFailedSetDeletesTheFileAndHoldsNothing) {
  hl_->volume_.fail_set(kSpeakers, true);
  core::duck_volume(*core_, 7);
  // The file is written before the device is set, so a failed set has to remove it. Otherwise the
  // next start would find a record of a lowering that never took place.
  EXPECT_FALSE(file_exists());
  hl_->volume_.fail_set(kSpeakers, false);
  core::duck_volume(*core_, 7);
  EXPECT_EQ(level(), 0.3f * 0.5f);
}

TEST_F(Ducking, OnlyWhileAnUnpausedDictationRecordsWithDuckingOn) {
  struct Case {
    const char* what;
    std::function<void(core::CoreState&)> change;
    std::optional<std::uint64_t> serial;
  };
  // Each case breaks a single condition and leaves the others fulfilled, so the refusal can be put
  // down to that one.
  const std::vector<Case> cases = {
      {"not recording",
       [](core::CoreState& s) { s.dictation_state = core::DictationState::kWorking; }, 7},
      {"meeting running", [](core::CoreState& s) { s.meeting.emplace(); }, 7},
      {"earlier dictation's call", [](core::CoreState&) {}, 6},
      {"no dictation record", [](core::CoreState& s) { s.dictation.reset(); }, 7},
      {"capture paused", [](core::CoreState& s) { s.dictation->capture.pause->store(true); }, 7},
      {"ducking off", [](core::CoreState& s) { s.settings.duck_music = false; }, 7},
  };
  for (const auto& c : cases) {
    dictating();
    {
      auto state = core_->state.lock();
      // dictating() does not reset these two, so the changes of earlier cases are undone by hand,
      // before the new change is applied.
      state->settings.duck_music = true;
      state->meeting.reset();
      c.change(*state);
    }
    core::duck_volume(*core_, c.serial);
    EXPECT_EQ(level(), 0.5f) << c.what;
    EXPECT_FALSE(file_exists()) << c.what;
  }
  dictating();
  // The last case switched ducking off. With everything in order again the call must work, which
  // shows that the refusals above came from their conditions.
  core_->state.lock()->settings.duck_music = true;
  core::duck_volume(*core_, std::nullopt);  // the bar's resume carries no serial
  EXPECT_EQ(level(), 0.3f * 0.5f);
}

TEST_F(Ducking, LowersOnlyOnceAndLeavesQuietDevicesAlone) {
  core::duck_volume(*core_, 7);
  core::duck_volume(*core_, 7);
  core::duck_volume(*core_, std::nullopt);
  // Lowering again would take the lowered 0.15 for the original level, and the restore would then
  // never get back to 0.5.
  EXPECT_EQ(hl_->volume_.sets().size(), 1u);
  restore_volume();

  for (float quiet : {0.1f, 0.0f}) {
    hl_->volume_.set_device(kSpeakers, quiet);
    core::duck_volume(*core_, 7);
    // Thirty percent of 0.1 would be 0.03; the device keeps its level instead, and no file is
    // written that a restore would need.
    EXPECT_EQ(level(), quiet);
    EXPECT_FALSE(file_exists());
  }
}

TEST_F(Ducking, KeepsTheLevelTheDeviceSettledAt) {
  // The device ends up slightly off the level it was asked for, so the level must be read back
  // after the set.
  hl_->volume_.set_settle_offset(kSpeakers, 0.01f);
  core::duck_volume(*core_, 7);
  const float settled = level();
  EXPECT_NE(settled, 0.3f * 0.5f);
  EXPECT_EQ(parse_ducked(read_file(file())), (Ducked{kSpeakers, 0.5f, settled}));
  // Restoring compares with the settled level.
  hl_->volume_.set_settle_offset(kSpeakers, 0.0f);
  // With a settled level of 0.16 this is 0.195: 0.035 from the settled level, but 0.045 from the
  // 0.15 that was asked for. The latter counts as a change by the user, so the restore succeeds
  // only if it compares with the settled level.
  hl_->volume_.set_device(kSpeakers, settled + 0.035f);
  restore_volume();
  EXPECT_EQ(level(), 0.5f);
}

TEST_F(Ducking, AVolumeTheUserChangedIsKept) {
  // Pairs of the level the user moved to and the level expected after the restore. What counts is
  // the distance from 0.15 in either direction: 0.03 still restores 0.5, 0.045 does not.
  const std::vector<std::pair<float, float>> cases = {
      {0.6f, 0.6f},      // turned up: left alone
      {0.195f, 0.195f},  // 0.045 away
      {0.18f, 0.5f},     // 0.03 away: still where the program left it
      {0.12f, 0.5f},
  };
  for (const auto& [moved_to, after] : cases) {
    hl_->volume_.set_device(kSpeakers, 0.5f);
    core::duck_volume(*core_, 7);
    // Without a lowering in force, the cases that expect the moved level would pass for the wrong
    // reason.
    ASSERT_TRUE(file_exists());
    hl_->volume_.set_device(kSpeakers, moved_to);
    restore_volume();
    EXPECT_EQ(level(), after) << moved_to;
    EXPECT_FALSE(file_exists()) << moved_to;
  }
  // A device that went away is not set; the file still goes.
  core::duck_volume(*core_, 7);
  // The device goes while its volume is held, so the restore has nothing to set and must still
  // clear the record.
  hl_->volume_.remove_device(kSpeakers);
  restore_volume();
  EXPECT_FALSE(file_exists());
}

TEST_F(Ducking, TheNextStartRepairsALeftoverLoweringAndDeletesTheFile) {
  struct Case {
    const char* what;
    std::string content;
    float device_level;
    float expected;
  };
  // A record as a run that ended early leaves it: 0.8 before the lowering, 0.3 after it.
  const std::string left = ducked_json({kSpeakers, 0.8f, 0.3f});
  const std::vector<Case> cases = {
      {"still lowered", left, 0.3f, 0.8f},
      {"moved by the user", left, 0.5f, 0.5f},
      {"garbage", "{\"device\":", 0.3f, 0.3f},
      {"a key twice", R"({"device":"x","original":0.8,"set":0.3,"set":0.3})", 0.3f, 0.3f},
      {"unknown device", ducked_json({"gone", 0.8f, 0.3f}), 0.3f, 0.3f},
  };
  for (const auto& c : cases) {
    write_file(file(), c.content);
    hl_->volume_.set_device(kSpeakers, c.device_level);
    // Nothing is held in memory at this point, so the repair has just the file to go by. It sets
    // 0.8 only where the device is still near the recorded 0.3.
    restore_volume_at_start(dir_.path());
    EXPECT_EQ(level(), c.expected) << c.what;
    // The file goes even when it was unreadable or did not apply, so a later start does not act on
    // an old record.
    EXPECT_FALSE(file_exists()) << c.what;
  }
  restore_volume_at_start(dir_.path());  // no file at all
  EXPECT_FALSE(file_exists());
}

}  // namespace
}  // namespace wendrova::audio
