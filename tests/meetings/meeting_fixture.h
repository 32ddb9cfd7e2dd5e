// A desktop Core on the headless platform (microphone, speakers, the bar and the main window)
// with a manual clock, for the meeting recording, the call watch and the offer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "audio/recordings.h"
#include "core/windows.h"
#include "dictation/spine_fixture.h"
#include "meetings/meeting_control.h"

namespace wendrova::meetings {

class MeetingTest : public dictation::SpineTest {
 protected:
  void SetUp() override {
    dictation::SpineTest::SetUp();
    std::filesystem::remove_all(audio::recordings_dir());
    platform::WindowOptions main;
    main.label = core::kMainWindow;
    main.page = "index.html";
    main.visible = false;
    ASSERT_TRUE(platform::windows().create(main));
  }

  void TearDown() override {
    dictation::spine_clock().set_auto_advance(true);
    discard_meeting(handle_);
    dictation::wait_until([&] { return hl_->audio_.running_inputs("spk") == 0; });
    dictation::SpineTest::TearDown();
  }

  std::vector<std::filesystem::path> folders() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(audio::recordings_dir(), ec)) {
      out.push_back(entry.path());
    }
    return out;
  }

  std::size_t changed_events() const {
    return hl_->windows_.events_for(core::kMainWindow, "changed").size();
  }

  std::optional<std::filesystem::path> running_folder() {
    auto state = core_->state.lock();
    if (!state->meeting) return std::nullopt;
    return state->meeting->folder;
  }
};

}  // namespace wendrova::meetings
