// The Linux desktop tests' one set-up and the user's side of them. DesktopTest starts what a
// test asks for (an X server, a session bus with a tray host, a sound server, the stand-in and
// the program's data folder) and gives the program's environment for it; a test that starts a
// compositor of its own puts its session's variables over that. On the X server: a
// small text window that takes the focus and pastes with Ctrl+V, a reader of the selections,
// and a keyboard through XTest. Each has its own connection; the header keeps Xlib out of the
// tests (its macros clash with GoogleTest's names).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/servers.h"
#include "linux/status_watcher.h"
#include "standin/server.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop {

// A mapped top-level window with _NET_WM_PID and _NET_WM_NAME, focused and set as the root's
// _NET_ACTIVE_WINDOW (there is no window manager). On Ctrl+V it asks the CLIPBOARD owner for
// UTF8_STRING and appends what arrives to its text. Its own thread reads its events.
class TextWindow {
 public:
  static std::expected<std::unique_ptr<TextWindow>, std::string> open(const std::string& display,
                                                                      const std::string& title);
  ~TextWindow();
  TextWindow(const TextWindow&) = delete;
  TextWindow& operator=(const TextWindow&) = delete;

  std::uint64_t window_id() const;
  std::string text() const;
  int pastes() const;  // Ctrl+V presses seen
  // Every key press seen, as "<keysym name> state=<mask>", and "mark" for each Keyboard::mark,
  // in the order the server delivered them.
  std::vector<std::string> key_log() const;
  // Makes the window the CLIPBOARD owner offering text; false when that did not happen in time.
  bool own_clipboard(const std::string& text, std::chrono::milliseconds limit);
  bool owns_clipboard() const;
  // The same for PRIMARY, as when the user selects text in the window.
  bool own_primary(const std::string& text, std::chrono::milliseconds limit);

  struct State;

