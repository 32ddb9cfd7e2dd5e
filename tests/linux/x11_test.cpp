// The X11 services against a private X server, with a second client in the test playing the
// keyboard, the other programs and the window in front.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/hotkey.h"
#include "dictation/paste.h"
#include "gtest/gtest.h"
#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "platform/headless/headless.h"
#include "platform/linux/linux.h"
#include "platform/linux/linux_backend.h"
#include "platform/linux/x11_keys.h"
#include "shell/shortcut.h"
#include "standin/server.h"
#include "support/process.h"
#include "support/support.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names, so it comes last.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace wendrova::platform::linuxdesk::x11_test {
namespace {

using namespace std::chrono_literals;
using testing::desktop::last_server_error;
using testing::desktop::start_xvfb;
using testing::desktop::XServer;

constexpr char kTaken[] = "Die Tastenkombination ist schon belegt.";

using testing::wait_until;

// Errors of the test's own connections, instead of Xlib's default of ending the process.
std::atomic<int> g_peer_error{0};
int record_peer_error(Display*, XErrorEvent* error) {
  g_peer_error = error->error_code;
  return 0;
}

// Points $DISPLAY somewhere for one test and puts the old value back.
class DisplayVariable {
 public:
  explicit DisplayVariable(const std::string& value) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    ::setenv("DISPLAY", value.c_str(), 1);
  }
  ~DisplayVariable() {
    if (old_)
      ::setenv("DISPLAY", old_->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> old_;
};

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_xvfb();
    if (!server_) GTEST_SKIP() << "no X server: " << last_server_error();
    display_variable_.emplace(server_->display);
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
  // A layout list ("us,de") and optionally its variants ("de" of "ch" for Swiss German).
  void set_layout(const std::string& layout, const std::string& variant = "") {
    std::vector<std::string> args{"setxkbmap", "-display", server_->display, "-layout", layout};
    if (!variant.empty()) args.insert(args.end(), {"-variant", variant});
    auto result = testing::run_process("/usr/bin/setxkbmap", args);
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
  // Asks the CLIPBOARD (or another selection's) owner for a target from the test's connection:
  // {type name, bytes}.
  std::optional<std::pair<std::string, std::string>> convert(const char* target,
                                                             const char* selection = "CLIPBOARD") {
    Window w = make_window();
    Atom property = atom("TEST_REPLY");
    XConvertSelection(peer_, atom(selection), atom(target), property, w, CurrentTime);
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
  std::optional<DisplayVariable> display_variable_;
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

// Another program holding a selection in several forms, as an office suite or an image viewer
// does, and sending large forms in pieces; or one that never answers.
class RichOwner {
 public:
  using Forms = std::vector<std::pair<std::string, std::string>>;  // target, bytes
  RichOwner(const std::string& display, Forms forms, const char* selection = "CLIPBOARD",
            bool answers = true)
      : display_(XOpenDisplay(display.c_str())), forms_(std::move(forms)), answers_(answers) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    selection_ = XInternAtom(display_, selection, False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    incr_ = XInternAtom(display_, "INCR", False);
    for (const auto& form : forms_)
      atoms_.push_back(XInternAtom(display_, form.first.c_str(), False));
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~RichOwner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }

 private:
  struct Transfer {
    Window requestor;
    Atom property, type;
    std::size_t form, offset;
  };
  static constexpr std::size_t kPiece = 64 * 1024;
  void serve() {
    while (!stop_) {
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 20);
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
          for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
            if (it->requestor != event.xproperty.window || it->property != event.xproperty.atom)
              continue;
            const std::string& bytes = forms_[it->form].second;
            std::size_t n = std::min(kPiece, bytes.size() - it->offset);
            XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data() + it->offset),
                            static_cast<int>(n));
            it->offset += n;
            if (n == 0) transfers_.erase(it);
            XFlush(display_);
            break;
          }
        }
        if (event.type != SelectionRequest || !answers_) continue;
        const auto& request = event.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = request.property;
        auto found = std::find(atoms_.begin(), atoms_.end(), request.target);
        if (request.target == targets_) {
          std::vector<Atom> list{targets_};
          list.insert(list.end(), atoms_.begin(), atoms_.end());
          XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32,
                          PropModeReplace, reinterpret_cast<unsigned char*>(list.data()),
                          static_cast<int>(list.size()));
        } else if (found != atoms_.end()) {
          const auto form = static_cast<std::size_t>(found - atoms_.begin());
          const std::string& bytes = forms_[form].second;
          if (bytes.size() > kPiece) {
            XSelectInput(display_, request.requestor, PropertyChangeMask);
            long size = static_cast<long>(bytes.size());
            XChangeProperty(display_, request.requestor, request.property, incr_, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
            transfers_.push_back({request.requestor, request.property, *found, form, 0});
          } else {
            XChangeProperty(display_, request.requestor, request.property, *found, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
          }
        } else {
          reply.property = None;
        }
        XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
      }
    }
  }
  Display* display_;
  Window window_ = 0;
  Atom selection_ = 0, targets_ = 0, incr_ = 0;
  Forms forms_;
  bool answers_;
  std::vector<Atom> atoms_;
  std::vector<Transfer> transfers_;
  std::atomic<bool> stop_{false};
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
    RichOwner other(server_->display, {{"UTF8_STRING", "von nebenan"}});
    ASSERT_TRUE(wait_until([&] { return clipboard.sequence() != before; }));
    EXPECT_EQ(clipboard.text(), "von nebenan");
  }
  // Its owner went away with its connection.
  EXPECT_FALSE(clipboard.text());

  {
    RichOwner silent(server_->display, {}, "CLIPBOARD", false);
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

TEST_F(X11Test, PrimaryIsServedBesideTheClipboardAndLeavesItsSequenceAlone) {
  auto& clipboard = *x_.clipboard;
  ASSERT_TRUE(clipboard.set_text("Zwischenablage"));
  // The server's notice of that change comes a moment later and moves the sequence too.
  std::this_thread::sleep_for(200ms);
  const std::uint64_t before = clipboard.sequence();
  EXPECT_FALSE(clipboard.primary_text());

  ASSERT_TRUE(clipboard.set_primary_text("Auswahl – äö"));
  auto primary = convert("UTF8_STRING", "PRIMARY");
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->second, "Auswahl – äö");
  auto latin1 = convert("STRING", "PRIMARY");
  ASSERT_TRUE(latin1);
  EXPECT_EQ(latin1->second, "Auswahl ? \xE4\xF6");
  auto clip = convert("UTF8_STRING");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->second, "Zwischenablage");
  EXPECT_EQ(clipboard.primary_text(), "Auswahl – äö");

  // The user selects text in another program: we read theirs, the clipboard stays ours.
  {
    RichOwner other(server_->display, {{"UTF8_STRING", "markiert"}}, "PRIMARY");
    EXPECT_EQ(clipboard.primary_text(), "markiert");
    EXPECT_EQ(clipboard.text(), "Zwischenablage");
  }
  EXPECT_FALSE(clipboard.primary_text());

  ASSERT_TRUE(clipboard.set_primary_text("wieder"));
  ASSERT_TRUE(clipboard.clear_primary());
  EXPECT_FALSE(clipboard.primary_text());
  EXPECT_FALSE(convert("UTF8_STRING", "PRIMARY"));
  // Only the clipboard's own changes move its sequence.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clipboard.sequence(), before);
  EXPECT_EQ(clipboard.text(), "Zwischenablage");
}

