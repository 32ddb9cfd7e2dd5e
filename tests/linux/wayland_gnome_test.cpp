// The program on a real GNOME Shell (headless, with XWayland) and GNOME's own portal. GNOME 43
// has no shortcuts portal: the user's hot key is a custom shortcut of GNOME's settings running
// `wendrova --diktat`, which the settings daemon's media keys start. mutter offers no clipboard
// a program may set without the focus, so the text is typed through the remote desktop session
// the user granted in the portal's dialog; the user's clipboard is left alone.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "linux/e2e_x11.h"
#include "linux/mutter_input.h"
#include "linux/servers.h"
#include "platform/linux/linux.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop::wayland_gnome_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kShell = "/usr/bin/gnome-shell";
constexpr const char* kPortalGnome = "/usr/libexec/xdg-desktop-portal-gnome";
constexpr const char* kGnomePortalFile = "/usr/share/xdg-desktop-portal/portals/gnome.portal";
constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kMediaKeys = "/usr/libexec/gsd-media-keys";
constexpr const char* kSocket = "wayland-wendrova-gnome";
constexpr const char* kTranscript = "Grüße aus GNOME.";
constexpr const char* kShortcutPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/wendrova/";
// A start on two busy cores takes about a minute, with a message every few seconds.
constexpr auto kShellLimit = 180s;
constexpr auto kShellQuiet = 60s;
constexpr auto kStuckCopy = 10s;
constexpr std::uint32_t kKeyLeftCtrl = 29, kKeyLeftAlt = 56, kKeySpace = 57;

class GnomeDictation : public DesktopTest {
 protected:
  void SetUp() override {
    for (const char* program : {kShell, kPortalGnome, kFrontend, kMediaKeys})
      if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed";
    // The shell brings XWayland; a panel's tray host keeps the main window from taking the
    // focus at start.
    DesktopNeeds needs;
    needs.x_server = false;
    needs.tray_host = true;
    needs.spoken = "Grüße aus GNOME";
    needs.transcript = kTranscript;
    start_desktop(needs);
    if (!desktop_started()) return;
    // The shell asks the system bus for logind; a bus of its own answers that none is there.
    system_bus_ = start_session_bus();
    if (!system_bus_) GTEST_SKIP() << "No second bus: " << last_server_error();
    // The bus starts GNOME's settings store with its own home: the whole session shares it.
    home_ = bus_->dir->path();

    // The German layout, and the user's custom shortcut as the settings page describes it.
    gsettings({"org.gnome.desktop.input-sources", "sources", "[('xkb', 'de')]"});
    gsettings({"org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings",
               std::string("['") + kShortcutPath + "']"});
    const std::string custom =
        std::string("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:") +
        kShortcutPath;
    gsettings({custom, "name", "Diktat"});
    gsettings({custom, "command", (build_dir() / "wendrova").string() + " --diktat"});
    gsettings({custom, "binding", "<Control><Alt>space"});
    if (HasFatalFailure()) return;

    std::error_code ec;
    fs::create_directories("/tmp/.X11-unix", ec);
    fs::permissions("/tmp/.X11-unix", fs::perms::all | fs::perms::sticky_bit, ec);
    // The shell once stopped on its way up, its log silent after its start's last messages:
    // a shell that says nothing for a minute before it is up is taken for hung, its threads'
    // stacks go to the log, and it is started once more.
    for (int attempt = 1;; ++attempt) {
      const auto failed = start_shell();
      if (!failed) break;
      if (attempt == 2 || *failed != ShellStart::kQuiet)
        FAIL() << "GNOME Shell did not come up ("
               << (*failed == ShellStart::kEnded ? "it ended"
                   : *failed == ShellStart::kQuiet
                       ? "silent for " + std::to_string(kShellQuiet.count()) + " s"
                       : "not up after " + std::to_string(kShellLimit.count()) + " s")
               << "):\n"
               << read_file(shell_->err_path());
      std::fprintf(stderr,
                   "GNOME Shell is not up and has said nothing for %llds: it is started once "
                   "more. Its log and its threads' stacks:\n%s\n%s\n",
                   static_cast<long long>(kShellQuiet.count()),
                   read_file(shell_->err_path()).c_str(), thread_stacks(shell_->pid()).c_str());
      end_shell();
      shell_.reset();
    }
    auto input = MutterInput::open(bus_->address);
    ASSERT_TRUE(input) << input.error();
    keyboard_ = std::move(*input);
    // The shell starts in its overview, which would take every key.
    std::this_thread::sleep_for(1s);
    (void)keyboard_->tap_keysym(XK_Shift_L);
    (void)keyboard_->tap_keysym(XK_Escape);
    std::this_thread::sleep_for(500ms);
  }

