// A dictation of the real program in a Wayland session: Debian's xdg-desktop-portal on a private
// session bus with our test backend behind it, Xvfb in the role of XWayland, PulseAudio fed with
// a spoken sentence and the stand-in server. The test is the compositor: it fires the portal's
// shortcut, and the paste keys must come to it through the remote desktop session while the
// text lies on the X11 clipboard.
#include <X11/keysym.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "linux/status_watcher.h"
#include "linux/test_portal.h"
#include "standin/server.h"
#include "storage/data_dir.h"
#include "support/process.h"
#include "support/support.h"

// Last: its macros (None, Status) would clash with the test framework's names.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on

namespace wendrova::testing::desktop::wayland_e2e_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTranscript = "Hallo aus Wayland.";
constexpr const char* kOldClipboard = "alter Text";
constexpr const char* kShortcutsMissing =
    "Wayland: Der Desktop bietet keine globalen Tastenkürzel (Portal GlobalShortcuts); das "
    "Tastenkürzel wirkt nur, solange ein X11-Fenster vorn ist.";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WaylandDesktop : public DesktopTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal"))
      GTEST_SKIP() << "xdg-desktop-portal is not installed";
    // The tray host keeps the main window from showing at start and taking the paste.
    DesktopNeeds needs;
    needs.tray_host = true;
    needs.spoken = "Hallo aus Wayland";
    needs.transcript = kTranscript;
    start_desktop(needs);
  }

  Env program_env() {
    // No compositor listens there: the program's windows stay on X11 all the same.
    return DesktopTest::program_env({{"WAYLAND_DISPLAY", "wayland-wendrova-test"},
                                     {"XDG_SESSION_TYPE", "wayland"},
                                     {"LANG", "de_DE.UTF-8"}});
  }

  std::string report(Process& program) {
    program.terminate();
    auto result = program.wait(10s);
    return "program output:\n" + result.out + "\nprogram errors:\n" + result.err +
           (portal_ ? "\nportal frontend:\n" + portal_->frontend_log() : std::string());
  }

  // Once the portal asked for the keyboard and bound the key: a held press with the sentence,
  // until the request went to the server.
  void dictate_with_the_portal_key(Process& program) {
    ASSERT_TRUE(
        wait_until([&] { return portal_->starts() == 1 || !process_alive(program.pid()); },
                   kProgramLimit))
        << report(program);
    ASSERT_TRUE(wait_until([&] { return !portal_->bindings().empty(); }, kProgramLimit))
        << report(program);
    portal_->activate("dictation");
    bool started = wait_until([&] { return recording(); }, 15s);
    if (!started) portal_->deactivate("dictation");
    ASSERT_TRUE(started) << report(program);
    speak(2s);
    portal_->deactivate("dictation");
    ASSERT_TRUE(server_.wait_for_requests("/v1/dictate", 1, kProgramLimit)) << report(program);
  }

  TempDir portal_dir_;
  std::unique_ptr<TestPortal> portal_;
};