TEST_F(X11Test, PasteKeysFollowTheClassOfTheWindowInFront) {
  auto& keys = *x_.keys;
  auto with_class = [&](Window w, const char* instance, const char* class_name) {
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(class_name)};
    XSetClassHint(peer_, w, &hint);
  };
  auto map = [&](Window w) {
    XMapWindow(peer_, w);
    XSync(peer_, False);
    ASSERT_TRUE(wait_until([&] {
      XWindowAttributes attributes;
      return XGetWindowAttributes(peer_, w, &attributes) && attributes.map_state == IsViewable;
    }));
  };
  auto no_active_window = [&] {
    XDeleteProperty(peer_, root_, atom("_NET_ACTIVE_WINDOW"));
    XSync(peer_, False);
  };

  // No window at all in front.
  no_active_window();
  XSetInputFocus(peer_, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(peer_, False);
  EXPECT_EQ(keys.paste_keys(), PasteKeys::kCtrlV);

  // The client window itself is active.
  Window xterm = make_window();
  with_class(xterm, "xterm", "XTerm");
  set_active(xterm);
  EXPECT_EQ(keys.paste_keys(), PasteKeys::kShiftInsertPrimary);

  Window editor = make_window();
  with_class(editor, "gedit", "Gedit");
  set_active(editor);
  EXPECT_EQ(keys.paste_keys(), PasteKeys::kCtrlV);

  // A frame without a class is active; the terminal is its child.
  Window frame = make_window();
  Window client = XCreateSimpleWindow(peer_, frame, 0, 10, 200, 90, 0, 0, 0);
  with_class(client, "gnome-terminal-server", "Gnome-terminal");
  set_active(frame);
  EXPECT_EQ(keys.paste_keys(), PasteKeys::kCtrlShiftV);

  // No window manager: the focus is on an inner window, the class on its top-level.
  Window kitty = make_window();
  with_class(kitty, "kitty", "kitty");
  Window inner = XCreateSimpleWindow(peer_, kitty, 0, 0, 100, 50, 0, 0, 0);
  map(kitty);
  map(inner);
  no_active_window();
  XSetInputFocus(peer_, inner, RevertToParent, CurrentTime);
  XSync(peer_, False);
  EXPECT_EQ(keys.paste_keys(), PasteKeys::kCtrlShiftV);

  // The active window went away.
  set_active(xterm);
  XDestroyWindow(peer_, xterm);
  XSync(peer_, False);
  EXPECT_EQ(keys.paste_keys(), PasteKeys::kCtrlV);
}

