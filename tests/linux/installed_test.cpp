// The installed program, started exactly as its menu entry says and with none of the
// program's own variables: on a desktop of the test's own (Xvfb, a session bus with a tray
// host, PulseAudio) it is the real desktop program. WENDROVA_TEST_INSTALLED_ENTRY names the
// menu entry of the installation: the temporary prefix of the install test, or the package's
// in scripts/test-package.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "linux/status_watcher.h"
#include "standin/server.h"
#include "storage/data_dir.h"
#include "support/process.h"
#include "support/support.h"

extern char** environ;

namespace wendrova::testing::desktop::installed_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTranscript = "Grüße vom installierten Programm.";

// The value of a key of the entry's main group; empty when it has none.
std::string entry_value(const fs::path& entry, const std::string& key) {
  std::istringstream in(read_file(entry));
  std::string line;
  bool main_group = false;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) main_group = line == "[Desktop Entry]";
    if (main_group && line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

// The command of the entry's Exec line, split at blanks (the entry quotes nothing).
std::vector<std::string> exec_command(const fs::path& entry) {
  std::istringstream in(read_file(entry));
  std::string line;
  bool main_group = false;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) main_group = line == "[Desktop Entry]";
    if (!main_group || !line.starts_with("Exec=")) continue;
    std::vector<std::string> words;
    std::istringstream split(line.substr(5));
    for (std::string word; split >> word;) words.push_back(word);
    return words;
  }
  return {};
}

class InstalledProgram : public DesktopTest {
 protected:
  void SetUp() override {
    // No tray host yet: the test starts one for each start of the program. Not the built
    // program: the installed one, on its first start.
    DesktopNeeds needs;
    needs.spoken = "Grüße vom installierten Programm";
    needs.transcript = kTranscript;
    needs.program = false;
    start_desktop(needs);
    if (!desktop_started()) return;

    const char* given = std::getenv("WENDROVA_TEST_INSTALLED_ENTRY");
    if (given == nullptr || *given == '\0') {
      GTEST_SKIP() << "runs from tests/packaging/install_test.sh and scripts/test-package, which "
                      "install the program and name its menu entry";
    }
    entry_ = given;
    command_ = exec_command(entry_);
    ASSERT_FALSE(command_.empty()) << "no Exec line in " << entry_;
    ASSERT_TRUE(fs::path(command_[0]).is_absolute()) << command_[0];
  }

  // What a user's desktop session gives the program, and nothing of ours.
  std::map<std::string, std::optional<std::string>> session_env() {
    std::map<std::string, std::optional<std::string>> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view item(*e);
      if (item.starts_with("WENDROVA_")) env[std::string(item.substr(0, item.find('=')))] = {};
    }
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    env.insert({
        {"DISPLAY", x_->display},
        {"DBUS_SESSION_BUS_ADDRESS", bus_->address},
        {"PULSE_SERVER", sound_->server},
        {"HOME", (dir_ / "home").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()},
        {"XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").string()},
        {"XDG_CACHE_HOME", (dir_ / "home" / ".cache").string()},
        {"LOCALAPPDATA", std::nullopt},
        {"APPDATA", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        // The session's data folders include the installation's, as a desktop's do.
        {"XDG_DATA_DIRS", entry_.parent_path().parent_path().string() + ":/usr/share"},
        {"LSAN_OPTIONS", toolkit_leak_options()},
        // The maker's server is the stand-in.
        {"PARLENDO_API", server_.base_url()},
    });
    return env;
  }

  std::unique_ptr<Process> start() {
    return std::make_unique<Process>(command_[0], command_, session_env());
  }

  bool viewable(const char* title) { return window_seen(x_->display, title); }

  // Holds Control+Alt+Space until the program has grabbed it; true once it has.
  bool grab_hot_key(Keyboard& keyboard, TextWindow& window) {
    keyboard.set_autorepeat(false);
    bool taken = wait_until(
        [&] {
          auto before = window.key_log().size();
          (void)keyboard.press("Control_L");
          (void)keyboard.press("Alt_L");
          (void)keyboard.press("space");
          keyboard.mark(window.window_id());
          std::vector<std::string> keys;
          if (!wait_until(
                  [&] {
                    keys = window.key_log();
                    return std::find(keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end(),
                                     "mark") != keys.end();
                  },
                  10s)) {
            return false;
          }
          for (auto i = before; i < keys.size() && keys[i] != "mark"; ++i) {
            if (keys[i].starts_with("space ")) {
              release_hot_key(keyboard);
              return false;
            }
          }
          return true;
        },
        30s);
    keyboard.set_autorepeat(true);
    return taken;
  }

  void release_hot_key(Keyboard& keyboard) {
    (void)keyboard.release("space");
    (void)keyboard.release("Alt_L");
    (void)keyboard.release("Control_L");
  }

  fs::path entry_;
  std::vector<std::string> command_;
};