TEST_F(WaylandDesktop, ThePortalShortcutDictatesAndThePortalKeysPasteFromTheX11Clipboard) {
  auto portal = TestPortal::start(bus_->address, portal_dir_.path());
  ASSERT_TRUE(portal) << portal.error();
  portal_ = std::move(*portal);

  auto window = TextWindow::open(x_->display, "Notizen");
  ASSERT_TRUE(window) << window.error();
  auto& editor = **window;
  ASSERT_TRUE(editor.own_clipboard(kOldClipboard, 5s));

  // What the clipboard holds at the moment V goes down with Control held.
  std::mutex seen_mutex;
  std::vector<std::string> clipboard_at_paste;
  bool control_held = false;
  portal_->on_key([&, display = x_->display](const TestPortal::KeyEvent& key) {
    if (key.keysym == XK_Control_L) control_held = key.pressed;
    if (key.keysym != XK_v || !key.pressed || !control_held) return;
    auto text = clipboard_text(display, 2s);
    std::lock_guard lock(seen_mutex);
    clipboard_at_paste.push_back(text ? *text : "<" + text.error() + ">");
  });

  Process program(program_, {"wendrova"}, program_env());
  ASSERT_TRUE(wait_until(
      [&] {
        auto bound = portal_->bindings();
        return !bound.empty() || !process_alive(program.pid());
      },
      kProgramLimit));
  ASSERT_TRUE(process_alive(program.pid())) << report(program);
  auto bound = portal_->bindings();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].id, "dictation");
  EXPECT_EQ(bound[0].preferred_trigger, "CTRL+ALT+space");
  EXPECT_FALSE(bound[0].description.empty());
  ASSERT_TRUE(wait_until([&] { return portal_->starts() == 1; }, kProgramLimit))
      << "the remote desktop session did not start\n"
      << report(program);
  EXPECT_EQ(portal_->consents(), 1);
  EXPECT_NE(portal_->last_device_options().find("'types': <uint32 1>"), std::string::npos)
      << portal_->last_device_options();

  // Press: the recording starts; the sentence; release after more than the tap time.
  portal_->activate("dictation");
  bool started = wait_until([&] { return recording(); }, 15s);
  if (!started) portal_->deactivate("dictation");
  ASSERT_TRUE(started) << "the portal's shortcut did not start a dictation\n" << report(program);
  speak(2s);
  portal_->deactivate("dictation");

  ASSERT_TRUE(server_.wait_for_requests("/v1/dictate", 1, kProgramLimit)) << report(program);
  bool pasted = wait_until(
      [&] {
        std::lock_guard lock(seen_mutex);
        return !clipboard_at_paste.empty();
      },
      20s);
  ASSERT_TRUE(pasted) << "no Ctrl+V reached the portal\n" << report(program);
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(clipboard_at_paste, std::vector<std::string>{kTranscript});
  }
  EXPECT_TRUE(wait_until([&] { return clipboard_text(x_->display, 2s) == kOldClipboard; }, 10s))
      << "the earlier clipboard text did not come back";

  // Ctrl+C for the selected text at the start, Ctrl+V at the end, Control let go each time;
  // none of it went the X11 way.
  std::vector<std::pair<std::uint32_t, bool>> keys;
  for (const auto& key : portal_->keys()) keys.emplace_back(key.keysym, key.pressed);
  const std::vector<std::pair<std::uint32_t, bool>> copy_then_paste = {
      {XK_Control_L, true}, {XK_c, true}, {XK_c, false}, {XK_Control_L, false},
      {XK_Control_L, true}, {XK_v, true}, {XK_v, false}, {XK_Control_L, false}};
  EXPECT_EQ(keys, copy_then_paste);
  EXPECT_EQ(editor.pastes(), 0);

  program.terminate();
  auto first = program.wait(15s);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err.find("Wayland:"), std::string::npos) << first.err;
}

// A native window in front: the window manager of XWayland names no active window. The window
// may be a terminal, so it gets no Ctrl+C at the start. Without a Wayland clipboard of ours the
// native window would not get the X11 one with certainty, so the text is typed through the
// remote desktop and the user's clipboard stays as it was.
void native_window_in_front(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return;
  unsigned long none = 0;
  XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<unsigned char*>(&none), 1);
  XSync(x, False);
  XCloseDisplay(x);
}

TEST_F(WaylandDesktop, AWindowTheProgramCannotSeeGetsTheTextTypedAndNoCopyKeys) {
  auto portal = TestPortal::start(bus_->address, portal_dir_.path());
  ASSERT_TRUE(portal) << portal.error();
  portal_ = std::move(*portal);
  auto window = TextWindow::open(x_->display, "Notizen");
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE((*window)->own_clipboard(kOldClipboard, 5s));
  native_window_in_front(x_->display);

  Process program(program_, {"wendrova"}, program_env());
  dictate_with_the_portal_key(program);
  if (HasFatalFailure()) return;
  // Letters, the space and the full stop are their own keysyms.
  std::vector<std::pair<std::uint32_t, bool>> typed;
  for (char c : std::string(kTranscript)) {
    typed.emplace_back(static_cast<std::uint32_t>(c), true);
    typed.emplace_back(static_cast<std::uint32_t>(c), false);
  }
  ASSERT_TRUE(wait_until([&] { return portal_->keys().size() >= typed.size(); }, 20s))
      << report(program);
  std::this_thread::sleep_for(1s);
  std::vector<std::pair<std::uint32_t, bool>> keys;
  for (const auto& key : portal_->keys()) keys.emplace_back(key.keysym, key.pressed);
  EXPECT_EQ(keys, typed);
  EXPECT_EQ(clipboard_text(x_->display, 2s), kOldClipboard);
}