// Real terminals read from what we serve with the keys we chose for them: xterm takes PRIMARY
// with Shift+Insert, lxterminal and GNOME Console (VTE, where Ctrl+V would insert the next
// character literally) the clipboard with Ctrl+Shift+V. Each runs cat into a file, so the file
// shows what the terminal typed.
TEST_F(X11Test, RealTerminalsPasteWithTheKeysChosenForThem) {
  struct Case {
    const char* program;
    PasteKeys keys;
  };
  const Case cases[] = {
      {"/usr/bin/xterm", PasteKeys::kShiftInsertPrimary},
      {"/usr/bin/lxterminal", PasteKeys::kCtrlShiftV},
      {"/usr/bin/kgx", PasteKeys::kCtrlShiftV},
  };
  auto& keys = *x_.keys;
  auto& clipboard = *x_.clipboard;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    if (!std::filesystem::exists(c.program)) {
      ADD_FAILURE() << c.program << " is missing (scripts/install-deps installs it)";
      continue;
    }
    testing::TempDir dir;
    const auto file = dir / "typed";
    const std::string title =
        std::string("Terminal ") + std::filesystem::path(c.program).filename().string();
    const std::string shell = "stty -icanon; exec cat > '" + file.string() + "'";
    std::vector<std::string> args;
    if (c.keys == PasteKeys::kShiftInsertPrimary) {
      args = {"xterm", "-T", title, "-e", "sh", "-c", shell};
    } else if (std::string_view(c.program).ends_with("kgx")) {
      // GNOME Console takes its window's title from the terminal's.
      args = {"kgx", "--", "sh", "-c", "printf '\\033]0;" + title + "\\007'; " + shell};
    } else {
      args = {"lxterminal", "--no-remote", "-t", title, "-e", "sh -c \"" + shell + "\""};
    }
    std::filesystem::create_directories(dir / "run");
    testing::Process terminal(c.program, args,
                              {{"DISPLAY", server_->display},
                               {"HOME", dir.path().string()},
                               {"XDG_RUNTIME_DIR", (dir / "run").string()},
                               {"XDG_CONFIG_HOME", (dir / "config").string()},
                               {"GDK_BACKEND", "x11"},
                               {"GSK_RENDERER", "cairo"},
                               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    std::optional<testing::desktop::ShownWindow> window;
    ASSERT_TRUE(wait_until(
        [&] {
          window = testing::desktop::find_window(server_->display, title);
          return window && window->viewable && std::filesystem::exists(file);
        },
        testing::desktop::kProgramLimit))
        << "the terminal did not show\n"
        << testing::read_file(terminal.err_path());
    auto focused = testing::desktop::focus_window(server_->display, window->id);
    ASSERT_TRUE(focused) << focused.error();
    EXPECT_EQ(keys.paste_keys(), c.keys);

    // What each terminal must not paste sits in the other selection.
    const bool primary = c.keys == PasteKeys::kShiftInsertPrimary;
    const std::string text = "Grüße aus dem Terminal";
    ASSERT_TRUE(clipboard.set_text(primary ? "falsch" : text));
    ASSERT_TRUE(clipboard.set_primary_text(primary ? text : "falsch"));
    if (primary) {
      ASSERT_TRUE(keys.key_down(Key::kShift));
      ASSERT_TRUE(keys.key_down(Key::kInsert));
      ASSERT_TRUE(keys.key_up(Key::kInsert));
      ASSERT_TRUE(keys.key_up(Key::kShift));
    } else {
      ASSERT_TRUE(keys.key_down(Key::kControl));
      ASSERT_TRUE(keys.key_down(Key::kShift));
      ASSERT_TRUE(keys.tap_char(U'v'));
      ASSERT_TRUE(keys.key_up(Key::kShift));
      ASSERT_TRUE(keys.key_up(Key::kControl));
    }
    EXPECT_TRUE(wait_until([&] { return testing::read_file(file) == text; }, 10s))
        << "the file holds \"" << testing::read_file(file) << "\"";
    EXPECT_EQ(keys.held_modifiers(), 0u);
  }
}

// The loss notice of our own clear() is often read only after the set_text that follows it;
// it must not undo the new ownership.
TEST_F(X11Test, ClipboardTakenAgainStaysOursWhenTheOldLossIsReadLate) {
  auto& clipboard = *x_.clipboard;
  // Our own clear() right before: its loss notice is already read when set_text runs.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clipboard.set_text("alt"));
    ASSERT_TRUE(clipboard.clear());
    ASSERT_TRUE(clipboard.set_text("neu"));
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(clipboard.text(), "neu") << "round " << i;
  }
  auto utf8 = convert("UTF8_STRING");
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->second, "neu");
}

TEST_F(X11Test, ForegroundWindowGivesProcessImageAndTheTitleOnlyWhenAsked) {
  auto& foreground = *x_.foreground;
  std::string own_image = std::filesystem::read_symlink("/proc/self/exe").string();
  Atom utf8 = atom("UTF8_STRING");

  // No window manager has named an active window, and the focus is on the root.
  EXPECT_FALSE(foreground.current());

  Window app = make_window();
  set_cardinal(app, "_NET_WM_PID", static_cast<unsigned long>(::getpid()));
  set_text(app, atom("_NET_WM_NAME"), utf8, "Notizen – Büro");
  set_text(app, XA_WM_NAME, XA_STRING, "Notizen - B\xFCro");
  set_active(app);
  // Nobody asked for the title, or the process is not one whose title is wanted: not read.
  auto window = foreground.current();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(window->image_path, own_image);
  EXPECT_EQ(window->title, std::nullopt);
  std::vector<std::string> asked;
  window = foreground.current([&](const std::string& image) {
    asked.push_back(image);
    return false;
  });
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title, std::nullopt);
  EXPECT_EQ(asked, std::vector<std::string>{own_image});
  const TitleWanted any = [](const std::string&) { return true; };
  window = foreground.current(any);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title, "Notizen – Büro");

  // A frame around the client: the process and the old-style Latin-1 title sit on the client.
  Window frame = make_window();
  Window client = XCreateSimpleWindow(peer_, frame, 0, 0, 10, 10, 0, 0, 0);
  set_cardinal(client, "_NET_WM_PID", static_cast<unsigned long>(::getpid()));
  set_text(client, XA_WM_NAME, XA_STRING,
           "Gr\xFC\xDF"
           "e");
  set_active(frame);
  window = foreground.current(any);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(window->title, "Grüße");

  // A process that is not there: its pid, but no image.
  Window stale = make_window();
  set_cardinal(stale, "_NET_WM_PID", 0x7FFFFFF0ul);
  set_active(stale);
  window = foreground.current(any);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->process_id, 0x7FFFFFF0u);
  EXPECT_FALSE(window->image_path);
  EXPECT_FALSE(window->title);

  // A window without any process hint, and a window that is gone.
  Window bare = make_window();
  set_active(bare);
  window = foreground.current(any);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->process_id, 0u);
  EXPECT_FALSE(window->image_path);
  XDestroyWindow(peer_, bare);
  XSync(peer_, False);
  window = foreground.current(any);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->process_id, 0u);

  set_active(None);
  EXPECT_FALSE(foreground.current());
}