  enum class ShellStart { kEnded, kQuiet, kLate };

  // Starts the shell and waits until it says it is up, with XWayland's display and key file
  // known; why not when it ended, went quiet for kShellQuiet first, or was not up in time.
  std::optional<ShellStart> start_shell() {
    std::error_code ec;
    // A shell started before left its XWayland key file behind.
    for (const auto& entry : fs::directory_iterator(run_dir(), ec))
      if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth."))
        fs::remove(entry.path(), ec);
    display_.clear();
    xauthority_.clear();
    auto shell_env = desktop_env();
    shell_env["DISPLAY"] = std::nullopt;
    shell_env["WAYLAND_DISPLAY"] = std::nullopt;
    shell_env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus_->address;
    shell_ = std::make_unique<Process>(
        kShell,
        std::vector<std::string>{"gnome-shell", "--headless", "--wayland", "--virtual-monitor",
                                 "1280x800", "--wayland-display", kSocket},
        shell_env);
    // mutter names XWayland's display and writes its key file; the shell says when it is up.
    const std::regex public_display("Using public X11 display (:[0-9]+)");
    std::size_t said = 0;
    auto last_news = std::chrono::steady_clock::now();
    bool quiet = false;
    std::map<int, std::chrono::steady_clock::time_point> copies;
    const bool up = wait_until(
        [&] {
          const std::string log = read_file(shell_->err_path());
          const auto now = std::chrono::steady_clock::now();
          end_stuck_copies(copies, now);
          if (log.size() != said) {
            said = log.size();
            last_news = now;
          }
          std::smatch found;
          if (display_.empty() && std::regex_search(log, found, public_display))
            display_ = found[1];
          for (const auto& entry : fs::directory_iterator(run_dir(), ec))
            if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth."))
              xauthority_ = entry.path();
          if (log.find("GNOME Shell started") != std::string::npos && !display_.empty() &&
              !xauthority_.empty())
            return true;
          quiet = now - last_news > kShellQuiet;
          return quiet || !process_alive(shell_->pid());
        },
        kShellLimit);
    if (!process_alive(shell_->pid())) return ShellStart::kEnded;
    if (quiet) return ShellStart::kQuiet;
    if (!up) return ShellStart::kLate;
    return std::nullopt;
  }


  // The shell starts the input method daemon with a script of its own run in the forked copy
  // before the daemon's program replaces it; a script engine forked from a busy process can
  // hang there, and the shell waits for that copy for ever. A copy that is still the shell
  // after kStuckCopy is ended: the shell then goes on without the daemon, as it does where
  // there is none.
  void end_stuck_copies(std::map<int, std::chrono::steady_clock::time_point>& seen,
                        std::chrono::steady_clock::time_point now) {
    for (const auto& [pid, name] : child_processes(shell_->pid())) {
      if (name != "gnome-shell") continue;
      const auto since = seen.try_emplace(pid, now).first->second;
      if (now - since < kStuckCopy) continue;
      std::fprintf(stderr,
                   "A forked copy of GNOME Shell (pid %d) did not start its program within %llds "
                   "and is ended; its stack:\n%s\n",
                   pid, static_cast<long long>(kStuckCopy.count()), thread_stacks(pid).c_str());
      ::kill(pid, SIGKILL);
      seen[pid] = now + 24h;  // asked to end already
    }
  }

