// The X11 services against a private X server, with a second client in the test playing the
// keyboard, the other programs and the window in front.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "linux/servers.h"
#include "platform/linux/linux.h"
#include "support/process.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names, so it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace wendrova::platform::linuxdesk {
namespace {

using namespace std::chrono_literals;
using testing::desktop::last_server_error;
using testing::desktop::start_xvfb;
using testing::desktop::XServer;

constexpr char kTaken[] = "Die Tastenkombination ist schon belegt.";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Errors of the test's own connections, instead of Xlib's default of ending the process.
std::atomic<int> g_peer_error{0};
int record_peer_error(Display*, XErrorEvent* error) {
  g_peer_error = error->error_code;
  return 0;
}

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_xvfb();
    if (!server_) GTEST_SKIP() << "no X server: " << last_server_error();
    ::setenv("DISPLAY", server_->display.c_str(), 1);
    auto opened = open_x11();
    ASSERT_TRUE(opened) << opened.error();
    x_ = std::move(*opened);
    peer_ = XOpenDisplay(server_->display.c_str());
    ASSERT_NE(peer_, nullptr);
    root_ = DefaultRootWindow(peer_);
  }
  void TearDown() override {
    x_ = {};
    if (peer_ != nullptr) XCloseDisplay(peer_);
  }

  Atom atom(const char* name) { return XInternAtom(peer_, name, False); }
  KeyCode keycode(KeySym sym) { return XKeysymToKeycode(peer_, sym); }
  // A key of the test's keyboard, through XTest as a real keyboard would send it.
  void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(peer_, keycode(sym), press ? True : False, CurrentTime);
    XSync(peer_, False);
  }
  void set_layout(const std::string& layout) {
    auto result = testing::run_process("/usr/bin/setxkbmap",
                                       {"setxkbmap", "-display", server_->display, layout});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  // A top-level window of the test's connection.
  Window make_window() {
    Window w = XCreateSimpleWindow(peer_, root_, 0, 0, 200, 100, 0, 0, 0);
    XSync(peer_, False);
    return w;
  }
  void set_cardinal(Window w, const char* name, unsigned long value) {
    XChangeProperty(peer_, w, atom(name), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
  }
  void set_text(Window w, Atom property, Atom type, const std::string& bytes) {
    XChangeProperty(peer_, w, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
  }
  void set_active(Window w) {
    XChangeProperty(peer_, root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&w), 1);
    XSync(peer_, False);
  }
  // Asks the CLIPBOARD owner for a target from the test's connection: {type name, bytes}.
  std::optional<std::pair<std::string, std::string>> convert(const char* target) {
    Window w = make_window();
    Atom property = atom("TEST_REPLY");
    XConvertSelection(peer_, atom("CLIPBOARD"), atom(target), property, w, CurrentTime);
    XFlush(peer_);
    XEvent event;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!XCheckTypedWindowEvent(peer_, w, SelectionNotify, &event)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    std::optional<std::pair<std::string, std::string>> out;
    if (event.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(peer_, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                         &count, &after, &data);
      char* type_name = XGetAtomName(peer_, type);
      std::size_t bytes = count * (format == 32 ? sizeof(long) : format / 8);
      out = std::make_pair(std::string(type_name),
                           std::string(reinterpret_cast<const char*>(data), bytes));
      XFree(type_name);
      XFree(data);
    }
    XDestroyWindow(peer_, w);
    return out;
  }

  std::unique_ptr<XServer> server_;
  X11Services x_;
  Display* peer_ = nullptr;
  Window root_ = 0;
};

// The hot-key handler's calls, as the shell's hot-key service would see them.
class Presses {
 public:
  void attach(HotKeys& hotkeys) {
    hotkeys.set_handler([this](const Shortcut& s, KeyState state) {
      std::lock_guard lock(mutex_);
      log_.push_back(s.code + (state == KeyState::kPressed ? " down" : " up"));
    });
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  bool wait_for(std::size_t count) {
    return wait_until([&] { return log().size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(X11Test, HotKeyGivesOnePressAndOneReleaseWithNumLockAndWhileHeld) {
  Presses presses;
  presses.attach(*x_.hotkeys);
  Shortcut shortcut{kModControl | kModAlt, "Space"};
  ASSERT_TRUE(x_.hotkeys->register_shortcut(shortcut));
  EXPECT_TRUE(x_.hotkeys->is_registered(shortcut));

  struct Case {
    const char* name;
    bool num_lock;
    std::chrono::milliseconds hold;
    bool modifiers_first;  // the modifiers are let go of before the key
  };
  const Case cases[] = {
      {"tap", false, 0ms, false},
      {"with NumLock on", true, 0ms, false},
      {"held past auto-repeat, modifiers let go first", false, 1100ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    presses.clear();
    if (c.num_lock) {
      key(XK_Num_Lock, true);
      key(XK_Num_Lock, false);
    }
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_space, true);
    // A second press of the held key, as a keyboard's repeat sends it.
    key(XK_space, true);
    std::this_thread::sleep_for(c.hold);
    if (c.modifiers_first) {
      key(XK_Control_L, false);
      key(XK_Alt_L, false);
      key(XK_space, false);
    } else {
      key(XK_space, false);
      key(XK_Alt_L, false);
      key(XK_Control_L, false);
    }
    if (c.num_lock) {
      key(XK_Num_Lock, true);
      key(XK_Num_Lock, false);
    }
    ASSERT_TRUE(presses.wait_for(2));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(presses.log(), (std::vector<std::string>{"Space down", "Space up"}));
  }

  // The key alone, and the shortcut after it was given back, reach nobody.
  presses.clear();
  key(XK_space, true);
  key(XK_space, false);
  ASSERT_TRUE(x_.hotkeys->unregister_shortcut(shortcut));
  EXPECT_FALSE(x_.hotkeys->is_registered(shortcut));
  key(XK_Control_L, true);
  key(XK_Alt_L, true);
  key(XK_space, true);
  key(XK_space, false);
  key(XK_Alt_L, false);
  key(XK_Control_L, false);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(presses.log().empty());
}

TEST_F(X11Test, ShortcutHeldByAnotherClientFailsAndLeavesNoGrabBehind) {
  XSetErrorHandler(record_peer_error);
  KeyCode f8 = keycode(XK_F8);
  // The other client holds the combination only with NumLock on: our first grabs succeed
  // before the conflict and must be given back.
  XGrabKey(peer_, f8, ControlMask | Mod1Mask | Mod2Mask, root_, False, GrabModeAsync,
           GrabModeAsync);
  XSync(peer_, False);
  Shortcut shortcut{kModControl | kModAlt, "F8"};
  auto registered = x_.hotkeys->register_shortcut(shortcut);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), kTaken);
  EXPECT_FALSE(x_.hotkeys->is_registered(shortcut));

  Display* third = XOpenDisplay(server_->display.c_str());
  ASSERT_NE(third, nullptr);
  XSetErrorHandler(record_peer_error);
  g_peer_error = 0;
  XGrabKey(third, f8, ControlMask | Mod1Mask, DefaultRootWindow(third), False, GrabModeAsync,
           GrabModeAsync);
  XSync(third, False);
  EXPECT_EQ(g_peer_error, 0) << "a grab of the failed registration was left behind";
  XCloseDisplay(third);

  // Once the other client lets go, the shortcut is ours; twice is refused.
  XUngrabKey(peer_, f8, ControlMask | Mod1Mask | Mod2Mask, root_);
  XSync(peer_, False);
  ASSERT_TRUE(x_.hotkeys->register_shortcut(shortcut));
  auto again = x_.hotkeys->register_shortcut(shortcut);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kTaken);
  EXPECT_FALSE(x_.hotkeys->register_shortcut({0, "NoSuchKey"}));
}

// Another program owning the clipboard, answering (or not) from its own connection.
class OtherOwner {
 public:
  OtherOwner(const std::string& display, std::string text, bool answers)
      : display_(XOpenDisplay(display.c_str())), text_(std::move(text)), answers_(answers) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~OtherOwner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  bool owns() {
    std::lock_guard lock(mutex_);
    return XGetSelectionOwner(display_, clipboard_) == window_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 50);
      std::lock_guard lock(mutex_);
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != SelectionRequest || !answers_) continue;
        const auto& request = event.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        if (request.target == utf8_) {
          XChangeProperty(display_, request.requestor, request.property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data()),
                          static_cast<int>(text_.size()));
          reply.property = request.property;
        }
        XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
      }
    }
  }
  Display* display_;
  Window window_ = 0;
  Atom clipboard_ = 0, utf8_ = 0;
  std::string text_;
  bool answers_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::thread thread_;
};