// A focused window of the test's connection that records the key presses it gets.
class KeyTarget {
 public:
  explicit KeyTarget(Display* display) : display_(display) {
    window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(display, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(display, window_);
    XEvent event;
    do XWindowEvent(display, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display, window_, RevertToParent, CurrentTime);
    XSync(display, False);
  }
  ~KeyTarget() { XDestroyWindow(display_, window_); }
  // The next key press: {keycode, modifier state}.
  std::optional<std::pair<unsigned int, unsigned int>> next_press() {
    XEvent event;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!XCheckTypedWindowEvent(display_, window_, KeyPress, &event)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return std::make_pair(event.xkey.keycode, event.xkey.state);
  }

 private:
  Display* display_;
  Window window_;
};

TEST_F(X11Test, InjectedKeysArriveWithTheirModifiersInTheCurrentLayout) {
  auto& keys = *x_.keys;
  set_layout("us");
  KeyTarget target(peer_);
  constexpr unsigned int kMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask;

  // The paste: Control held by us around a V.
  ASSERT_TRUE(keys.key_down(Key::kControl));
  EXPECT_EQ(keys.held_modifiers(), kModControl);
  ASSERT_TRUE(keys.tap_char(U'v'));
  ASSERT_TRUE(keys.key_up(Key::kControl));
  EXPECT_EQ(keys.held_modifiers(), 0u);
  auto press = target.next_press();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->first, keycode(XK_Control_L));
  press = target.next_press();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->first, keycode(XK_v));
  EXPECT_EQ(press->second & kMods, static_cast<unsigned int>(ControlMask));

  // The user's own modifiers count too.
  key(XK_Shift_R, true);
  EXPECT_EQ(keys.held_modifiers(), kModShift);
  key(XK_Shift_R, false);
  target.next_press();

  // On a German layout Z sits where the US layout has Y, and @ needs AltGr.
  set_layout("de");
  ASSERT_TRUE(wait_until([&] { return x_.keyboard->key_at_scan(0x15) == 'Z'; }));
  struct Case {
    char32_t character;
    unsigned int evdev;
    unsigned int mods;
  };
  const Case cases[] = {
      {U'z', 21, 0},
      {U'Y', 44, ShiftMask},
      {U'@', 16, Mod5Mask},
      {U'ä', 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.character));
    ASSERT_TRUE(keys.tap_char(c.character));
    // Presses of the modifier keys come first.
    std::optional<unsigned int> mods;
    while (auto press = target.next_press()) {
      if (press->first == c.evdev + 8) {
        mods = press->second;
        break;
      }
    }
    ASSERT_TRUE(mods);
    EXPECT_EQ(*mods & kMods, c.mods);
  }
  auto refused = keys.tap_char(U'中');
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("中"), std::string::npos) << refused.error();
}

TEST_F(X11Test, LayoutGivesVirtualKeysAndCharactersOfTheCurrentMap) {
  auto& keyboard = *x_.keyboard;
  struct Case {
    const char* what;
    std::uint32_t scan, vk, character;
  };
  const Case us[] = {
      {"Y", 0x15, 'Y', 'Y'},   {"Z", 0x2C, 'Z', 'Z'},  {"`", 0x29, 0xC0, '`'},
      {"'", 0x28, 0xDE, '\''}, {"-", 0x0C, 0xBD, '-'},
  };
  const Case de[] = {
      {"Z", 0x15, 'Z', 'Z'},          {"Y", 0x2C, 'Y', 'Y'},         {"ß", 0x0C, 0xDB, 0xDF},
      {"´ (dead)", 0x0D, 0xDD, 0xB4}, {"^ (dead)", 0x29, 0xDC, '^'}, {"ü", 0x1A, 0xBA, 0xFC},
      {"#", 0x2B, 0xBF, '#'},         {"-", 0x35, 0xBD, '-'},        {"<", 0x56, 0xE2, '<'},
  };
  for (const auto& [layout, cases] :
       {std::pair{"us", std::span<const Case>(us)}, std::pair{"de", std::span<const Case>(de)}}) {
    set_layout(layout);
    std::uint32_t first_vk = cases[0].vk;
    ASSERT_TRUE(wait_until([&] { return keyboard.key_at_scan(cases[0].scan) == first_vk; }))
        << layout;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(layout) + " " + c.what);
      EXPECT_EQ(keyboard.key_at_scan(c.scan), c.vk);
      EXPECT_EQ(keyboard.char_of_key(c.vk), c.character);
    }
  }

  // Two layouts at once: the one of the group in use counts.
  set_layout("us,de");
  ASSERT_TRUE(wait_until([&] { return keyboard.key_at_scan(0x0C) == 0xBD; }));
  EXPECT_EQ(keyboard.key_at_scan(0x15), 'Y');
  XkbLockGroup(peer_, XkbUseCoreKbd, 1);
  XSync(peer_, False);
  ASSERT_TRUE(wait_until([&] { return keyboard.key_at_scan(0x15) == 'Z'; }));
  EXPECT_EQ(keyboard.char_of_key(0xBA), 0xFCu);

  EXPECT_EQ(keyboard.key_at_scan(0xFFFF), 0u);
  EXPECT_EQ(keyboard.char_of_key(0xFFFF), 0u);
}