TEST_F(InstalledProgram, StartsAsTheMenuEntrySaysWithTrayWindowSecondStartAndDictation) {
  // The first start: the tray item registers and the main window shows.
  {
    auto watcher = StatusWatcher::start(bus_->address);
    ASSERT_TRUE(watcher) << watcher.error();
    auto first = start();
    auto item = (*watcher)->wait_for_item(60s);
    ASSERT_TRUE(item) << "no tray item registered\n" << read_file(first->err_path());
    EXPECT_TRUE(wait_until([&] { return viewable("Wendrova"); }, 60s))
        << "the main window did not show at the first start\n"
        << read_file(first->err_path());
    // The panel finds the installed tray icon by its name in the icon theme, and a dock the
    // window's menu entry by its class.
    EXPECT_EQ((*watcher)->item_property(*item, "IconName"), "one.lenticorva.parlendo.desktop-tray");
    auto main = find_window(x_->display, "Wendrova");
    ASSERT_TRUE(main);
    const std::string wm_class = "\"" + entry_value(entry_, "StartupWMClass") + "\"";
    auto shown = run_process("/usr/bin/xprop", {"xprop", "-display", x_->display, "-id",
                                                std::to_string(main->id), "WM_CLASS"});
    EXPECT_NE(wm_class, "\"\"") << "the entry has no StartupWMClass";
    EXPECT_TRUE(shown.out.ends_with(", " + wm_class + "\n")) << shown.out;
    ASSERT_TRUE((*watcher)->click(*item, "Wendrova beenden"));
    auto ended = first->wait(30s);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    // Start at login names the program that ran.
    const auto autostart = read_file(dir_ / "home" / ".config" / "autostart" / "Parlendo.desktop");
    EXPECT_NE(autostart.find("Exec=\"" + command_[0] + "\""), std::string::npos) << autostart;
  }

  // A later start: hidden until asked for; a dictation goes into the window in front.
  auto window = TextWindow::open(x_->display, "Notizen");
  ASSERT_TRUE(window) << window.error();
  auto keyboard = Keyboard::open(x_->display);
  ASSERT_TRUE(keyboard) << keyboard.error();
  auto watcher = StatusWatcher::start(bus_->address);
  ASSERT_TRUE(watcher) << watcher.error();
  auto program = start();
  ASSERT_TRUE((*watcher)->wait_for_item(60s)) << read_file(program->err_path());
  EXPECT_FALSE(viewable("Wendrova"));

  ASSERT_TRUE(grab_hot_key(**keyboard, **window)) << "the hot key was never grabbed\n"
                                                  << read_file(program->err_path());
  const bool recorded = wait_until([&] { return recording(); }, 20s);
  if (recorded) speak(2s);
  release_hot_key(**keyboard);
  ASSERT_TRUE(recorded) << "the program did not record\n" << read_file(program->err_path());
  EXPECT_TRUE(server_.wait_for_requests("/v1/dictate", 1, 30s));
  EXPECT_TRUE(wait_until([&] { return (*window)->text() == kTranscript; }, 30s))
      << "window text \"" << (*window)->text() << "\"\n"
      << read_file(program->err_path());

  // A second start brings the main window up and ends.
  auto second = run_process(command_[0], command_, session_env(), 60s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(wait_until([&] { return viewable("Wendrova"); }, 30s))
      << "the second start did not bring the main window up";

  program->terminate();
  auto result = program->wait(30s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace wendrova::testing::desktop::installed_test
