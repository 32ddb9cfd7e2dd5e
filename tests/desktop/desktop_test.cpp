// The desktop application on the headless platform, run in-process: the test thread runs the
// event loop, a driver thread plays the user.
#include "desktop/desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "core/autostart.h"
#include "core/core.h"
#include "core/hotkey.h"
#include "core/windows.h"
#include "desktop/run.h"
#include "platform/headless/headless.h"
#include "storage/data_dir.h"
#include "storage/protected_store.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::desktop {
namespace {

using platform::headless::HeadlessBackend;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program decides its data folder once per process, so every test starts from the
    // process's one, emptied, rather than from a folder that only the first test would use.
    data_ = testing::process_data_root() / std::string(storage::kAppId);
    std::filesystem::remove_all(data_);
    testing::set_env("XDG_RUNTIME_DIR", dir_.path().string());
    hl_ = &platform::headless::install();
  }

  // Runs the desktop on this thread while drive runs on another; returns the exit code.
  int run_with(const std::function<void(HeadlessBackend&)>& drive) {
    std::thread driver([&] {
      wait_until([&] { return hl_->tray_.icon().has_value(); });
      hl_->loop_.drain();
      drive(*hl_);
      hl_->loop_.quit(99);  // ends the loop if the script did not
    });
    int code = run_desktop({"wendrova"});
    driver.join();
    return code;
  }

  static void wait_until(const std::function<bool()>& condition) {
    (void)testing::wait_until(condition);
  }

  const std::filesystem::path& data() const { return data_; }

  testing::TempDir dir_;
  std::filesystem::path data_;
  HeadlessBackend* hl_ = nullptr;
};