// The whole program on the X11 input services, for the hot key's layout rewrite and label.
class X11ProgramTest : public X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto backend = LinuxBackend::open(
        {Source::kLinux, Source::kHeadless, Source::kHeadless, Source::kHeadless});
    ASSERT_TRUE(backend) << backend.error();
    platform::set_backend(*backend);
  }
  void TearDown() override {
    platform::headless::install();
    X11Test::TearDown();
  }

  // The key that types the keysym without modifiers in the current layout and group, as the
  // server's keyboard map has it now.
  std::optional<KeyCode> key_typing(KeySym sym, int group = 0) {
    XkbDescPtr map = XkbGetMap(peer_, XkbAllClientInfoMask, XkbUseCoreKbd);
    std::optional<KeyCode> found;
    for (int kc = map->min_key_code; kc <= map->max_key_code && !found; ++kc) {
      if (XkbKeyNumGroups(map, kc) > group && XkbKeySymEntry(map, kc, 0, group) == sym)
        found = static_cast<KeyCode>(kc);
    }
    XkbFreeKeyboard(map, XkbAllComponentsMask, True);
    return found;
  }
  // The code name the settings page reads off a key press: the key's position.
  static std::string code_at(KeyCode keycode) {
    static const char* const kCodes[] = {
        "Backquote", "Digit1",    "Digit2",        "Digit3",       "Digit4", "Digit5", "Digit6",
        "Digit7",    "Digit8",    "Digit9",        "Digit0",       "Minus",  "Equal",  "KeyQ",
        "KeyW",      "KeyE",      "KeyR",          "KeyT",         "KeyY",   "KeyU",   "KeyI",
        "KeyO",      "KeyP",      "BracketLeft",   "BracketRight", "KeyA",   "KeyS",   "KeyD",
        "KeyF",      "KeyG",      "KeyH",          "KeyJ",         "KeyK",   "KeyL",   "Semicolon",
        "Quote",     "Backslash", "IntlBackslash", "KeyZ",         "KeyX",   "KeyC",   "KeyV",
        "KeyB",      "KeyN",      "KeyM",          "Comma",        "Period", "Slash"};
    for (const char* code : kCodes)
      if (evdev_of_code(code) == keycode - kEvdevToX) return code;
    return "?";
  }
  // Control+Alt and the key, through XTest as the user's keyboard sends them.
  void press_with_control_alt(KeyCode keycode) {
    for (KeySym modifier : {XK_Control_L, XK_Alt_L}) key(modifier, true);
    XTestFakeKeyEvent(peer_, keycode, True, CurrentTime);
    XTestFakeKeyEvent(peer_, keycode, False, CurrentTime);
    for (KeySym modifier : {XK_Alt_L, XK_Control_L}) key(modifier, false);
  }
};

// The user presses Control+Alt and a key on the settings page: the page reads the key's
// position, the layout rewrite turns it into the stored text, the label shows it, and the grab
// must catch that very key.
TEST_F(X11ProgramTest, AHotKeyOnACharacterKeyIsTheKeyTheUserPressedOnEveryLayout) {
  struct Case {
    KeySym sym;  // what the key types
    const char* label;
  };
  struct Layout {
    const char* layout;
    const char* variant;
    std::vector<Case> cases;
  };
  const Layout layouts[] = {
      {"de",
       "",
       {{XK_odiaeresis, "Ö"},
        {XK_adiaeresis, "Ä"},
        {XK_udiaeresis, "Ü"},
        {XK_ssharp, "ß"},
        {XK_z, "Z"},
        {XK_y, "Y"},
        {XK_dead_circumflex, "^"},
        {XK_numbersign, "#"},
        {XK_plus, "+"},
        {XK_minus, "-"}}},
      {"ch",
       "de",
       {{XK_odiaeresis, "Ö"},
        {XK_adiaeresis, "Ä"},
        {XK_udiaeresis, "Ü"},
        {XK_z, "Z"},
        {XK_y, "Y"},
        {XK_apostrophe, "'"},
        {XK_dead_circumflex, "^"},
        {XK_dead_diaeresis, "¨"},
        {XK_dollar, "$"},
        {XK_section, "§"},
        {XK_minus, "-"}}},
      {"us",
       "",
       {{XK_z, "Z"},
        {XK_y, "Y"},
        {XK_semicolon, ";"},
        {XK_apostrophe, "'"},
        {XK_grave, "`"},
        {XK_bracketleft, "["},
        {XK_minus, "-"}}},
  };
  Presses presses;
  presses.attach(platform::hotkeys());
  for (const auto& layout : layouts) {
    set_layout(layout.layout, layout.variant);
    // The program hears of the new layout from the server; until then it labels by the old.
    auto first = key_typing(layout.cases[0].sym);
    ASSERT_TRUE(first) << layout.layout;
    ASSERT_TRUE(wait_until([&] {
      return core::hotkey_label(core::layout_hotkey("Control+Alt+" + code_at(*first))) ==
             std::string("Strg+Alt+") + layout.cases[0].label;
    })) << layout.layout;
    for (const auto& c : layout.cases) {
      const std::string where = std::string(layout.layout) + " " + layout.variant + " " + c.label;
      SCOPED_TRACE(where);
      auto keycode = key_typing(c.sym);
      ASSERT_TRUE(keycode);
      const std::string stored = core::layout_hotkey("Control+Alt+" + code_at(*keycode));
      EXPECT_EQ(core::hotkey_label(stored), std::string("Strg+Alt+") + c.label) << stored;
      auto shortcut = shell::parse_shortcut(stored);
      ASSERT_TRUE(shortcut) << stored;
      ASSERT_TRUE(platform::hotkeys().register_shortcut(*shortcut)) << stored;
      presses.clear();
      press_with_control_alt(*keycode);
      EXPECT_TRUE(presses.wait_for(2))
          << stored << " did not come with the key that types " << c.label;
      ASSERT_TRUE(platform::hotkeys().unregister_shortcut(*shortcut));
    }
  }
}