  // A copy stuck before its program would hold the shell's connections open after the shell
  // ended.
  void end_copies() {
    for (const auto& [pid, name] : child_processes(shell_->pid()))
      if (name == "gnome-shell") ::kill(pid, SIGKILL);
  }
  void end_shell() {
    end_copies();
    shell_->terminate();
    if (shell_->wait(10s).timed_out) std::fprintf(stderr, "(GNOME Shell was killed)\n");
  }

  void TearDown() override {
    keyboard_.reset();
    if (shell_) end_copies();
    for (auto* process : {&editor_, &media_keys_, &frontend_, &portal_gnome_, &shell_})
      if (*process) {
        (*process)->terminate();
        (void)(*process)->wait(10s);
      }
  }

  fs::path run_dir() { return home_ / "run"; }

  Env desktop_env() {
    return {
        {"XDG_RUNTIME_DIR", run_dir().string()},
        {"HOME", home_.string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus_->address},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_SESSION_DESKTOP", std::nullopt},
        {"LANG", "de_DE.UTF-8"},
        {"GSETTINGS_BACKEND", std::nullopt},
    };
  }

  Env session_env() {
    auto env = desktop_env();
    env["WAYLAND_DISPLAY"] = kSocket;
    env["DISPLAY"] = display_;
    env["XAUTHORITY"] = xauthority_.string();
    return env;
  }

