// The program against a real KWin (--virtual, no screen) with Plasma's own portal: the
// Wayland clipboard with no window of ours and no focus (wl-copy and wl-paste play the other
// programs), and a whole dictation into a native Wayland editor with real keys.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "linux/e2e_x11.h"
#include "linux/kwin_input.h"
#include "linux/servers.h"
#include "linux/test_portal.h"
#include "platform/headless/headless.h"
#include "platform/linux/wayland_clipboard.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop::wayland_kwin_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKWin = "/usr/bin/kwin_wayland";
constexpr const char* kSocket = "wayland-wendrova-kwin";
constexpr const char* kPortalKde = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr std::uint32_t kKeyLeftCtrl = 29, kKeyLeftAlt = 56, kKeySpace = 57;

class WaylandKWin : public DesktopTest {
 protected:
  void SetUp() override {
    // KWin is the display server; the clipboard tests need no program and no server of it.
    DesktopNeeds needs;
    needs.x_server = false;
    needs.sound = false;
    needs.program = false;
    needs.standin = false;
    start_session(needs);
  }

  // The desktop, and the folders and variables KWin's clients find it by.
  void start_session(const DesktopNeeds& needs) {
    if (!fs::exists(kKWin)) GTEST_SKIP() << "kwin_wayland is not installed";
    if (!fs::exists("/usr/bin/wl-paste")) GTEST_SKIP() << "wl-clipboard is not installed";
    start_desktop(needs);
    if (!desktop_started()) return;
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    fs::create_directories(dir_ / "home");
    // For this test only: a later test of the same process must not find a compositor.
    runtime_env_.emplace("XDG_RUNTIME_DIR", (dir_ / "run").string());
    wayland_env_.emplace("WAYLAND_DISPLAY", kSocket);
  }

  // KWin on its own socket; with XWayland, its X display is told by a program KWin starts
  // once XWayland is up.
  void start_kwin(bool xwayland) {
    // The installed binary carries a file capability, which a container may refuse to exec;
    // a copy has none.
    fs::copy_file(kKWin, dir_ / "kwin_wayland");
    std::vector<std::string> args{"kwin_wayland", "--virtual", "--socket", kSocket,
                                  "--width",      "1024",      "--height", "768"};
    if (xwayland) {
      // XWayland puts its socket there; a fresh machine may not have the folder yet.
      std::error_code ec;
      fs::create_directories("/tmp/.X11-unix", ec);
      fs::permissions("/tmp/.X11-unix", fs::perms::all | fs::perms::sticky_bit, ec);
      write_file(dir_ / "tell-display", "#!/bin/sh\necho \"$DISPLAY\" > \"" +
                                            (dir_ / "display").string() +
                                            "\"\nexec sleep 100000\n");
      fs::permissions(dir_ / "tell-display", fs::perms::owner_all);
      args.insert(args.end(), {"--xwayland", (dir_ / "tell-display").string()});
    }
    kwin_ = std::make_unique<Process>(dir_ / "kwin_wayland", args,
                                      std::map<std::string, std::optional<std::string>>{
                                          {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                          {"DBUS_SESSION_BUS_ADDRESS", bus_->address},
                                          {"HOME", (dir_ / "home").string()},
                                          {"XDG_CONFIG_HOME", (dir_ / "home" / "config").string()},
                                          // Lets the test's client use the fake-input protocol.
                                          {"KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1"},
                                          {"WAYLAND_DISPLAY", std::nullopt},
                                          {"DISPLAY", std::nullopt},
                                          {"QT_QPA_PLATFORM", std::nullopt},
                                      });
    const bool up = wait_until(
        [&] {
          const bool ready = fs::exists(dir_ / "run" / kSocket) &&
                             (!xwayland || !read_file(dir_ / "display").empty());
          return ready || !process_alive(kwin_->pid());
        },
        120s);
    ASSERT_TRUE(up && process_alive(kwin_->pid())) << "KWin did not come up:\n"
                                                   << read_file(kwin_->err_path());
    if (xwayland) {
      display_ = read_file(dir_ / "display");
      while (!display_.empty() && display_.back() == '\n') display_.pop_back();
    }
  }

  void TearDown() override {
    if (kwin_) {
      kwin_->terminate();
      (void)kwin_->wait(10s);
    }
  }

  std::map<std::string, std::optional<std::string>> client_env() {
    return {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"WAYLAND_DISPLAY", kSocket},
            {"DISPLAY", std::nullopt}};
  }