// A stored hot key stays on the key that shows its label when the user switches layouts, by
// a new map or by the group of a layout list.
TEST_F(X11ProgramTest, AHotKeyFollowsItsKeyAndLabelWhenTheLayoutChanges) {
  Presses presses;
  presses.attach(platform::hotkeys());
  set_layout("de");
  ASSERT_TRUE(wait_until([&] { return platform::keyboard().key_at_scan(0x15) == 'Z'; }));
  // Control+Alt+Z as the page saved it on the German layout, and Ö (stored by its virtual key).
  const std::string z = core::layout_hotkey("Control+Alt+KeyY");
  ASSERT_EQ(z, "control+alt+KeyZ");
  const std::string oe = core::layout_hotkey("Control+Alt+Semicolon");
  ASSERT_TRUE(platform::hotkeys().register_shortcut(*shell::parse_shortcut(z)));
  ASSERT_TRUE(platform::hotkeys().register_shortcut(*shell::parse_shortcut(oe)));

  struct Step {
    const char* what;
    std::function<void()> change;
    int group;
    const char* oe_label;  // what the stored Ö shortcut is labelled now
    KeySym oe_key;         // and the key that then types that label
  };
  const Step steps[] = {
      {"German", [] {}, 0, "Strg+Alt+Ö", XK_odiaeresis},
      {"US", [&] { set_layout("us"); }, 0, "Strg+Alt+`", XK_grave},
      {"Swiss German", [&] { set_layout("ch", "de"); }, 0, "Strg+Alt+Ö", XK_odiaeresis},
      {"US then German in one list, first group", [&] { set_layout("us,de"); }, 0, "Strg+Alt+`",
       XK_grave},
      {"the German group chosen",
       [&] {
         XkbLockGroup(peer_, XkbUseCoreKbd, 1);
         XSync(peer_, False);
       },
       1, "Strg+Alt+Ö", XK_odiaeresis},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ASSERT_TRUE(wait_until([&] { return core::hotkey_label(oe) == step.oe_label; }))
        << core::hotkey_label(oe);
    EXPECT_EQ(core::hotkey_label(z), "Strg+Alt+Z");
    for (const auto& [stored, sym] : {std::pair{z, KeySym(XK_z)}, std::pair{oe, step.oe_key}}) {
      auto keycode = key_typing(sym, step.group);
      ASSERT_TRUE(keycode) << stored;
      // The grab moves when the program reads the server's notice, which a busy machine hands
      // over late: press again until a whole press arrives, for as long as a slow start takes.
      EXPECT_TRUE(wait_until(
          [&] {
            presses.clear();
            press_with_control_alt(*keycode);
            return wait_until([&] { return presses.log().size() >= 2; }, 500ms);
          },
          60s))
          << stored;
    }
  }
}

// Reads one target of a selection from a connection of its own, taking large replies piece by
// piece as clipboard owners send them (INCR); none when the owner refuses or does not answer.
std::optional<std::string> read_target(const std::string& display_name, const char* selection,
                                       const char* target) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::nullopt;
  Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, w, PropertyChangeMask);
  Atom property = XInternAtom(display, "TEST_REPLY", False);
  Atom incr = XInternAtom(display, "INCR", False);
  XConvertSelection(display, XInternAtom(display, selection, False),
                    XInternAtom(display, target, False), property, w, CurrentTime);
  XFlush(display);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto next = [&](int type, XEvent& event) {
    while (!XCheckTypedWindowEvent(display, w, type, &event)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  auto take = [&](Atom& type) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, w, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                       &count, &after, &data);
    std::string bytes;
    if (data != nullptr) {
      bytes.assign(reinterpret_cast<const char*>(data), count * (format == 32 ? sizeof(long) : 1));
      XFree(data);
    }
    return bytes;
  };
  std::optional<std::string> out;
  XEvent event;
  if (next(SelectionNotify, event) && event.xselection.property != None) {
    Atom type = None;
    std::string bytes = take(type);
    if (type != incr) {
      out = std::move(bytes);
    } else {
      std::string whole;
      for (;;) {
        if (!next(PropertyNotify, event)) break;
        if (event.xproperty.state != PropertyNewValue) continue;
        std::string piece = take(type);
        // The notice of the announcement itself: no piece yet.
        if (type == None) continue;
        if (piece.empty()) {
          out = std::move(whole);
          break;
        }
        whole += piece;
      }
    }
  }
  XDestroyWindow(display, w);
  XCloseDisplay(display);
  return out;
}