  void gsettings(const std::vector<std::string>& args) {
    std::vector<std::string> command{"gsettings", "set"};
    command.insert(command.end(), args.begin(), args.end());
    auto result = run_process("/usr/bin/gsettings", command, desktop_env(), 30s);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // GNOME's portal, alone: Debian's frontend would also take any other installed backend.
  void start_portal() {
    fs::create_directories(dir_ / "portals");
    fs::copy_file(kGnomePortalFile, dir_ / "portals" / "gnome.portal");
    portal_gnome_ = std::make_unique<Process>(
        kPortalGnome, std::vector<std::string>{"xdg-desktop-portal-gnome"}, session_env());
    auto env = session_env();
    env["XDG_DESKTOP_PORTAL_DIR"] = (dir_ / "portals").string();
    frontend_ = std::make_unique<Process>(
        kFrontend, std::vector<std::string>{"xdg-desktop-portal", "--verbose"}, env);
  }

  // Answers the portal's remote desktop dialog as a user does: switch on "allow remote
  // interaction", go on past Cancel to Share and press it. The portal names the dialog's
  // missing parent window as it opens it.
  bool grant_remote_desktop(Process& program) {
    auto created = [&] {
      return read_file(frontend_->err_path()).find("remote desktop session owned by") !=
             std::string::npos;
    };
    auto granted = [&] {
      return read_file(frontend_->err_path()).find("' started") != std::string::npos;
    };
    if (!wait_until([&] { return created() || !process_alive(program.pid()); }, 90s) ||
        !process_alive(program.pid()))
      return false;
    (void)wait_until(
        [&] {
          return read_file(portal_gnome_->err_path()).find("parent window") != std::string::npos;
        },
        15s);
    std::this_thread::sleep_for(1500ms);
    for (std::uint32_t keysym : {XK_Shift_L, XK_space, XK_Tab, XK_Tab, XK_Tab, XK_Return}) {
      (void)keyboard_->tap_keysym(keysym);
      std::this_thread::sleep_for(200ms);
    }
    return wait_until(granted, 10s);
  }

  // A native editor that has the keyboard: a key typed now reaches it.
  void open_editor() {
    editor_ = NativeEditor{editor_text_, editor_focus_, editor_keys_}.start(session_env());
    ASSERT_TRUE(wait_until(
        [&] {
          (void)keyboard_->tap_keysym(XK_Shift_L);
          return wait_until(
              [&] { return read_file(editor_keys_).find("Shift_L") != std::string::npos; }, 1s);
        },
        60s))
        << "the editor did not get the keyboard\n"
        << read_file(editor_->err_path());
  }

  void tap_hot_key() {
    for (std::uint32_t key : {kKeyLeftCtrl, kKeyLeftAlt, kKeySpace})
      (void)keyboard_->key(key, true);
    for (std::uint32_t key : {kKeySpace, kKeyLeftAlt, kKeyLeftCtrl})
      (void)keyboard_->key(key, false);
  }

  std::string report(Process& program) {
    program.terminate();
    auto result = program.wait(10s);
    return "program errors:\n" + result.err + "\nGNOME Shell:\n" + read_file(shell_->err_path()) +
           (frontend_ ? "\nfrontend:\n" + read_file(frontend_->err_path()) : std::string()) +
           (media_keys_ ? "\nmedia keys:\n" + read_file(media_keys_->err_path()) : std::string());
  }

  std::unique_ptr<SessionBus> system_bus_;
  fs::path home_;
  std::unique_ptr<Process> shell_, portal_gnome_, frontend_, media_keys_, editor_;
  std::unique_ptr<MutterInput> keyboard_;
  std::string display_;
  fs::path xauthority_;
  fs::path editor_text_ = dir_ / "editor.txt";
  fs::path editor_focus_ = dir_ / "editor.focus";
  fs::path editor_keys_ = dir_ / "editor.keys";
};

TEST_F(GnomeDictation, TheDesktopsShortcutDictatesIntoANativeEditorOnceAndLeavesTheClipboard) {
  start_portal();
  Process program(program_, {"wendrova"}, program_env(session_env()));
  ASSERT_TRUE(grant_remote_desktop(program)) << "the remote desktop was not granted\n"
                                             << report(program);
  media_keys_ = std::make_unique<Process>(kMediaKeys, std::vector<std::string>{"gsd-media-keys"},
                                          program_env(session_env()));
  open_editor();
  if (HasFatalFailure()) return;

  // The user's clipboard, held by an X11 program of the test's; mutter mirrors it.
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("XAUTHORITY", xauthority_.c_str(), 1);
  auto x11 = platform::linuxdesk::open_x11();
  ASSERT_TRUE(x11) << x11.error();
  ASSERT_TRUE(x11->clipboard->set_text("alter Text"));
  // The X server's notice of that change comes on its own time.
  std::this_thread::sleep_for(1s);
  const auto owner = x11->clipboard->sequence();
  const std::string typed_before = read_file(editor_text_);

  // The desktop's shortcut starts a second program with --diktat: a tap starts, one ends.
  ASSERT_TRUE(wait_until(
      [&] {
        tap_hot_key();
        return wait_until([&] { return recording(); }, 10s) || !process_alive(program.pid());
      },
      60s))
      << report(program);
  ASSERT_TRUE(process_alive(program.pid())) << report(program);
  ASSERT_TRUE(sound_->speak(speech_, 2s));
  tap_hot_key();

  ASSERT_TRUE(server_.wait_for_requests("/v1/dictate", 1, 60s)) << report(program);
  const std::string expected = typed_before + kTranscript;
  EXPECT_TRUE(wait_until([&] { return read_file(editor_text_) == expected; }, 30s))
      << "the editor holds: " << read_file(editor_text_) << "\n"
      << report(program);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(read_file(editor_text_), expected);
  // Only the hot key's own Ctrl came: no copy stroke for the context, no paste, no undo.
  for (const char* stroke : {"control+c", "control+v", "control+z"})
    EXPECT_EQ(read_file(editor_keys_).find(stroke), std::string::npos) << read_file(editor_keys_);
  // Typed, not pasted: the user's clipboard never changed hands.
  EXPECT_EQ(x11->clipboard->sequence(), owner);
  EXPECT_EQ(x11->clipboard->text(), "alter Text");

  program.terminate();
  auto result = program.wait(20s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace wendrova::testing::desktop::wayland_gnome_test