TEST_F(X11Test, ClipboardTravelsBothWaysAndItsSequenceMoves) {
  auto& clipboard = *x_.clipboard;
  // Nobody owns it yet.
  EXPECT_FALSE(clipboard.text());

  std::uint64_t before = clipboard.sequence();
  ASSERT_TRUE(clipboard.set_text("Grüße – 5 €"));
  EXPECT_NE(clipboard.sequence(), before);
  auto utf8 = convert("UTF8_STRING");
  ASSERT_TRUE(utf8);
  EXPECT_EQ(*utf8, std::make_pair(std::string("UTF8_STRING"), std::string("Grüße – 5 €")));
  auto latin1 = convert("STRING");
  ASSERT_TRUE(latin1);
  EXPECT_EQ(*latin1, std::make_pair(std::string("STRING"), std::string("Gr\xFC\xDF"
                                                                       "e ? 5 ?")));
  auto targets = convert("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->first, "ATOM");
  const auto* atoms = reinterpret_cast<const long*>(targets->second.data());
  std::vector<long> offered(atoms, atoms + targets->second.size() / sizeof(long));
  EXPECT_NE(std::find(offered.begin(), offered.end(), static_cast<long>(atom("UTF8_STRING"))),
            offered.end());
  EXPECT_EQ(clipboard.text(), "Grüße – 5 €");

  // Another program copies: we lose ownership and read its text.
  before = clipboard.sequence();
  {
    OtherOwner other(server_->display, "von nebenan", true);
    ASSERT_TRUE(wait_until([&] { return clipboard.sequence() != before; }));
    EXPECT_EQ(clipboard.text(), "von nebenan");
  }
  // Its owner went away with its connection.
  EXPECT_FALSE(clipboard.text());

  {
    OtherOwner silent(server_->display, "", false);
    auto started = std::chrono::steady_clock::now();
    auto read = clipboard.text();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Zwischenablage nicht erreichbar.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }

  ASSERT_TRUE(clipboard.set_text("weg damit"));
  before = clipboard.sequence();
  ASSERT_TRUE(clipboard.clear());
  EXPECT_NE(clipboard.sequence(), before);
  EXPECT_FALSE(clipboard.text());
  EXPECT_FALSE(convert("UTF8_STRING"));
}

}  // namespace
}  // namespace wendrova::platform::linuxdesk