// The window in front, of a connection of its own: on Ctrl+V it reads the clipboard, on
// Shift+Insert PRIMARY (as xterm), each after a delay, as a program on a busy machine would;
// without a delay it never reads.
class PasteTarget {
 public:
  PasteTarget(const std::string& display, std::optional<std::chrono::milliseconds> delay,
              const char* klass)
      : display_name_(display), display_(XOpenDisplay(display.c_str())), delay_(delay) {
    Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 100, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>(klass), const_cast<char*>(klass)};
    XSetClassHint(display_, window_, &hint);
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    do XWindowEvent(display_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&window_), 1);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~PasteTarget() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  std::vector<std::string> pasted() {
    std::lock_guard lock(mutex_);
    return pasted_;
  }

 private:
  void run() {
    while (!stop_) {
      XEvent event;
      if (!XCheckTypedWindowEvent(display_, window_, KeyPress, &event)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      KeySym sym = XLookupKeysym(&event.xkey, 0);
      const char* selection = nullptr;
      if (sym == XK_v && (event.xkey.state & ControlMask)) selection = "CLIPBOARD";
      if (sym == XK_Insert && (event.xkey.state & ShiftMask)) selection = "PRIMARY";
      if (selection == nullptr || !delay_) continue;
      std::this_thread::sleep_for(*delay_);
      // The reading window is this program's own, like a toolkit's hidden selection window.
      auto text = read_with(selection);
      std::lock_guard lock(mutex_);
      pasted_.push_back(text.value_or("(nichts)"));
    }
  }
  std::optional<std::string> read_with(const char* selection) {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    Atom property = XInternAtom(display_, "TARGET_REPLY", False);
    XConvertSelection(display_, XInternAtom(display_, selection, False),
                      XInternAtom(display_, "UTF8_STRING", False), property, w, CurrentTime);
    XFlush(display_);
    XEvent event;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::optional<std::string> out;
    while (!XCheckTypedWindowEvent(display_, w, SelectionNotify, &event)) {
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(2ms);
    }
    if (event.type == SelectionNotify && event.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(display_, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                         &count, &after, &data);
      if (data != nullptr) {
        out = std::string(reinterpret_cast<const char*>(data), count);
        XFree(data);
      }
    }
    XDestroyWindow(display_, w);
    return out;
  }
  std::string display_name_;
  Display* display_;
  Window window_ = 0;
  std::optional<std::chrono::milliseconds> delay_;
  std::mutex mutex_;
  std::vector<std::string> pasted_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  unsigned x = seed;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// On a busy machine the window in front asks for the text a second after the keys: it still
// gets the dictation, not the earlier clipboard, and that comes back after it. A clipboard
// history that keeps reading meanwhile is no window in front and does not count.
TEST_F(X11ProgramTest, ASlowTargetGetsTheDictationAndTheEarlierSelectionComesBackAfterIt) {
  struct Case {
    const char* klass;  // xterm pastes PRIMARY with Shift+Insert
    const char* selection;
  };
  for (const Case& c : {Case{"mousepad", "CLIPBOARD"}, Case{"xterm", "PRIMARY"}}) {
    SCOPED_TRACE(c.klass);
    RichOwner earlier(server_->display, {{"UTF8_STRING", "vorher"}}, c.selection);
    PasteTarget target(server_->display, 1000ms, c.klass);
    std::atomic<bool> pasting{true};
    std::thread history([&] {
      while (pasting) {
        (void)read_target(server_->display, c.selection, "UTF8_STRING");
        std::this_thread::sleep_for(50ms);
      }
    });
    auto pasted = dictation::paste_text("Diktat", true);
    pasting = false;
    history.join();
    ASSERT_TRUE(pasted) << pasted.error();
    EXPECT_FALSE(pasted->clipboard_only);
    EXPECT_EQ(target.pasted(), std::vector<std::string>{"Diktat"});
    EXPECT_EQ(read_target(server_->display, c.selection, "UTF8_STRING"), "vorher");
  }
}

// A window that never asks for the text: after the bound the text stays on the clipboard for
// the user, and the paste says so.
TEST_F(X11ProgramTest, ATargetThatNeverAsksLeavesTheTextOnTheClipboard) {
  RichOwner earlier(server_->display, {{"UTF8_STRING", "vorher"}});
  PasteTarget deaf(server_->display, std::nullopt, "mousepad");
  auto started = std::chrono::steady_clock::now();
  auto pasted = dictation::paste_text("Diktat", true);
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_TRUE(pasted->clipboard_only);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(read_target(server_->display, "CLIPBOARD", "UTF8_STRING"), "Diktat");
}

// An image and formatted text come back byte for byte after a dictation, on the clipboard and
// on PRIMARY, large forms through the piecewise protocol both ways. A form that would take the
// whole beyond 64 MiB is left, the text is kept.
TEST_F(X11ProgramTest, EveryFormOfTheEarlierContentComesBackByteForByte) {
  // A form we leave half-read ends with our reader window, and the owner's next piece fails.
  XSetErrorHandler(record_peer_error);
  const std::string png = "\x89PNG\r\n\x1a\n" + random_bytes(3 << 20, 7);
  const std::string html = "<meta charset=\"utf-8\"><b>Grüße</b> aus <i>Writer</i>";
  const std::string rtf = "{\\rtf1\\ansi Gr\\'fc\\'dfe}";
  struct Case {
    const char* klass;
    const char* selection;
    RichOwner::Forms forms;
    RichOwner::Forms expected;  // what the selection gives afterwards
    const char* left;           // a form that is gone
  };
  const Case cases[] = {
      {"mousepad",
       "CLIPBOARD",
       {{"image/png", png}, {"text/html", html}, {"text/rtf", rtf}, {"UTF8_STRING", "Grüße"}},
       {{"image/png", png}, {"text/html", html}, {"text/rtf", rtf}, {"UTF8_STRING", "Grüße"}},
       nullptr},
      {"xterm",
       "PRIMARY",
       {{"text/html", html}, {"UTF8_STRING", "Auswahl"}},
       {{"text/html", html}, {"UTF8_STRING", "Auswahl"}},
       nullptr},
      {"mousepad",
       "CLIPBOARD",
       {{"image/png", random_bytes(65 << 20, 3)}, {"UTF8_STRING", "groß"}},
       {{"UTF8_STRING", "groß"}},
       "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.selection) + " " + std::to_string(c.forms.size()) + " forms");
    RichOwner earlier(server_->display, c.forms, c.selection);
    PasteTarget target(server_->display, 0ms, c.klass);
    auto pasted = dictation::paste_text("Diktat", true);
    ASSERT_TRUE(pasted) << pasted.error();
    EXPECT_EQ(target.pasted(), std::vector<std::string>{"Diktat"});
    for (const auto& [type, bytes] : c.expected) {
      auto back = read_target(server_->display, c.selection, type.c_str());
      ASSERT_TRUE(back) << type;
      EXPECT_EQ(back->size(), bytes.size()) << type;
      EXPECT_TRUE(*back == bytes)
          << type << " differs from byte "
          << std::mismatch(back->begin(), back->end(), bytes.begin()).first - back->begin();
    }
    if (c.left) {
      EXPECT_FALSE(read_target(server_->display, c.selection, c.left));
    }
  }
}

// On a busy machine the handler runs late; how long a key was held comes from the server's
// stamps of the press and the release, not from when each was handled.
TEST_F(X11Test, AKeyIsTimedByTheServersStampsNotByWhenItWasHandled) {
  std::mutex mutex;
  std::vector<std::optional<std::chrono::milliseconds>> releases;
  x_.hotkeys->set_timed_handler(
      [&](const Shortcut&, KeyState state, std::optional<std::chrono::milliseconds> held) {
        // The press keeps the handler busy far beyond the tap.
        if (state == KeyState::kPressed) return std::this_thread::sleep_for(700ms);
        std::lock_guard lock(mutex);
        releases.push_back(held);
      });
  ASSERT_TRUE(x_.hotkeys->register_shortcut({kModControl | kModAlt, "Space"}));
  for (auto hold : {80ms, 600ms}) {
    SCOPED_TRACE(hold.count());
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_space, true);
    std::this_thread::sleep_for(hold);
    key(XK_space, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return !releases.empty();
    }));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(releases.front());
    EXPECT_GE(*releases.front(), hold - 10ms);
    // A loaded machine may stretch the sleep between the two events, never shorten it.
    if (hold < 400ms) {
      EXPECT_LT(*releases.front(), 400ms);
    }
    releases.clear();
  }
}

