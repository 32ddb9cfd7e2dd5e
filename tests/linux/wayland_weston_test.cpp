// The program on weston (its X11 backend on a private Xvfb, which gives it a keyboard): weston
// has neither portal, so a dictation is started the way a desktop's own shortcut does it, by a
// second start with --diktat. The recording bar must leave the keyboard focus with the native
// editor, and the text, which no key can bring there, stays in the clipboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "linux/test_portal.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop::wayland_weston_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kWeston = "/usr/bin/weston";
constexpr const char* kSocket = "wayland-wendrova-weston";
constexpr const char* kTranscript = "Hallo aus Weston.";

class WaylandWeston : public DesktopTest {
 protected:
  void SetUp() override {
    if (!fs::exists(kWeston)) GTEST_SKIP() << "weston is not installed";
    // The X server is weston's screen; the tray host keeps the main window from taking the
    // focus at start.
    DesktopNeeds needs;
    needs.tray_host = true;
    needs.spoken = "Hallo aus Weston";
    needs.transcript = kTranscript;
    start_desktop(needs);
    if (!desktop_started()) return;

    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    std::error_code ec;
    fs::create_directories("/tmp/.X11-unix", ec);
    fs::permissions("/tmp/.X11-unix", fs::perms::all | fs::perms::sticky_bit, ec);
    weston_ = std::make_unique<Process>(
        kWeston,
        std::vector<std::string>{"weston", "--backend=x11-backend.so", "--xwayland",
                                 "--socket=" + std::string(kSocket), "--width=1024",
                                 "--height=768"},
        std::map<std::string, std::optional<std::string>>{
            {"DISPLAY", x_->display},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", bus_->address},
        });
    // weston says which display XWayland listens on.
    const std::regex listening("xserver listening on display (:[0-9]+)");
    const bool up = wait_until(
        [&] {
          std::smatch found;
          const std::string log = read_file(weston_->err_path());
          if (std::regex_search(log, found, listening)) display_ = found[1];
          return !display_.empty() || !process_alive(weston_->pid());
        },
        60s);
    ASSERT_TRUE(up && !display_.empty()) << "weston did not come up:\n"
                                         << read_file(weston_->err_path());
  }

  void TearDown() override {
    for (auto* process : {&editor_, &weston_})
      if (*process) {
        (*process)->terminate();
        (void)(*process)->wait(10s);
      }
  }

  std::map<std::string, std::optional<std::string>> session_env() {
    return {
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"WAYLAND_DISPLAY", kSocket},
        {"DISPLAY", display_},
        {"DBUS_SESSION_BUS_ADDRESS", bus_->address},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_CURRENT_DESKTOP", std::nullopt},
        {"HOME", (dir_ / "home").string()},
        {"XDG_CONFIG_HOME", (dir_ / "home" / "config").string()},
        {"XDG_DATA_HOME", (dir_ / "home" / "data").string()},
        {"LANG", "de_DE.UTF-8"},
    };
  }

  Env program_env() { return DesktopTest::program_env(session_env()); }

  // A second start, as the desktop's shortcut runs it: hands over and ends.
  void tap(Process& program) {
    auto second = run_process(program_, {"wendrova", "--diktat"}, program_env(), 60s);
    ASSERT_EQ(second.exit_code, 0) << second.err << "\n" << read_file(program.err_path());
  }

  std::unique_ptr<Process> weston_, editor_;
  std::string display_;
};

TEST_F(WaylandWeston, TheBarLeavesTheFocusWithTheEditorAndTheTextStaysInTheClipboard) {
  const fs::path text = dir_ / "editor.txt", focus = dir_ / "editor.focus",
                 keys = dir_ / "editor.keys";
  editor_ = NativeEditor{text, focus, keys}.start(session_env());
  ASSERT_TRUE(wait_until([&] { return read_file(focus) == "active"; }, 60s))
      << "the editor did not get the focus\n"
      << read_file(editor_->err_path()) << read_file(weston_->err_path());

  // The frontend finds no backend, as on weston, whatever else the machine has installed.
  auto frontend = start_bare_frontend(bus_->address, dir_ / "portal");
  ASSERT_TRUE(frontend) << frontend.error();
  Process program(program_, {"wendrova"}, program_env());
  // Its tray item is there once it has set up, and a second start then hands over.
  auto item = watcher_->wait_for_item(90s);
  ASSERT_TRUE(item) << read_file(program.err_path());
  tap(program);
  ASSERT_TRUE(wait_until([&] { return recording(); }, 15s)) << read_file(program.err_path());
  // The bar shows the recording; the editor keeps the keyboard, and the tray offers to throw
  // the dictation away, which Escape cannot do here.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(read_file(focus), "active") << "the bar took the focus";
  EXPECT_TRUE(wait_until(
      [&] {
        auto labels = watcher_->menu_labels(*item);
        return labels &&
               std::find(labels->begin(), labels->end(), "Diktat verwerfen") != labels->end();
      },
      10s));
  ASSERT_TRUE(sound_->speak(speech_, 2s));
  tap(program);
  ASSERT_TRUE(server_.wait_for_requests("/v1/dictate", 1, 60s)) << read_file(program.err_path());

  // weston offers no remote desktop: no key can reach the native editor, so the text stays in
  // the clipboard for the user to paste, past the time a paste would take it back.
  EXPECT_TRUE(wait_until([&] { return clipboard_text(display_, 2s) == kTranscript; }, 30s))
      << read_file(program.err_path());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(clipboard_text(display_, 2s), kTranscript);
  EXPECT_EQ(read_file(text), "");
  EXPECT_EQ(read_file(focus), "active");

  program.terminate();
  auto result = program.wait(20s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace wendrova::testing::desktop::wayland_weston_test