  // What another program pastes now; none when the clipboard holds no text.
  std::optional<std::string> pasted() {
    auto result = run_process("/usr/bin/wl-paste", {"wl-paste", "--no-newline"}, client_env(), 10s);
    if (result.exit_code != 0) return std::nullopt;
    return result.out;
  }

  std::string types() {
    return run_process("/usr/bin/wl-paste", {"wl-paste", "--list-types"}, client_env(), 10s).out;
  }

  std::optional<ScopedEnv> runtime_env_;
  std::optional<ScopedEnv> wayland_env_;
  std::unique_ptr<Process> kwin_;
  std::string display_;
  std::shared_ptr<platform::headless::HeadlessBackend> x11_ =
      std::make_shared<platform::headless::HeadlessBackend>();
};

TEST_F(WaylandKWin, TheClipboardIsSetAndReadWithoutAWindowOrTheFocus) {
  start_kwin(false);
  auto opened = platform::linuxdesk::open_wayland_clipboard(
      std::shared_ptr<platform::Clipboard>(x11_, &x11_->clipboard_));
  ASSERT_TRUE(opened) << opened.error() << "\n" << read_file(kwin_->err_path());
  auto& clipboard = **opened;

  ASSERT_TRUE(clipboard.set_text("Grüße aus dem Diktat"));
  EXPECT_EQ(pasted(), "Grüße aus dem Diktat");
  EXPECT_EQ(clipboard.text(), "Grüße aus dem Diktat");

  // Another program copies: the sequence moves on and its text is read back.
  const auto before = clipboard.sequence();
  Process copier("/usr/bin/wl-copy", {"wl-copy", "--foreground", "vom Nutzer kopiert"},
                 client_env());
  ASSERT_TRUE(wait_until([&] { return clipboard.sequence() != before; }, 10s));
  EXPECT_EQ(clipboard.text(), "vom Nutzer kopiert");
  // Our text again, as a paste puts back the user's earlier one.
  ASSERT_TRUE(clipboard.set_text("zurückgelegt"));
  EXPECT_EQ(pasted(), "zurückgelegt");

  // A secret carries the hint clipboard histories skip; clearing leaves no text.
  ASSERT_TRUE(clipboard.set_secret_text("geheim"));
  EXPECT_EQ(pasted(), "geheim");
  EXPECT_NE(types().find("x-kde-passwordManagerHint"), std::string::npos) << types();
  ASSERT_TRUE(clipboard.clear());
  EXPECT_EQ(pasted(), std::nullopt);
  EXPECT_FALSE(clipboard.text());

  // PRIMARY stays with the X server, where the terminals that paste it live.
  ASSERT_TRUE(clipboard.set_primary_text("ausgewählt"));
  EXPECT_EQ(x11_->clipboard_.primary_text(), "ausgewählt");
}

// What the user copied last comes back in every form it was offered in, an image as well.
TEST_F(WaylandKWin, TheUsersClipboardOfAnyFormComesBackWhole) {
  start_kwin(false);
  auto opened = platform::linuxdesk::open_wayland_clipboard(
      std::shared_ptr<platform::Clipboard>(x11_, &x11_->clipboard_));
  ASSERT_TRUE(opened) << opened.error();
  auto& clipboard = **opened;

  // Larger than one pipe's buffer, with bytes no text has.
  std::string image("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 300000; ++i) image.push_back(static_cast<char>(i % 251));
  write_file(dir_ / "bild.png", image);
  const auto before = clipboard.sequence();
  Process copier("/bin/sh",
                 {"sh", "-c",
                  "exec /usr/bin/wl-copy --foreground --type image/png < '" +
                      (dir_ / "bild.png").string() + "'"},
                 client_env());
  ASSERT_TRUE(wait_until([&] { return clipboard.sequence() != before; }, 10s));
  auto content = clipboard.content(platform::Selection::kClipboard);
  ASSERT_TRUE(content) << content.error();
  auto form = std::find_if(content->begin(), content->end(),
                           [](const auto& f) { return f.type == "image/png"; });
  ASSERT_NE(form, content->end());
  EXPECT_EQ(form->bytes, image);
  EXPECT_FALSE(clipboard.text());

  // A dictation's text, then the user's image back.
  ASSERT_TRUE(clipboard.set_text("Diktat"));
  EXPECT_EQ(pasted(), "Diktat");
  ASSERT_TRUE(clipboard.set_content(platform::Selection::kClipboard, *content));
  auto back =
      run_process("/usr/bin/wl-paste", {"wl-paste", "--type", "image/png"}, client_env(), 10s);
  EXPECT_EQ(back.exit_code, 0) << back.err;
  EXPECT_TRUE(back.out == image) << back.out.size() << " bytes came back";
  EXPECT_NE(types().find("image/png"), std::string::npos) << types();
  EXPECT_EQ(types().find("text/plain"), std::string::npos) << types();
  // What this program holds now reads back as it was put there.
  auto again = clipboard.content(platform::Selection::kClipboard);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *content);
}