// A 16 kHz mono WAV of a tone with pauses, loud enough to count as speech.
std::string voiced_wav(double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * 16000);
  auto u16 = [](std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  auto u32 = [&](std::string& out, std::uint32_t v) {
    u16(out, v & 0xffff);
    u16(out, v >> 16);
  };
  std::string out = "RIFF";
  u32(out, 36 + frames * 2);
  out += "WAVEfmt ";
  u32(out, 16);
  u16(out, 1);
  u16(out, 1);
  u32(out, 16000);
  u32(out, 32000);
  u16(out, 2);
  u16(out, 16);
  out += "data";
  u32(out, frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const bool voiced = (i / 3200) % 2 == 0;
    const double v = voiced ? 0.4 * std::sin(2 * 3.14159265 * 220.0 * i / 16000.0) : 0.0;
    u16(out, static_cast<std::uint32_t>(static_cast<std::int16_t>(v * 32767)) & 0xffff);
  }
  return out;
}

// Processes whose command line holds the word (the selection keeper's argument).
int processes_with(const std::string& word) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = testing::read_file(entry.path() / "cmdline");
    if (cmdline.find(word) != std::string::npos) ++count;
  }
  return count;
}

// The console run pastes and ends; the clipboard it gave back stays, in every form, served by
// a keeper until another program copies something.
TEST_F(X11Test, TheFileModesPasteLeavesTheEarlierClipboardBehindWhenItEnds) {
  const auto program = testing::build_dir() / "wendrova";
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not built";
  standin::Server server;
  ASSERT_TRUE(server.start());
  server.state().transcript = "Aus der Datei.";
  testing::TempDir dir;
  testing::write_file(dir / "aufnahme.wav", voiced_wav(1.5));
  const std::string html = "<b>fett</b> und <i>schräg</i>";
  const std::string keeper(kSelectionKeeperArgument);
  std::optional<testing::ProcessResult> result;
  {
    RichOwner earlier(server_->display, {{"UTF8_STRING", "vorher"}, {"text/html", html}});
    PasteTarget target(server_->display, 0ms, "mousepad");
    result = testing::run_process(
        program.string(),
        {program.string(), "--datei", (dir / "aufnahme.wav").string(), "--einfuegen"},
        {{"DISPLAY", server_->display},
         {"PARLENDO_API", server.base_url()},
         {"LOCALAPPDATA", (dir / "local").string()},
         {"HOME", dir.path().string()},
         {"APPDATA", std::nullopt},
         {"PARLENDO_TEST_FIELD", std::nullopt},
         {"PARLENDO_TEST_REGION", "de_DE"},
         {"WENDROVA_PLATFORM", "linux"},
         {"WENDROVA_PLATFORM_SERVICES", "session=headless"}});
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_EQ(result->out, "Aus der Datei.\n");
    EXPECT_EQ(target.pasted(), std::vector<std::string>{"Aus der Datei."});
  }
  // The command and the program that had copied are gone; the clipboard is still there.
  EXPECT_EQ(read_target(server_->display, "CLIPBOARD", "UTF8_STRING"), "vorher");
  EXPECT_EQ(read_target(server_->display, "CLIPBOARD", "text/html"), html);
  EXPECT_EQ(processes_with(keeper), 1);

  // The user copies something else: the keeper has nothing left to keep and ends.
  RichOwner next(server_->display, {{"UTF8_STRING", "neu"}});
  EXPECT_TRUE(wait_until([&] { return processes_with(keeper) == 0; }, 10s));
  EXPECT_EQ(read_target(server_->display, "CLIPBOARD", "UTF8_STRING"), "neu");
}

TEST_F(X11Test, HandlerMayRegisterAndGiveBackEscapeFromItsCalls) {
  // As during a dictation: the press registers Escape, the next Escape press gives it back.
  std::mutex mutex;
  std::vector<std::string> log;
  HotKeys& hotkeys = *x_.hotkeys;
  Shortcut escape{0, "Escape"};
  hotkeys.set_handler([&](const Shortcut& s, KeyState state) {
    std::string line = s.code + (state == KeyState::kPressed ? " down" : " up");
    if (s.code == "F9" && state == KeyState::kPressed)
      line += hotkeys.register_shortcut(escape) ? " +Escape" : " Escape refused";
    if (s.code == "Escape" && state == KeyState::kReleased)
      line += hotkeys.unregister_shortcut(escape) ? " -Escape" : " Escape kept";
    std::lock_guard lock(mutex);
    log.push_back(line);
  });
  auto logged = [&] {
    std::lock_guard lock(mutex);
    return log;
  };
  ASSERT_TRUE(hotkeys.register_shortcut({kModSuper, "F9"}));
  key(XK_Super_L, true);
  key(XK_F9, true);
  key(XK_F9, false);
  key(XK_Super_L, false);
  ASSERT_TRUE(wait_until([&] { return logged().size() >= 2; }));
  key(XK_Escape, true);
  key(XK_Escape, false);
  ASSERT_TRUE(wait_until([&] { return logged().size() >= 4; }));
  EXPECT_EQ(logged(), (std::vector<std::string>{"F9 down +Escape", "F9 up", "Escape down",
                                                "Escape up -Escape"}));
  EXPECT_FALSE(hotkeys.is_registered(escape));
}

TEST(X11Open, FailsWithATextWithoutAnXServer) {
  DisplayVariable display(":65000");
  auto opened = open_x11();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Keine Verbindung zum X-Server (DISPLAY).");
}

}  // namespace
}  // namespace wendrova::platform::linuxdesk::x11_test