TEST_F(DesktopTest, FirstStartWritesDefaultsShowsTheMainWindowAndBuildsTheTray) {
  hl_->windows_.set_primary_monitor(std::nullopt);
  int code = run_with([](HeadlessBackend& hl) {
    auto main = hl.windows_.window(core::kMainWindow);
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(main->visible);
    EXPECT_EQ(main->options.height, 700);
    EXPECT_EQ(main->options.page, "index.html");
    auto bar = hl.windows_.window(core::kBarWindow);
    ASSERT_TRUE(bar.has_value());
    EXPECT_FALSE(bar->visible);
    EXPECT_TRUE(bar->ignore_cursor);
    EXPECT_FALSE(bar->options.focusable);
    EXPECT_TRUE(bar->options.transparent && bar->options.always_on_top &&
                bar->options.skip_taskbar && !bar->options.decorations);

    std::vector<std::string> ids, texts;
    for (const auto& item : hl.tray_.menu()) {
      ids.push_back(item.id);
      texts.push_back(item.text);
    }
    EXPECT_EQ(ids,
              (std::vector<std::string>{"hotkey", "", "meeting", "notice", "meetings", "",
                                        "settings", "history", "", "news", "updates", "quit"}));
    EXPECT_EQ(texts[0], "Diktieren: Strg+Alt+Leertaste");
    EXPECT_FALSE(hl.tray_.menu()[0].enabled);
    EXPECT_EQ(texts[6], "Einstellungen \u2026");
    EXPECT_EQ(texts[11], "Wendrova beenden");
    EXPECT_EQ(hl.tray_.icon()->tooltip, "Wendrova");
    EXPECT_TRUE(hl.hotkeys_.is_registered({platform::kModControl | platform::kModAlt, "Space"}));
    hl.tray_.click("quit");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(testing::read_file(data() / "seen-version.txt"), "1.3.4");
  // The data folder holds credentials: readable by the user alone.
  EXPECT_EQ(std::filesystem::status(data()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(testing::read_file(data() / "autostart-default"), "1");
  EXPECT_EQ(hl_->autostart_.calls(),
            (std::vector<std::string>{"query Parlendo", "enable Parlendo"}));
  EXPECT_TRUE(testing::read_file(data() / "settings.json")
                  .starts_with("{\n  \"hotkey\": \"Control+Alt+Space\",\n"));
}

TEST_F(DesktopTest, LaterStartKeepsTheMainWindowHiddenAndTheAutostartChoice) {
  testing::write_file(data() / "settings.json", "{}");
  testing::write_file(data() / "autostart-default", "1");
  int code = run_with([](HeadlessBackend& hl) {
    EXPECT_FALSE(hl.windows_.window(core::kMainWindow)->visible);
    EXPECT_TRUE(hl.windows_.notes().empty());
    hl.tray_.click("quit");
  });
  EXPECT_EQ(code, 0);
  // Switched off by the user: it stays off.
  EXPECT_EQ(hl_->autostart_.calls(), (std::vector<std::string>{"query Parlendo"}));
  EXPECT_FALSE(std::filesystem::exists(data() / "seen-version.txt"));
}

// Without a notification area nothing else would show that the program runs.
TEST_F(DesktopTest, WithoutATrayHostALaterStartShowsTheMainWindowWithItsNote) {
  testing::write_file(data() / "settings.json", "{}");
  testing::write_file(data() / "autostart-default", "1");
  hl_->tray_.set_host(false);
  int code = run_with([this](HeadlessBackend& hl) {
    // The panel had its moment to come first.
    wait_until([&] { return hl.windows_.window(core::kMainWindow)->visible; });
    EXPECT_TRUE(hl.windows_.window(core::kMainWindow)->visible);
    EXPECT_TRUE(hl.windows_.window(core::kMainWindow)->focused);
    EXPECT_FALSE(hl.windows_.window(core::kBarWindow)->visible);
    using Notes = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(hl.windows_.notes(),
              (Notes{{core::kMainWindow,
                      "Kein Infobereich gefunden: Wendrova läuft weiter, wenn du dieses Fenster "
                      "schließt. Ein neuer Start aus dem Programmmenü öffnet es wieder."}}));
    // Closing the window only hides it, as with a tray.
    EXPECT_FALSE(hl.windows_.request_close(core::kMainWindow));
    EXPECT_FALSE(hl.windows_.window(core::kMainWindow)->visible);
    // Without the tray's menu, the note's own button ends the program.
    EXPECT_EQ(hl.windows_.note_button(core::kMainWindow), "Wendrova beenden");
    hl.windows_.press_note_button(core::kMainWindow);
  });
  EXPECT_EQ(code, 0);
}

// At login the panel may start a moment after the program: its notification area then shows
// the icon, and no window says there is none.
TEST_F(DesktopTest, ATrayHostThatComesAMomentLaterGetsTheIconAndNoNote) {
  testing::write_file(data() / "settings.json", "{}");
  testing::write_file(data() / "autostart-default", "1");
  hl_->tray_.set_host(false);
  int code = run_with([](HeadlessBackend& hl) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    hl.tray_.set_host(true);
    // Past the time the program gives a panel to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    EXPECT_FALSE(hl.windows_.window(core::kMainWindow)->visible);
    EXPECT_TRUE(hl.windows_.notes().empty());
    hl.tray_.click("quit");
  });
  EXPECT_EQ(code, 0);
}

// A damaged record would sign the user out or disconnect the calendar without a word.
TEST_F(DesktopTest, ADamagedInstallationOrCalendarRecordIsToldOnceInTheWindow) {
  testing::write_file(data() / "settings.json", "{}");
  testing::write_file(data() / "autostart-default", "1");
  const auto store = storage::protected_store(data());
  const auto install = storage::protected_record_path(store, "install");
  const auto calendar = storage::protected_record_path(store, "calendar");
  struct Case {
    const char* name;
    bool install_damaged, calendar_damaged;
    std::vector<const char*> told;
  } cases[] = {
      {"installation", true, false, {"Anmeldung", "neu an"}},
      {"calendar", false, true, {"Kalender", "neu"}},
      {"both", true, true, {"Anmeldung", "Kalender"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hl_ = &platform::headless::install();
    std::filesystem::remove(std::filesystem::path(install.string() + ".unreadable"));
    std::filesystem::remove(std::filesystem::path(calendar.string() + ".unreadable"));
    if (c.install_damaged) testing::write_file(install, "kaputt");
    if (c.calendar_damaged) testing::write_file(calendar, "kaputt");
    ::testing::internal::CaptureStderr();
    int code = run_with([&](HeadlessBackend& hl) {
      EXPECT_TRUE(hl.windows_.window(core::kMainWindow)->visible);
      auto notes = hl.windows_.notes();
      ASSERT_EQ(notes.size(), 1u);
      for (const char* part : c.told) EXPECT_NE(notes[0].second.find(part), std::string::npos);
      hl.tray_.click("quit");
    });
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::filesystem::exists(install.string() + ".unreadable"), c.install_damaged);
    EXPECT_EQ(std::filesystem::exists(calendar.string() + ".unreadable"), c.calendar_damaged);
    EXPECT_FALSE(std::filesystem::exists(calendar));

    // Said once: the next start has nothing to tell.
    hl_ = &platform::headless::install();
    code = run_with([](HeadlessBackend& hl) {
      EXPECT_FALSE(hl.windows_.window(core::kMainWindow)->visible);
      EXPECT_TRUE(hl.windows_.notes().empty());
      hl.tray_.click("quit");
    });
    EXPECT_EQ(code, 0);
  }
}

TEST_F(DesktopTest, LaterStartRenewsAnEntryThatIsOnForTheProgramRunningNow) {
  testing::write_file(data() / "settings.json", "{}");
  testing::write_file(data() / "autostart-default", "1");
  ASSERT_TRUE(hl_->autostart_.enable("Parlendo", {}));
  int code = run_with([](HeadlessBackend& hl) { hl.tray_.click("quit"); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(hl_->autostart_.calls(),
            (std::vector<std::string>{"enable Parlendo", "query Parlendo", "enable Parlendo"}));
}

TEST_F(DesktopTest, ReopenMarkerShowsTheWindowOnceAndIsRemoved) {
  testing::write_file(data() / "settings.json", "{}");
  testing::write_file(data() / "reopen-window", "");
  run_with(
      [](HeadlessBackend& hl) { EXPECT_TRUE(hl.windows_.window(core::kMainWindow)->visible); });
  EXPECT_FALSE(std::filesystem::exists(data() / "reopen-window"));
}

TEST_F(DesktopTest, ClosingTheMainWindowOnlyHidesItAndTrayItemsOpenTabs) {
  testing::write_file(data() / "settings.json", "{}");
  int code = run_with([](HeadlessBackend& hl) {
    hl.tray_.click("history");
    EXPECT_TRUE(hl.windows_.window(core::kMainWindow)->visible);
    EXPECT_TRUE(hl.windows_.window(core::kMainWindow)->focused);
    auto tabs = hl.windows_.events_for(core::kMainWindow, "tab");
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].payload_json, "\"verlauf\"");
    EXPECT_FALSE(hl.windows_.request_close(core::kMainWindow));
    EXPECT_TRUE(hl.windows_.window(core::kMainWindow).has_value());
    EXPECT_FALSE(hl.windows_.window(core::kMainWindow)->visible);
    // The bar's close is not turned into a hide; with both windows gone the program stays.
    EXPECT_TRUE(hl.windows_.request_close(core::kBarWindow));
    hl.loop_.drain();
    EXPECT_TRUE(hl.loop_.running());
    hl.tray_.click("quit");
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DesktopTest, TakenHotkeyIsReportedAndOpensTheSettings) {
  testing::write_file(data() / "settings.json", "{}");
  hl_->hotkeys_.set_taken({platform::kModControl | platform::kModAlt, "Space"}, true);
  run_with([](HeadlessBackend& hl) {
    EXPECT_EQ(core::hotkey_problem(),
              "Strg+Alt+Leertaste benutzt schon ein anderes Programm. Bitte ein anderes wählen.");
    EXPECT_TRUE(hl.windows_.window(core::kMainWindow)->visible);
    auto tabs = hl.windows_.events_for(core::kMainWindow, "tab");
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].payload_json, "\"einstellungen\"");
    EXPECT_EQ(hl.tray_.menu()[0].text, "Diktieren: Strg+Alt+Leertaste");
  });
}

TEST_F(DesktopTest, FailingWindowIsFatal) {
  hl_->windows_.fail_create(core::kBarWindow, "kein Web-View");
  EXPECT_EXIT(run_desktop({"wendrova"}), ::testing::ExitedWithCode(101),
              "Failed to setup app: kein Web-View");
}

TEST(MainWindowHeight, FollowsTheWorkAreaWithinItsBounds) {
  EXPECT_EQ(main_window_height(1040, 1.0), 860);
  // Too low a work area for the usual least height: the window and its frame fit it.
  EXPECT_EQ(main_window_height(1040, 2.0), 472);
  EXPECT_EQ(main_window_height(1032, 2.0), 468);
  EXPECT_EQ(main_window_height(1200, 2.0), 520);
  EXPECT_EQ(main_window_height(1392, 1.5), 848);
  EXPECT_EQ(main_window_height(std::nullopt, 1.0), 700);
}

}  // namespace
}  // namespace wendrova::desktop

namespace wendrova::desktop {
namespace {

TEST_F(DesktopTest, SecondStartHandsOverAndEndsWithZero) {
  testing::write_file(data() / "settings.json", "{}");
  // A lowering that an earlier run left behind is repaired by the instance that keeps running.
  const std::string lowered = R"({"device":"speakers","original":0.8,"set":0.3})";
  testing::write_file(data() / "volume.json", lowered);
  hl_->windows_.set_primary_monitor(std::nullopt);
  int code = run_with([&](HeadlessBackend& hl) {
    EXPECT_FALSE(std::filesystem::exists(data() / "volume.json"));
    // The running instance's own record of a lowered volume outlives a second start.
    testing::write_file(data() / "volume.json", lowered);
    // The hand-over needs nothing of the desktop: a second start on a Linux desktop whose X
    // server and sound server are out of reach still finds the instance that runs.
    const std::vector<std::map<std::string, std::optional<std::string>>> second_starts{
        {{"WENDROVA_PLATFORM", "headless"}},
        {{"WENDROVA_PLATFORM", "linux"},
         {"DISPLAY", ":987"},
         {"PULSE_SERVER", "unix:/nonexistent/pulse"},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
    };
    for (const auto& env : second_starts) {
      SCOPED_TRACE(env.at("WENDROVA_PLATFORM").value_or(""));
      hl.windows_.minimize(core::kMainWindow);
      auto second = testing::run_process(testing::build_dir() / "wendrova", {"wendrova"}, env);
      EXPECT_EQ(second.exit_code, 0) << second.err;
      EXPECT_EQ(testing::read_file(data() / "volume.json"), lowered);
      wait_until([&] { return hl.windows_.window(core::kMainWindow)->focused; });
      auto main = hl.windows_.window(core::kMainWindow);
      EXPECT_TRUE(main->visible);
      EXPECT_FALSE(main->minimized);
      EXPECT_TRUE(main->focused);
      EXPECT_TRUE(hl.windows_.events_for(core::kMainWindow, "tab").empty());
    }
    hl.tray_.click("quit");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace wendrova::desktop

namespace wendrova::desktop {
namespace {

std::vector<std::string> menu_texts(platform::headless::HeadlessBackend& hl) {
  std::vector<std::string> texts;
  for (const auto& item : hl.tray_.menu()) texts.push_back(item.id.empty() ? "-" : item.text);
  return texts;
}

// Runs an application with only the tray while drive plays the recordings on another thread;
// drive ends it with the quit item.
void run_tray(const std::filesystem::path& data, platform::headless::HeadlessBackend& hl,
              const std::function<void(core::Core&, shell::AppHandle&)>& drive) {
  auto client = api::make_api_client("http://127.0.0.1:9");
  ASSERT_TRUE(client.has_value());
  auto core = std::make_shared<core::Core>(
      api::install_store(data), *client, storage::default_settings(), base::default_clock().now());
  shell::Builder builder;
  builder.manage(core);
  builder.setup([](shell::AppHandle& app) { return build_tray(app); });
  auto app = builder.build();
  ASSERT_TRUE(app.has_value());
  auto handle = app->handle();
  std::thread driver([&] {
    for (int i = 0; i < 500 && !hl.tray_.icon().has_value(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drive(*core, handle);
    hl.tray_.click("quit");
  });
  EXPECT_EQ(app->run([](shell::AppHandle&, shell::RunEvent&) {}), 0);
  driver.join();
}

TEST_F(DesktopTest, TrayFollowsTheRecordingState) {
  run_tray(data(), *hl_, [&](core::Core& core, shell::AppHandle& handle) {
    auto& loop = hl_->loop_;
    // A meeting starts: the three meeting items take the place of "Meeting aufnehmen".
    core.state.lock()->meeting = core::RunningMeeting{data() / "recordings" / "m", 1};
    loop.run_and_wait([&] { update_tray_for_recording(handle); });
    auto texts = menu_texts(*hl_);
    EXPECT_EQ(texts[2], "Meeting pausieren");
    EXPECT_EQ(texts[3], "Meeting beenden");
    EXPECT_EQ(texts[4], "Meeting verwerfen \u2026");
    EXPECT_EQ(texts[5], "Aufnahme-Hinweis kopieren");
    EXPECT_EQ(hl_->tray_.icon()->tooltip, "Wendrova nimmt auf");
    EXPECT_EQ(hl_->tray_.icon()->image, tray_image(true));
    // Panels that do not tint get the untinted recording image and its name in the theme.
    EXPECT_TRUE(hl_->tray_.icon()->full.is_template);
    EXPECT_TRUE(hl_->tray_.icon()->full.shown_png == tray_shown_image(true));
    EXPECT_EQ(hl_->tray_.icon()->full.theme_name, "one.lenticorva.parlendo.desktop-tray-recording");
    // The same state again changes nothing; the end of the meeting puts the item back.
    loop.run_and_wait([&] { update_tray_for_recording(handle); });
    EXPECT_EQ(menu_texts(*hl_), texts);
    core.state.lock()->meeting.reset();
    loop.run_and_wait([&] { update_tray_for_recording(handle); });
    texts = menu_texts(*hl_);
    EXPECT_EQ(texts[2], "Meeting aufnehmen");
    EXPECT_EQ(texts[3], "Aufnahme-Hinweis kopieren");
    EXPECT_EQ(hl_->tray_.icon()->tooltip, "Wendrova");
    EXPECT_EQ(hl_->tray_.icon()->image, tray_image(false));
    EXPECT_TRUE(hl_->tray_.icon()->full.shown_png == tray_shown_image(false));
    EXPECT_EQ(hl_->tray_.icon()->full.theme_name, "one.lenticorva.parlendo.desktop-tray");
  });
}

TEST_F(DesktopTest, APausedRecordingShowsTheNormalIconAndThePauseItemFollowsTheMenu) {
  run_tray(data(), *hl_, [&](core::Core& core, shell::AppHandle& handle) {
    auto& loop = hl_->loop_;
    auto update = [&] { loop.run_and_wait([&] { update_tray_for_recording(handle); }); };
    auto icon_shows = [&](bool recording) {
      EXPECT_EQ(hl_->tray_.icon()->tooltip, recording ? "Wendrova nimmt auf" : "Wendrova");
      EXPECT_TRUE(hl_->tray_.icon()->image == tray_image(recording)) << "recording " << recording;
    };

    // A paused dictation takes the recording image away; while it records, paused or not, the
    // menu offers to throw it away, which Escape cannot everywhere.
    const auto idle_menu = menu_texts(*hl_);
    auto with_discard = idle_menu;
    with_discard.insert(with_discard.begin() + 1, "Diktat verwerfen");
    {
      auto state = core.state.lock();
      state->dictation = core::ActiveDictation{data() / "recordings" / "d"};
      state->dictation_state = core::DictationState::kRecording;
    }
    update();
    icon_shows(true);
    EXPECT_EQ(menu_texts(*hl_), with_discard);
    core.state.lock()->dictation->capture.pause->store(true);
    update();
    icon_shows(false);
    EXPECT_EQ(menu_texts(*hl_), with_discard);
    hl_->tray_.click("dictation_discard");
    loop.drain();
    EXPECT_EQ(core.state.lock()->dictation_state, core::DictationState::kIdle);
    EXPECT_FALSE(core.state.lock()->dictation.has_value());
    update();
    EXPECT_EQ(menu_texts(*hl_), idle_menu);

    // A paused meeting: normal image, and the first item offers to go on.
    core.state.lock()->meeting = core::RunningMeeting{data() / "recordings" / "m", 1};
    update();
    icon_shows(true);
    auto meeting_paused = [&] { return core.state.lock()->meeting->capture.paused(); };
    core.state.lock()->meeting->capture.pause->store(true);
    update();
    icon_shows(false);
    EXPECT_EQ(menu_texts(*hl_)[2], "Meeting fortsetzen");
    hl_->tray_.click("rec_pause");
    EXPECT_FALSE(meeting_paused());
    loop.drain();
    EXPECT_EQ(menu_texts(*hl_)[2], "Meeting pausieren");
    icon_shows(true);

    // The item does what it says, even when the capture paused before the menu caught up.
    core.state.lock()->meeting->capture.pause->store(true);
    hl_->tray_.click("rec_pause");
    EXPECT_TRUE(meeting_paused());
    loop.drain();
    EXPECT_EQ(menu_texts(*hl_)[2], "Meeting fortsetzen");
  });
}

TEST(TrayImage, IsA44PixelRgbaPng) {
  const std::string& png = tray_image(false);
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x2c\0\0\0\x2c", 8));
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  EXPECT_NE(tray_image(true), png);
  // The untinted images leave room for their edge: 48 x 48.
  for (bool recording : {false, true}) {
    const std::string& shown = tray_shown_image(recording);
    ASSERT_GT(shown.size(), 33u);
    EXPECT_EQ(shown.substr(12, 4), "IHDR");
    EXPECT_EQ(shown.substr(16, 8), std::string("\0\0\0\x30\0\0\0\x30", 8));
    EXPECT_EQ(shown[25], 6);
  }
}

}  // namespace
}  // namespace wendrova::desktop