// Without the remote desktop the keys would go the X11 way and vanish before a native window:
// the paste counts as not done, and the text stays in the clipboard for the user.
TEST_F(WaylandDesktop, RefusedKeysLeaveTheTextInTheClipboardForANativeWindow) {
  auto portal = TestPortal::start(bus_->address, portal_dir_.path());
  ASSERT_TRUE(portal) << portal.error();
  portal_ = std::move(*portal);
  portal_->refuse_keys(true);
  auto window = TextWindow::open(x_->display, "Notizen");
  ASSERT_TRUE(window) << window.error();
  auto& editor = **window;
  ASSERT_TRUE(editor.own_clipboard(kOldClipboard, 5s));
  native_window_in_front(x_->display);

  Process program(program_, {"wendrova"}, program_env());
  dictate_with_the_portal_key(program);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return clipboard_text(x_->display, 2s) == kTranscript; }, 20s))
      << report(program);
  // Longer than a paste waits before it gives the earlier text back.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(clipboard_text(x_->display, 2s), kTranscript);
  EXPECT_TRUE(portal_->keys().empty());
  EXPECT_EQ(editor.key_log().size(), 0u);

  program.terminate();
  auto result = program.wait(15s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("nicht erlaubt"), std::string::npos) << result.err;
}

// Debian's frontend keeps no remote desktop consent yet; a frontend that does hands out a new
// token with every start, and each start must come with the last one.
TEST_F(WaylandDesktop, TheKeyConsentIsAskedOnceAndEachStartBringsTheLastToken) {
  auto frontend = KeepingFrontend::start(bus_->address);
  ASSERT_TRUE(frontend) << frontend.error();
  auto& portal = **frontend;
  auto kept_record = [this] {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_ / "local", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().stem() == "key-consent") return true;
    return false;
  };

  for (int run = 1; run <= 3; ++run) {
    Process program(program_, {"wendrova"}, program_env());
    ASSERT_TRUE(wait_until([&] { return portal.starts() == run; }, kProgramLimit))
        << "start " << run << "\n"
        << report(program);
    EXPECT_NE(portal.last_device_options().find("'persist_mode': <uint32 2>"), std::string::npos)
        << portal.last_device_options();
    EXPECT_NE(portal.last_device_options().find("'types': <uint32 1>"), std::string::npos)
        << portal.last_device_options();
    // The new token is kept before the program lets go of it.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(kept_record()) << "no key-consent record after start " << run;
    program.terminate();
    auto result = program.wait(15s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  EXPECT_EQ(portal.consents(), 1);
  EXPECT_EQ(portal.tokens_received(), (std::vector<std::string>{"", "token-1", "token-2"}));
}

TEST_F(WaylandDesktop, WithoutThePortalsTheHotKeyIsAnX11GrabAndSaysSoOnce) {
  // The frontend finds no backend for the portals, whatever the machine has installed, and
  // offers neither.
  auto frontend = start_bare_frontend(bus_->address, portal_dir_.path());
  ASSERT_TRUE(frontend) << frontend.error();
  auto window = TextWindow::open(x_->display, "Notizen");
  ASSERT_TRUE(window) << window.error();
  auto& editor = **window;
  auto keyboard = Keyboard::open(x_->display);
  ASSERT_TRUE(keyboard) << keyboard.error();

  Process program(program_, {"wendrova"}, program_env());
  ASSERT_TRUE(wait_until(
      [&] {
        return read_file(program.err_path()).find(kShortcutsMissing) != std::string::npos ||
               !process_alive(program.pid());
      },
      60s))
      << report(program);
  ASSERT_TRUE(process_alive(program.pid())) << report(program);

  // The key is grabbed on the X server: once the program says so, the window in front no
  // longer sees it.
  auto grabbed = wait_for_grab(program, "Control+Alt+Space");
  ASSERT_TRUE(grabbed) << grabbed.error() << report(program);
  (*keyboard)->set_autorepeat(false);
  const auto before = editor.key_log().size();
  (void)(*keyboard)->press("Control_L");
  (void)(*keyboard)->press("Alt_L");
  (void)(*keyboard)->press("space");
  (*keyboard)->mark(editor.window_id());
  std::vector<std::string> log;
  EXPECT_TRUE(wait_until(
      [&] {
        log = editor.key_log();
        return std::find(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(), "mark") !=
               log.end();
      },
      kProgramLimit));
  (void)(*keyboard)->release("space");
  (void)(*keyboard)->release("Alt_L");
  (void)(*keyboard)->release("Control_L");
  (*keyboard)->set_autorepeat(true);
  for (auto i = before; i < log.size() && log[i] != "mark"; ++i)
    EXPECT_FALSE(log[i].starts_with("space ")) << "the window in front got the grabbed key";
  EXPECT_TRUE(wait_until([&] { return recording(); }, kProgramLimit))
      << "the X11 key started nothing";

  program.terminate();
  auto result = program.wait(kProgramLimit);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(count_of(result.err, kShortcutsMissing), 1u) << result.err;
  EXPECT_NE(result.err.find("Portal RemoteDesktop"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace wendrova::testing::desktop::wayland_e2e_test