// Plasma's session on KWin: its portal binds the shortcut and grants the keyboard, real keys
// go to the native editor in front.
class KWinDictation : public WaylandKWin {
 protected:
  void SetUp() override {
    if (!fs::exists(kPortalKde) || !fs::exists(kFrontend))
      GTEST_SKIP() << "xdg-desktop-portal-kde is not installed";
    // A panel's tray host keeps the main window from taking the focus at start.
    DesktopNeeds needs;
    needs.x_server = false;
    needs.tray_host = true;
    needs.spoken = "Hallo aus Plasma";
    needs.transcript = kTranscript;
    start_session(needs);
    if (!desktop_started()) return;
    start_kwin(true);
  }

  void start_plasma_portal() {
    auto desktop_env = session_env();
    desktop_env["QT_QPA_PLATFORM"] = "wayland";
    portal_kde_ = std::make_unique<Process>(
        kPortalKde, std::vector<std::string>{"xdg-desktop-portal-kde"}, desktop_env);
    frontend_ = std::make_unique<Process>(
        kFrontend, std::vector<std::string>{"xdg-desktop-portal", "--verbose"}, desktop_env);
  }

  // A native editor that has the focus once this returns.
  void open_editor() {
    editor_ = NativeEditor{editor_text_, editor_focus_, editor_keys_}.start(session_env());
    ASSERT_TRUE(wait_until([&] { return read_file(editor_focus_) == "active"; }, 60s))
        << "the editor did not get the focus\n"
        << read_file(editor_->err_path());
  }

  void TearDown() override {
    for (auto* process : {&editor_, &frontend_, &portal_kde_})
      if (*process) {
        (*process)->terminate();
        (void)(*process)->wait(10s);
      }
    WaylandKWin::TearDown();
  }

  static constexpr const char* kTranscript = "Hallo aus Plasma.";

  std::map<std::string, std::optional<std::string>> session_env() {
    return {
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"WAYLAND_DISPLAY", kSocket},
        {"DISPLAY", display_},
        {"DBUS_SESSION_BUS_ADDRESS", bus_->address},
        {"XDG_CURRENT_DESKTOP", "KDE"},
        {"XDG_SESSION_TYPE", "wayland"},
        {"KDE_FULL_SESSION", "true"},
        {"KDE_SESSION_VERSION", "5"},
        {"HOME", (dir_ / "home").string()},
        {"XDG_CONFIG_HOME", (dir_ / "home" / "config").string()},
        {"XDG_DATA_HOME", (dir_ / "home" / "data").string()},
        {"LANG", "de_DE.UTF-8"},
        {"QT_QPA_PLATFORM", std::nullopt},
    };
  }

  Env program_env() { return DesktopTest::program_env(session_env()); }

  std::string report(Process& program) {
    program.terminate();
    auto result = program.wait(10s);
    return "program errors:\n" + result.err + "\nKWin:\n" + read_file(kwin_->err_path()) +
           (portal_kde_ ? "\nPlasma's portal:\n" + read_file(portal_kde_->err_path()) +
                              "\nfrontend:\n" + read_file(frontend_->err_path())
                        : std::string());
  }

  static void hold_hot_key(KWinInput& keyboard, bool down) {
    if (down) {
      for (std::uint32_t key : {kKeyLeftCtrl, kKeyLeftAlt, kKeySpace})
        (void)keyboard.key(key, true);
    } else {
      for (std::uint32_t key : {kKeySpace, kKeyLeftAlt, kKeyLeftCtrl})
        (void)keyboard.key(key, false);
    }
  }

  // Holds the hot key down until the recording runs (the key is let go between tries); false
  // when it never did or the program ended.
  bool hold_until_recording(KWinInput& keyboard, Process& program) {
    const bool started = wait_until(
        [&] {
          if (!process_alive(program.pid())) return true;
          hold_hot_key(keyboard, true);
          if (wait_until([&] { return recording(); }, 3s)) return true;
          hold_hot_key(keyboard, false);
          return false;
        },
        90s);
    return started && process_alive(program.pid());
  }

  fs::path editor_text_ = dir_ / "editor.txt";
  fs::path editor_focus_ = dir_ / "editor.focus";
  fs::path editor_keys_ = dir_ / "editor.keys";

  std::unique_ptr<Process> portal_kde_, frontend_, editor_;
};