 private:
  explicit TextWindow(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Asks the CLIPBOARD owner for UTF8_STRING from a connection of its own.
std::expected<std::string, std::string> clipboard_text(const std::string& display,
                                                       std::chrono::milliseconds limit);
// The same for any selection ("PRIMARY").
std::expected<std::string, std::string> selection_text(const std::string& display,
                                                       const std::string& selection,
                                                       std::chrono::milliseconds limit);

// A top-level window of the program as the X server sees it.
struct ShownWindow {
  std::uint64_t id = 0;
  bool viewable = false;  // mapped, and so drawn on the screen
  int x = 0, y = 0, width = 0, height = 0;
};
// The largest child of the root whose WM_NAME is title (toolkits add small helper windows of
// the same name); none when there is no such window.
std::optional<ShownWindow> find_window(const std::string& display, const std::string& title);

// Whether the user sees the window of that title: viewable and not cut to one pixel, as the
// program's windows are for a moment while their pages first draw.
bool window_seen(const std::string& display, const std::string& title);

// Gives the window the input focus and names it the root's _NET_ACTIVE_WINDOW, as a window
// manager would when the user clicks it.
std::expected<void, std::string> focus_window(const std::string& display, std::uint64_t window);

// Saves what the window shows as a PNG (ImageMagick's import).
std::expected<void, std::string> save_picture(const std::string& display, std::uint64_t window,
                                              const std::filesystem::path& file);

// A piece of the screen as the X server shows it (with a compositor: what it drew there).
struct ScreenPicture {
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  std::vector<std::uint32_t> pixels;        // 0xRRGGBB, row by row
  std::uint32_t at(int screen_x, int screen_y) const {
    return pixels[static_cast<std::size_t>((screen_y - y) * width + (screen_x - x))];
  }
};
// The part of the root window within the rectangle (clipped to the screen).
std::expected<ScreenPicture, std::string> grab_screen(const std::string& display, int x, int y,
                                                      int width, int height);
std::expected<void, std::string> save_png(const ScreenPicture& picture,
                                          const std::filesystem::path& file);

// Gives the desktop one colour (0xRRGGBB): the root's background, also named as the desktop's
// picture for a compositor to paint (_XROOTPMAP_ID). It stays after the call.
std::expected<void, std::string> paint_desktop(const std::string& display, std::uint32_t rgb);

// Whether a compositing manager owns the screen's _NET_WM_CM_S0 selection.
bool compositor_running(const std::string& display);

// The extents of a window's bounding shape, relative to the window; none while the window is
// not shaped (all of it is drawn).
struct ShapeBox {
  int x = 0, y = 0, width = 0, height = 0;
};
std::expected<std::optional<ShapeBox>, std::string> shape_extents(const std::string& display,
                                                                  std::uint64_t window);

// How many rectangles make up the window's input shape (0: every click passes through).
std::expected<int, std::string> input_shape_rectangles(const std::string& display,
                                                       std::uint64_t window);

// Cuts the screen into `count` monitors side by side of equal width (RandR monitors, as a
// desktop names the screens of a wide display), the first one primary.
std::expected<void, std::string> split_screen(const std::string& display, int count);

// Moves the mouse pointer, and presses and releases its first button where it is, through
// XTest, as a mouse would.
std::expected<void, std::string> move_pointer(const std::string& display, int x, int y);
std::expected<void, std::string> click(const std::string& display);

// Presses and releases keys through XTest, as a keyboard would.
class Keyboard {
 public:
  static std::expected<std::unique_ptr<Keyboard>, std::string> open(const std::string& display);
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  // keysym names as X knows them: "Control_L", "Alt_L", "space".
  std::expected<void, std::string> press(const std::string& keysym);
  std::expected<void, std::string> release(const std::string& keysym);
  // Changes a property of the window: it sees that after every key event sent before, so a
  // "mark" in its key log tells that all earlier keys that went to it have arrived.
  void mark(std::uint64_t window);
  // The server's key repeat for every key (on by default).
  void set_autorepeat(bool on);

 private:
  explicit Keyboard(void* display) : display_(display) {}
  void* display_;
};

using Env = std::map<std::string, std::optional<std::string>>;

// The native GTK editor of tests/linux/tools on a session's Wayland display. It writes its
// text, "active" while it has the focus, and every key it gets, one a line, to these files.
struct NativeEditor {
  std::filesystem::path text, focus, keys;
  std::unique_ptr<Process> start(Env session) const;
};

// The servers of a test desktop that run; null for those that do not.
struct DesktopServers {
  const XServer* x = nullptr;
  const SessionBus* bus = nullptr;
  const SoundServer* sound = nullptr;
  const standin::Server* standin = nullptr;
};

// The program's data folder below a desktop's folder (its LOCALAPPDATA is dir/local).
std::filesystem::path program_data_dir(const std::filesystem::path& dir);

// The program's environment on a test desktop whose folder is dir: the servers that run and
// none of the caller's (a server that is not there is removed from the environment), a home, a
// runtime folder and a data folder below dir, which it makes.
Env program_env_on(const std::filesystem::path& dir, const DesktopServers& servers);

// What a desktop test asks of its desktop. DesktopTest::start_desktop starts the servers in
// this order; one the machine cannot start skips the test, a later step that fails fails it.
struct DesktopNeeds {
  // An X server of the test's own. Off for a test whose compositor brings its own XWayland,
  // or whose program must find no display.
  bool x_server = true;
  std::string screen = "1280x800x24";           // the X server's one screen
  int monitors = 1;                             // more: the screen cut into that many side by side
  bool bus = true;                              // a private session bus
  bool tray_host = false;                       // a panel's tray host on that bus
  bool sound = true;                            // a sound server with a null sink and a microphone
  std::optional<std::string> spoken;            // a German sentence for the microphone
  std::optional<std::uint32_t> desktop_colour;  // the desktop painted in one colour
  // The built program, with the data folder's settings (not the first start, so no set-up
  // window) unless first_start.
  bool program = true;
  bool first_start = false;
  bool standin = true;                    // the stand-in of the maker's server
  std::optional<std::string> transcript;  // what the stand-in answers a dictation with
};

// The set-up every Linux desktop test shares: the servers it asked for in a folder of its own,
// and the program's environment for them.
class DesktopTest : public ::testing::Test {
 protected:
  // Call from SetUp (or first thing in a test) and return when the test was skipped or failed.
  void start_desktop(const DesktopNeeds& needs);
  bool desktop_started() { return !IsSkipped() && !HasFatalFailure(); }

  std::filesystem::path data_dir() const;
  // The program's environment on this desktop: only the servers of the test, and a home, a
  // runtime folder and a data folder in the test's own folder. A test adds its own entries.
  Env program_env();
  // The same within a desktop session the test started itself (a compositor's): the session's
  // variables over the program's own, with every service group from Linux.
  Env program_env(const Env& session);

  // Whether the microphone is open: a recording runs.
  bool recording() const;
  // The spoken sentence into the microphone at its real pace for that long.
  void speak(std::chrono::milliseconds time);

  TempDir dir_;
  std::filesystem::path program_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<StatusWatcher> watcher_;
  std::unique_ptr<SoundServer> sound_;
  std::string speech_;
  standin::Server server_;
};

}  // namespace wendrova::testing::desktop