TEST_F(KWinDictation, HoldingTheKeyDictatesIntoANativeEditorOnceAndGivesTheClipboardBack) {
  start_plasma_portal();
  const fs::path& text = editor_text_;
  const fs::path& keys = editor_keys_;
  open_editor();
  if (HasFatalFailure()) return;
  Process copier("/usr/bin/wl-copy", {"wl-copy", "--foreground", "alter Text"}, client_env());
  ASSERT_TRUE(wait_until([&] { return pasted() == "alter Text"; }, 10s));

  auto input = KWinInput::open((dir_ / "run").string(), kSocket);
  ASSERT_TRUE(input) << input.error();
  auto& keyboard = **input;

  Process program(program_, {"wendrova"}, program_env());
  // The first presses may come before the portal bound the key.
  ASSERT_TRUE(hold_until_recording(keyboard, program)) << report(program);
  ASSERT_TRUE(sound_->speak(speech_, 2s));
  hold_hot_key(keyboard, false);

  ASSERT_TRUE(server_.wait_for_requests("/v1/dictate", 1, 60s)) << report(program);
  EXPECT_TRUE(wait_until([&] { return read_file(text) == kTranscript; }, 30s))
      << "the editor holds: " << read_file(text) << "\n"
      << report(program);
  EXPECT_TRUE(wait_until([&] { return pasted() == "alter Text"; }, 15s))
      << "the clipboard holds: " << pasted().value_or("<nothing>");
  std::this_thread::sleep_for(1s);  // a second paste would come within the restore's wait
  EXPECT_EQ(read_file(text), kTranscript);
  // The window in front is unknown: no Ctrl+C for its selection.
  EXPECT_EQ(read_file(keys).find("control+c"), std::string::npos) << read_file(keys);
  // Plasma bound the key with the session: no BindShortcuts, so no settings window.
  EXPECT_EQ(read_file(portal_kde_->err_path()).find("BindShortcuts called"), std::string::npos);

  program.terminate();
  auto result = program.wait(20s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err.find("Wayland:"), std::string::npos) << result.err;
}

// Without the shortcuts portal the key is an X11 grab, which hears it while an XWayland window
// has the focus. When the focus goes to a native window during a hold, XWayland lets go of every
// key and the grab never hears the release: the key state ends the recording.
TEST_F(KWinDictation, AHeldX11KeyEndsItsRecordingWhenANativeWindowTakesTheFocus) {
  auto frontend = start_bare_frontend(bus_->address, dir_ / "portal");
  ASSERT_TRUE(frontend) << frontend.error();
  auto window = TextWindow::open(display_, "Notizen");
  ASSERT_TRUE(window) << window.error();
  auto input = KWinInput::open((dir_ / "run").string(), kSocket);
  ASSERT_TRUE(input) << input.error();
  auto& keyboard = **input;

  Process program(program_, {"wendrova"}, program_env());
  ASSERT_TRUE(wait_until(
      [&] {
        return read_file(program.err_path()).find("GlobalShortcuts") != std::string::npos ||
               !process_alive(program.pid());
      },
      90s))
      << report(program);
  ASSERT_TRUE(hold_until_recording(keyboard, program)) << report(program);
  ASSERT_TRUE(sound_->speak(speech_, 1s));

  // The keys stay down; a native window opens and takes the focus.
  open_editor();
  const bool ended = wait_until([&] { return !recording(); }, 20s);
  hold_hot_key(keyboard, false);
  EXPECT_TRUE(ended) << "the recording went on after the focus left the X11 window\n"
                     << report(program);
}

TEST(WaylandClipboard, WithoutACompositorThereIsNone) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-nobody-listens");
  auto x11 = std::make_shared<platform::headless::HeadlessBackend>();
  EXPECT_FALSE(platform::linuxdesk::open_wayland_clipboard(
      std::shared_ptr<platform::Clipboard>(x11, &x11->clipboard_)));
}

}  // namespace
}  // namespace wendrova::testing::desktop::wayland_kwin_test
