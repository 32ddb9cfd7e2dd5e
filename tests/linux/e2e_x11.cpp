/*
 * Plays the user and the desktop for X11 tests: a text window that owns selections and logs keys,
 * input faked through XTest, and readers for windows, selections, shapes and screen pixels. The
 * text window has a thread that alone uses its Xlib connection once it is open; callers exchange
 * flags and strings with that thread under a mutex. Functions given a display name work on a
 * connection of their own, so they can run beside it. DesktopTest::start_desktop starts the
 * servers a test asks for, and program_env then turns them into the program's environment.
 */
#include "linux/e2e_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <cairo.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "storage/data_dir.h"
#include "support/process.h"

namespace wendrova::testing::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for the next event of the connection, at most until deadline.
bool next_event(Display* display, XEvent& event, Clock::time_point deadline) {
  // XPending sends buffered requests and counts events Xlib has already read into its queue, which
  // poll on the socket would not report.
  while (XPending(display) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    // One poll lasts 20 ms at most, so queue and deadline are looked at again often; with 7 ms
    // left it waits 7 ms.
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, 20ms).count()));
  }
  XNextEvent(display, &event);
  return true;
}

// The bytes of a selection property, deleted after reading; none when it is INCR or missing.
std::optional<std::string> take_property(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so up to 4 MiB are read. True deletes the property once it has
  // been read to its end.
  if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  // INCR announces a transfer in pieces, which is not followed here. An empty 8-bit property still
  // gives an empty string, not none.
  if (type != None && type != XInternAtom(display, "INCR", False) && format == 8)
    out = std::string(reinterpret_cast<char*>(data), count);
  if (data != nullptr) XFree(data);
  return out;
}

}  // namespace

// Shared by the window's thread and its callers. The fields from text to keys are guarded by
// mutex; the names, the connection and the atoms are set in open before the thread starts and only
// read afterwards, so they need no lock.
struct TextWindow::State {
  std::string display_name;
  std::string title;
  Display* display = nullptr;
  Window window = 0;
  // paste_property receives the text this window asks for on Ctrl+V; mark is the property that
  // Keyboard::mark changes.
  Atom clipboard = None, utf8 = None, targets = None, text_atom = None, paste_property = None,
       mark = None;

  mutable std::mutex mutex;
  std::string text;
  std::string offered;  // what the window gives out as the clipboard
  // A request from own_clipboard that run takes and clears; owns then holds what the server said
  // about it.
  bool want_ownership = false;
  bool owns = false;
  std::string selected;  // what it gives out as PRIMARY
  bool want_primary = false;
  bool owns_primary = false;
  int pastes = 0;
  // One entry for each key press, such as "v state=4" for Ctrl+V, and a plain "mark" for each
  // change of the mark property.
  std::vector<std::string> keys;

  // Atomic, so the destructor can end the loop without taking the mutex.
  std::atomic<bool> stop{false};
  std::thread thread;

  void answer_request(const XSelectionRequestEvent& request);
  void on_key(XKeyEvent& key);
  void on_paste_arrived(const XSelectionEvent& notify);
  void run();
};

// Serves a client that asks for a selection: the data goes into a property on the requestor's
// window, then a SelectionNotify reports it. The reply keeps property None, a refusal, when this
// window does not own the selection or the target is not one of the four it offers.
void TextWindow::State::answer_request(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = request.display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  // A requestor that names no property, as very old clients do, gets the data under the target's
  // name.
  Atom property = request.property != None ? request.property : request.target;
  reply.property = None;
  std::string offer;
  bool owning;
  {
    // Text and ownership are copied together under the lock, so the Xlib calls below run without
    // it and a caller may meanwhile offer a new text.
    std::lock_guard lock(mutex);
    const bool primary = request.selection == XA_PRIMARY;
    offer = primary ? selected : offered;
    owning = primary ? owns_primary : owns && request.selection == clipboard;
  }
  if (owning) {
    if (request.target == targets) {
      // The list a client reads first to choose a format. Atoms are handed to Xlib as an array of
      // long-sized values for format 32, which Atom already is.
      Atom list[] = {targets, utf8, XA_STRING, text_atom};
      XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 4);
      reply.property = property;
    } else if (request.target == utf8 || request.target == XA_STRING ||
               request.target == text_atom) {
      // TEXT leaves the encoding to the owner, so the answer to it is typed UTF8_STRING.
      Atom type = request.target == XA_STRING ? XA_STRING : utf8;
      XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offer.data()),
                      static_cast<int>(offer.size()));
      reply.property = property;
    }
  }
  // Sent for a refusal too: without a reply the requestor would wait until its own time limit.
  XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display);
}

// Logs the press and, for Ctrl+V, asks the clipboard's owner for its text. The text comes later as
// a SelectionNotify, so pastes can already be 1 while text is still empty.
void TextWindow::State::on_key(XKeyEvent& key) {
  // Index 0 is the key's symbol without modifiers, so Ctrl+Shift+V is logged as "v state=5" and
  // also matches XK_v below.
  KeySym sym = XLookupKeysym(&key, 0);
  const char* name = XKeysymToString(sym);
  {
    std::lock_guard lock(mutex);
    keys.push_back(std::string(name != nullptr ? name : "?") +
                   " state=" + std::to_string(key.state));
  }
  if (sym == XK_v && (key.state & ControlMask) != 0) {
    {
      std::lock_guard lock(mutex);
      ++pastes;
    }
    // If this window owns the clipboard itself, the server sends the request back to this same
    // thread. So nothing here may wait for the answer; run has to get back to its events.
    XConvertSelection(display, clipboard, utf8, paste_property, window, key.time);
    XFlush(display);
  }
}

void TextWindow::State::on_paste_arrived(const XSelectionEvent& notify) {
  // None means that the clipboard has no owner or that the owner refused. The press stays counted
  // in pastes, but text does not change.
  if (notify.property == None) return;
  auto bytes = take_property(display, window, notify.property);
  if (!bytes) return;
  std::lock_guard lock(mutex);
  text += *bytes;
}

// The window's thread, alone on the X connection from the end of open until the destructor has
// joined it. Each round first carries out ownership requests left by callers, then handles at most
// one event.
void TextWindow::State::run() {
  while (!stop.load()) {
    bool take = false;
    {
      std::lock_guard lock(mutex);
      // Read and cleared under one lock, so a request made after this point sets the flag anew and
      // is carried out in the next round.
      take = want_ownership;
      want_ownership = false;
    }
    if (take) {
      XSetSelectionOwner(display, clipboard, window, CurrentTime);
      // XSetSelectionOwner has no reply. Asking for the owner is a round trip and shows whether
      // the server accepted this window.
      bool now_owner = XGetSelectionOwner(display, clipboard) == window;
      std::lock_guard lock(mutex);
      owns = now_owner;
    }
    bool select = false;
    {
      std::lock_guard lock(mutex);
      select = want_primary;
      want_primary = false;
    }
    if (select) {
      XSetSelectionOwner(display, XA_PRIMARY, window, CurrentTime);
      bool now_owner = XGetSelectionOwner(display, XA_PRIMARY) == window;
      std::lock_guard lock(mutex);
      owns_primary = now_owner;
    }
    XEvent event;
    // The short wait bounds how long stop or a new ownership request goes unnoticed while no
    // events come.
    if (!next_event(display, event, Clock::now() + 20ms)) continue;
    switch (event.type) {
      case KeyPress:
        on_key(event.xkey);
        break;
      case SelectionRequest:
        answer_request(event.xselectionrequest);
        break;
      case SelectionClear: {
        std::lock_guard lock(mutex);
        // Another client has taken the selection over. This window claims just PRIMARY and the
        // clipboard, so whatever is not PRIMARY is the clipboard.
        if (event.xselectionclear.selection == XA_PRIMARY) {
          owns_primary = false;
        } else {
          owns = false;
        }
        break;
      }
      case PropertyNotify:
        // The window is told about changes to its other properties as well, such as pasted text
        // arriving and being deleted; those must not end up in the key log.
        if (event.xproperty.window == window && event.xproperty.atom == mark) {
          std::lock_guard lock(mutex);
          keys.push_back("mark");
        }
        break;
      case SelectionNotify:
        if (event.xselection.requestor == window) on_paste_arrived(event.xselection);
        break;
      default:
        break;
    }
  }
}

// Returns the window only when it is mapped, has the input focus and its thread runs. Until the
// thread starts, the caller's thread uses the connection; a failure closes it again. Focus and
// active window are set here directly, so no window manager is needed.
std::expected<std::unique_ptr<TextWindow>, std::string> TextWindow::open(
    const std::string& display_name, const std::string& title) {
  auto state = std::make_shared<State>();
  state->display_name = display_name;
  state->title = title;
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::unexpected("cannot open the display " + display_name);
  state->display = display;
  Window root = DefaultRootWindow(display);
  Window window = XCreateSimpleWindow(display, root, 40, 40, 480, 240, 1,
                                      BlackPixel(display, DefaultScreen(display)),
                                      WhitePixel(display, DefaultScreen(display)));
  state->window = window;
  state->clipboard = XInternAtom(display, "CLIPBOARD", False);
  state->utf8 = XInternAtom(display, "UTF8_STRING", False);
  state->targets = XInternAtom(display, "TARGETS", False);
  state->text_atom = XInternAtom(display, "TEXT", False);
  state->paste_property = XInternAtom(display, "WENDROVA_TEST_PASTE", False);
  state->mark = XInternAtom(display, "WENDROVA_TEST_MARK", False);

  // This sets WM_NAME, the title find_window reads; _NET_WM_NAME below carries the same title
  // marked as UTF-8.
  XStoreName(display, window, title.c_str());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), state->utf8, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the value must
  // not be passed as a pid_t.
  unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  // Chosen before the window is mapped, otherwise its MapNotify could pass unseen and the wait
  // below would run out.
  XSelectInput(
      display, window,
      KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask | PropertyChangeMask);
  XMapRaised(display, window);
  XEvent event;
  auto deadline = Clock::now() + 5s;
  // The server refuses the focus to a window that is not viewable, so XSetInputFocus has to come
  // after MapNotify. Other events read while waiting are dropped.
  bool mapped = false;
  while (!mapped && next_event(display, event, deadline)) mapped = event.type == MapNotify;
  if (!mapped) {
    XCloseDisplay(display);
    return std::unexpected("the text window was not mapped");
  }
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  // On a full desktop the window manager keeps this property on the root; here the window enters
  // itself.
  unsigned long active = window;
  XChangeProperty(display, root, XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&active), 1);
  XSync(display, False);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // Keys faked through XTest go where the focus is, so a window without it would miss what the
  // test types.
  if (focus != window) {
    XCloseDisplay(display);
    return std::unexpected("the text window did not get the input focus");
  }
  // A plain pointer is enough: state_ keeps the State alive, and the destructor joins the thread
  // before letting it go.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<TextWindow>(new TextWindow(std::move(state)));
}

TextWindow::TextWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The thread uses the connection until it sees stop, so it is joined before the connection closes.
// Closing also destroys the window and gives up its selections.
TextWindow::~TextWindow() {
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();
  XCloseDisplay(state_->display);
}

std::uint64_t TextWindow::window_id() const { return state_->window; }

std::string TextWindow::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

int TextWindow::pastes() const {
  std::lock_guard lock(state_->mutex);
  return state_->pastes;
}

std::vector<std::string> TextWindow::key_log() const {
  std::lock_guard lock(state_->mutex);
  return state_->keys;
}

bool TextWindow::owns_clipboard() const {
  std::lock_guard lock(state_->mutex);
  return state_->owns;
}

// Leaves a request for the window's thread and polls until it is carried out, since that thread
// alone may use the connection. False means the limit ran out; the request is not withdrawn and
// may still be granted later.
bool TextWindow::own_clipboard(const std::string& text, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(state_->mutex);
    state_->offered = text;
    // Reset, so that an ownership from an earlier call does not pass for the new one.
    state_->owns = false;
    state_->want_ownership = true;
  }
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (owns_clipboard()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Works like own_clipboard but with its own text and flags, so the window can offer different
// texts as clipboard and PRIMARY at the same time.
bool TextWindow::own_primary(const std::string& text, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(state_->mutex);
    state_->selected = text;
    state_->owns_primary = false;
    state_->want_primary = true;
  }
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->owns_primary) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::expected<std::string, std::string> clipboard_text(const std::string& display_name,
                                                       std::chrono::milliseconds limit) {
  return selection_text(display_name, "CLIPBOARD", limit);
}

// Reads a selection as a pasting program does: it asks the owner to store the text in a property
// of a tiny unmapped window and waits for the SelectionNotify. If the owner is a TextWindow of
// this process, its thread answers meanwhile. The error says which step failed.
std::expected<std::string, std::string> selection_text(const std::string& display_name,
                                                       const std::string& selection,
                                                       std::chrono::milliseconds limit) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::unexpected("cannot open the display " + display_name);
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  // Holds the atom of whichever selection was asked for, so for own_primary's text it is PRIMARY.
  Atom clipboard = XInternAtom(display, selection.c_str(), False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom property = XInternAtom(display, "WENDROVA_TEST_READ", False);
  std::expected<std::string, std::string> result = std::unexpected("no owner of " + selection);
  if (XGetSelectionOwner(display, clipboard) != None) {
    XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
    XFlush(display);
    // Set ahead of the wait, so it stands if the loop ends at the deadline without an answer.
    result = std::unexpected("the owner of " + selection + " did not answer in time");
    auto deadline = Clock::now() + limit;
    XEvent event;
    while (next_event(display, event, deadline)) {
      if (event.type != SelectionNotify || event.xselection.requestor != window) continue;
      if (event.xselection.property == None) {
        result = std::unexpected("the owner of " + selection + " refused UTF8_STRING");
      } else if (auto bytes = take_property(display, window, event.xselection.property)) {
        result = *bytes;
      } else {
        result = std::unexpected("the answer for " + selection + " was unreadable");
      }
      break;
    }
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return result;
}

// Checks for XTEST once, so press and release need not ask again. The Keyboard takes the
// connection over and closes it in its destructor.
std::expected<std::unique_ptr<Keyboard>, std::string> Keyboard::open(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return std::unexpected("cannot open the display " + name);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return std::unexpected("the X server has no XTEST");
  }
  return std::unique_ptr<Keyboard>(new Keyboard(display));
}

Keyboard::~Keyboard() { XCloseDisplay(static_cast<Display*>(display_)); }

namespace {

// Finds the key for a symbol name such as "Control_L" in the server's keyboard map and fakes its
// press or release. An unknown name, or a symbol no key carries, gives an error and sends nothing.
std::expected<void, std::string> fake_key(Display* display, const std::string& keysym, bool down) {
  KeySym sym = XStringToKeysym(keysym.c_str());
  // 0 is no valid keycode and covers both failures. Just this one key is faked: where "a" and "A"
  // share a key both names press it, and Shift is up to the caller.
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
  if (code == 0) return std::unexpected("no key for " + keysym);
  XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
  // Waits until the server has handled the event, so it lies before whatever the caller does next,
  // even on another connection.
  XSync(display, False);
  return {};
}

}  // namespace

// The key counts as held for the whole X server until release is called for it.
std::expected<void, std::string> Keyboard::press(const std::string& keysym) {
  return fake_key(static_cast<Display*>(display_), keysym, true);
}

std::expected<void, std::string> Keyboard::release(const std::string& keysym) {
  return fake_key(static_cast<Display*>(display_), keysym, false);
}

// Puts a marker behind the keys already sent. The server handles this connection's requests in
// order, so a TextWindow logs its earlier presses ahead of "mark"; a key missing there did not
// reach the window.
void Keyboard::mark(std::uint64_t window) {
  auto* display = static_cast<Display*>(display_);
  // The value does not matter: writing the same one again still raises a PropertyNotify.
  long value = 1;
  XChangeProperty(display, static_cast<Window>(window),
                  XInternAtom(display, "WENDROVA_TEST_MARK", False), XA_INTEGER, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
  XSync(display, False);
}

// This is a setting of the X server, not of this connection, so it also affects other clients.
void Keyboard::set_autorepeat(bool on) {
  auto* display = static_cast<Display*>(display_);
  if (on)
    XAutoRepeatOn(display);
  else
    XAutoRepeatOff(display);
  XSync(display, False);
}

// Moves the focus and names the window as the active one, then checks the result. The window must
// be viewable: otherwise the server answers with an error, and Xlib's default handler ends the
// process.
std::expected<void, std::string> focus_window(const std::string& display_name,
                                              std::uint64_t window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::unexpected("cannot open the display " + display_name);
  auto id = static_cast<Window>(window);
  XSetInputFocus(display, id, RevertToParent, CurrentTime);
  unsigned long active = id;
  XChangeProperty(display, DefaultRootWindow(display),
                  XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&active), 1);
  XSync(display, False);
  Window focus = 0;
  int revert = 0;
  // Setting the focus has no reply, so the server is asked who really has it.
  XGetInputFocus(display, &focus, &revert);
  XCloseDisplay(display);
  if (focus != id) return std::unexpected("the window did not get the input focus");
  return {};
}

// Searches the direct children of the root for an exact WM_NAME; a window placed inside another
// one is not looked at. An unmapped window is found too, with viewable false, so callers must
// check that. None also stands for a display that cannot be opened.
std::optional<ShownWindow> find_window(const std::string& display_name, const std::string& title) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::nullopt;
  // A window may go between the listing and the questions about it: that is no failure.
  XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::optional<ShownWindow> found;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      char* name = nullptr;
      // A window without a title and one that has just gone both end up here.
      if (XFetchName(display, children[i], &name) == 0 || name == nullptr) continue;
      bool same = title == name;
      XFree(name);
      XWindowAttributes attributes;
      if (!same || !XGetWindowAttributes(display, children[i], &attributes)) continue;
      // Several windows can share a title, and the largest area wins. After a 1 x 1 window one of
      // 400 x 60 replaces it; in the other order the small one is passed over. Equal areas keep
      // the one found first.
      if (found && found->width * found->height >= attributes.width * attributes.height) continue;
      // The parent is the root, so x and y are positions on the screen, as grab_screen expects
      // them.
      found = ShownWindow{children[i],      attributes.map_state == IsViewable,
                          attributes.x,     attributes.y,
                          attributes.width, attributes.height};
    }
    if (children != nullptr) XFree(children);
  }
  // The error handler belongs to the whole process. Errors still on their way are fetched here,
  // while the quiet handler is set, and only then does the old one return.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return found;
}

std::expected<void, std::string> save_picture(const std::string& display, std::uint64_t window,
                                              const std::filesystem::path& file) {
  char id[32];
  // import takes a window by its number, so 4194305 is passed as 0x400001.
  std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(window));
  auto taken = run_process("/usr/bin/import", {"import", "-window", id, file.string()},
                           {{"DISPLAY", display}}, 20s);
  if (taken.exit_code != 0) return std::unexpected("import failed: " + taken.err);
  return {};
}

// Reads the root window, so the picture shows what is on the screen there, whichever windows drew
// it. The rectangle is first cut to the screen, because the server refuses one that reaches past
// the root.
std::expected<ScreenPicture, std::string> grab_screen(const std::string& display_name, int x, int y,
                                                      int width, int height) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::unexpected("cannot open the display " + display_name);
  const int screen_width = DisplayWidth(display, DefaultScreen(display));
  const int screen_height = DisplayHeight(display, DefaultScreen(display));
  ScreenPicture picture;
  // On a screen 1280 wide, x = -10 with width 100 gives x 0 and width 90, and x = 1250 gives width
  // 30. The result keeps the cut position, so it can differ from what was asked.
  picture.x = std::max(0, x);
  picture.y = std::max(0, y);
  picture.width = std::min(x + width, screen_width) - picture.x;
  picture.height = std::min(y + height, screen_height) - picture.y;
  // A rectangle wholly outside gets a size of zero or less: x = 1300 on that screen gives 1280 -
  // 1300 = -20.
  if (picture.width <= 0 || picture.height <= 0) {
    XCloseDisplay(display);
    return std::unexpected("the rectangle lies off the screen");
  }
  XImage* image = XGetImage(display, DefaultRootWindow(display), picture.x, picture.y,
                            static_cast<unsigned>(picture.width),
                            static_cast<unsigned>(picture.height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    XCloseDisplay(display);
    return std::unexpected("XGetImage of the root window failed");
  }
  // Rows are stored from the top without gaps, so a pixel lies at row * width + column, which
  // save_png relies on.
  picture.pixels.reserve(static_cast<std::size_t>(picture.width) * picture.height);
  for (int row = 0; row < picture.height; ++row) {
    for (int column = 0; column < picture.width; ++column) {
      // The colour masks drop bits that are no colour: 0xff191612 is stored as 0x191612, so a
      // caller can compare pixels with a plain RGB value.
      const unsigned long p = XGetPixel(image, column, row);
      // A 24-bit screen: red, green and blue bytes as 0xRRGGBB.
      picture.pixels.push_back(
          static_cast<std::uint32_t>(p & (image->red_mask | image->green_mask | image->blue_mask)));
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  return picture;
}

std::expected<void, std::string> save_png(const ScreenPicture& picture,
                                          const std::filesystem::path& file) {
  // RGB24 keeps a pixel in one 32-bit word with red in bits 16 to 23, the layout grab_screen
  // delivers, so the values are copied unchanged.
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height);
  unsigned char* data = cairo_image_surface_get_data(surface);
  // Bytes from one row to the next, which cairo may round up beyond width * 4; each row start is
  // therefore computed from it.
  const int stride = cairo_image_surface_get_stride(surface);
  cairo_surface_flush(surface);
  for (int row = 0; row < picture.height; ++row) {
    auto* line = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
    for (int column = 0; column < picture.width; ++column)
      line[column] = picture.pixels[static_cast<std::size_t>(row * picture.width + column)];
  }
  // Tells cairo that the pixels were changed directly, as it requires before it uses the surface
  // again.
  cairo_surface_mark_dirty(surface);
  const cairo_status_t written = cairo_surface_write_to_png(surface, file.c_str());
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string("cannot write ") + file.string() + ": " +
                           cairo_status_to_string(written));
  return {};
}

// Gives the root a background tile of one pixel, which the server repeats over the whole screen.
// rgb is used directly as the pixel value, so it needs a screen whose pixels are 0xRRGGBB.
std::expected<void, std::string> paint_desktop(const std::string& display_name, std::uint32_t rgb) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::unexpected("cannot open the display " + display_name);
  const int screen = DefaultScreen(display);
  Window root = DefaultRootWindow(display);
  Pixmap tile =
      XCreatePixmap(display, root, 1, 1, static_cast<unsigned>(DefaultDepth(display, screen)));
  GC gc = XCreateGC(display, tile, 0, nullptr);
  XSetForeground(display, gc, rgb);
  XFillRectangle(display, tile, gc, 0, 0, 1, 1);
  XFreeGC(display, gc);
  XSetWindowBackgroundPixmap(display, root, tile);
  XClearWindow(display, root);
  // The background itself cannot be read back from a window, so clients that want the desktop's
  // picture look for its pixmap in these root properties.
  for (const char* name : {"_XROOTPMAP_ID", "_XSETROOT_ID"}) {
    XChangeProperty(display, root, XInternAtom(display, name, False), XA_PIXMAP, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&tile), 1);
  }
  // The pixmap outlives this connection, as a desktop's picture does.
  XSetCloseDownMode(display, RetainPermanent);
  XCloseDisplay(display);
  return {};
}

// A compositing manager shows that it runs by owning a selection named after its screen,
// _NET_WM_CM_S0 for screen 0. False also when the display cannot be opened.
bool compositor_running(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const bool owned = XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
  XCloseDisplay(display);
  return owned;
}

// Three outcomes: an error, nothing when the window has no bounding shape and is a plain
// rectangle, or the box around its shape, measured from the window's own origin.
std::expected<std::optional<ShapeBox>, std::string> shape_extents(const std::string& display_name,
                                                                  std::uint64_t window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::unexpected("cannot open the display " + display_name);
  int event = 0, error = 0;
  if (!XShapeQueryExtension(display, &event, &error)) {
    XCloseDisplay(display);
    return std::unexpected("the X server has no SHAPE");
  }
  Bool bounding = False, clip = False;
  int x = 0, y = 0, clip_x = 0, clip_y = 0;
  unsigned int width = 0, height = 0, clip_width = 0, clip_height = 0;
  const Status asked =
      XShapeQueryExtents(display, static_cast<Window>(window), &bounding, &x, &y, &width, &height,
                         &clip, &clip_x, &clip_y, &clip_width, &clip_height);
  XCloseDisplay(display);
  if (!asked) return std::unexpected("the window's shape could not be read");
  if (!bounding) return std::nullopt;
  return ShapeBox{x, y, static_cast<int>(width), static_cast<int>(height)};
}

// Counts the rectangles of the area where the window takes pointer input. 0 means an empty area,
// so clicks go through to what lies below; a window whose input shape was never set counts 1, its
// full rectangle.
std::expected<int, std::string> input_shape_rectangles(const std::string& display_name,
                                                       std::uint64_t window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::unexpected("cannot open the display " + display_name);
  int count = 0, ordering = 0;
  XRectangle* rectangles =
      XShapeGetRectangles(display, static_cast<Window>(window), ShapeInput, &count, &ordering);
  if (rectangles != nullptr) XFree(rectangles);
  XCloseDisplay(display);
  return count;
}

// Divides the one X screen into equal monitors side by side; count must be at least 1, as sizes
// are divided by it. A screen 2560 wide with count 2 gives TEST-0 at x 0 and TEST-1 at x 1280. A
// remainder stays uncovered at the right: 1000 / 3 gives 333 each and leaves one column.
std::expected<void, std::string> split_screen(const std::string& display_name, int count) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::unexpected("cannot open the display " + display_name);
  const Window root = DefaultRootWindow(display);
  const int width = DisplayWidth(display, DefaultScreen(display)) / count;
  const int height = DisplayHeight(display, DefaultScreen(display));
  for (int i = 0; i < count; ++i) {
    // Allocated with room for no outputs: the monitor is just a named rectangle, tied to no real
    // connector.
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
    monitor->name = XInternAtom(display, ("TEST-" + std::to_string(i)).c_str(), False);
    monitor->primary = i == 0;
    monitor->automatic = False;
    monitor->x = i * width;
    monitor->y = 0;
    monitor->width = width;
    monitor->height = height;
    monitor->mwidth = DisplayWidthMM(display, DefaultScreen(display)) / count;
    monitor->mheight = DisplayHeightMM(display, DefaultScreen(display));
    XRRSetMonitor(display, root, monitor);
    XRRFreeMonitors(monitor);
  }
  XSync(display, False);
  int found = 0;
  // Setting a monitor brings no reply, so the server is asked for its active ones. More than count
  // is accepted, fewer is a failure.
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &found);
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  XCloseDisplay(display);
  if (found < count) return std::unexpected("the X server did not take the monitors");
  return {};
}

namespace {

// On success the connection passes to the caller, who must close it.
std::expected<Display*, std::string> open_with_xtest(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::unexpected("cannot open the display " + display_name);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return std::unexpected("the X server has no XTEST");
  }
  return display;
}

}  // namespace

std::expected<void, std::string> move_pointer(const std::string& display_name, int x, int y) {
  auto display = open_with_xtest(display_name);
  if (!display) return std::unexpected(display.error());
  // Screen -1 means the one the pointer is on; x and y are absolute positions there.
  XTestFakeMotionEvent(*display, -1, x, y, CurrentTime);
  XSync(*display, False);
  XCloseDisplay(*display);
  return {};
}

// Presses and releases the first button wherever the pointer is, so move_pointer has to come
// before it.
std::expected<void, std::string> click(const std::string& display_name) {
  auto display = open_with_xtest(display_name);
  if (!display) return std::unexpected(display.error());
  XTestFakeButtonEvent(*display, 1, True, CurrentTime);
  XSync(*display, False);
  XTestFakeButtonEvent(*display, 1, False, CurrentTime);
  XSync(*display, False);
  XCloseDisplay(*display);
  return {};
}

// Viewable alone is not enough, because a mapped window can be cut down to almost nothing by its
// shape: a box 1 wide or 1 high counts as unseen. With no shape set, or one that cannot be read,
// being viewable decides.
bool window_seen(const std::string& display, const std::string& title) {
  auto window = find_window(display, title);
  if (!window || !window->viewable) return false;
  auto shape = shape_extents(display, window->id);
  return !shape || !*shape || ((*shape)->width > 1 && (*shape)->height > 1);
}

std::unique_ptr<Process> NativeEditor::start(Env session) const {
  session["GDK_BACKEND"] = "wayland";
  return std::make_unique<Process>(
      "/usr/bin/python3",
      std::vector<std::string>{
          "python3",
          (std::filesystem::path(WENDROVA_SOURCE_DIR) / "tests/linux/tools/wayland_editor.py")
              .string(),
          text.string(), focus.string(), keys.string()},
      session);
}

// Must match the LOCALAPPDATA that program_env_on sets, or the tests would look for the program's
// files in the wrong folder.
std::filesystem::path program_data_dir(const std::filesystem::path& dir) {
  return dir / "local" / std::string(storage::kAppId);
}

// Builds an environment that names just the servers passed in: the display, bus and sound
// variables start without a value and get one if their server is there. Home, settings, data and
// cache folders lie below dir, so tests with different folders do not share them.
Env program_env_on(const std::filesystem::path& dir, const DesktopServers& servers) {
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "run");
  // A runtime folder is expected to be open to its owner alone, mode 0700.
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  Env env{
      {"WENDROVA_PLATFORM", "linux"},
      {"WENDROVA_PLATFORM_SERVICES", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"PULSE_SERVER", std::nullopt},
      {"LOCALAPPDATA", (dir / "local").string()},
      {"APPDATA", std::nullopt},
      {"HOME", (dir / "home").string()},
      {"XDG_RUNTIME_DIR", (dir / "run").string()},
      {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
      {"XDG_DATA_HOME", (dir / "home" / "data").string()},
      {"XDG_CACHE_HOME", (dir / "home" / "cache").string()},
      {"LSAN_OPTIONS", toolkit_leak_options()},
  };
  if (servers.x) env["DISPLAY"] = servers.x->display;
  if (servers.bus) env["DBUS_SESSION_BUS_ADDRESS"] = servers.bus->address;
  if (servers.sound) env["PULSE_SERVER"] = servers.sound->server;
  if (servers.standin && servers.standin->port() != 0)
    env["PARLENDO_API"] = servers.standin->base_url();
  return env;
}

// Starts what needs asks for, each part after the one it builds on: the tray host after the bus,
// the spoken sample after the sound server. A missing server skips the test, a fault in the test's
// own parts fails it. Both merely return from this function, so code that follows the call in
// SetUp still runs and must not count on the members being set.
void DesktopTest::start_desktop(const DesktopNeeds& needs) {
  if (needs.program) {
    program_ = build_dir() / "wendrova";
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_;
  }
  if (needs.x_server) {
    x_ = start_xvfb(needs.screen);
    if (!x_) GTEST_SKIP() << "No X server: " << last_server_error();
    if (needs.monitors > 1) {
      auto split = split_screen(x_->display, needs.monitors);
      if (!split) GTEST_SKIP() << "No " << needs.monitors << " monitors: " << split.error();
    }
  }
  if (needs.bus) {
    bus_ = start_session_bus();
    if (!bus_) GTEST_SKIP() << "No session bus: " << last_server_error();
    // A panel's tray host, as on a real desktop: without one the main window shows at start.
    if (needs.tray_host) {
      auto watcher = StatusWatcher::start(bus_->address);
      ASSERT_TRUE(watcher) << watcher.error();
      watcher_ = std::move(*watcher);
    }
  }
  if (needs.sound) {
    sound_ = start_sound_server();
    if (!sound_) GTEST_SKIP() << "No sound server: " << last_server_error();
    if (needs.spoken) {
      auto speech = spoken_german(dir_.path(), *needs.spoken);
      if (!speech) GTEST_SKIP() << "No spoken sample: " << speech.error();
      speech_ = std::move(*speech);
    }
  }
  if (needs.standin) {
    ASSERT_TRUE(server_.start());
    if (needs.transcript) {
      std::lock_guard lock(server_.state().mutex);
      server_.state().transcript = *needs.transcript;
    }
  }
  // An empty object leaves the settings at their defaults; a test of the first start gets no file
  // at all.
  if (needs.program && !needs.first_start)
    write_file(data_dir() / "settings.json", base::to_pretty_json(base::Json::object()));
  if (needs.desktop_colour) {
    ASSERT_TRUE(x_) << "a desktop colour needs the X server";
    ASSERT_TRUE(paint_desktop(x_->display, *needs.desktop_colour));
  }
}

std::filesystem::path DesktopTest::data_dir() const { return program_data_dir(dir_.path()); }

Env DesktopTest::program_env() {
  // A server that was not started is a null pointer here, which leaves its variable without a
  // value.
  return program_env_on(dir_.path(), {x_.get(), bus_.get(), sound_.get(), &server_});
}

Env DesktopTest::program_env(const Env& session) {
  Env env = program_env();
  env["WENDROVA_PLATFORM_SERVICES"] = "input=linux,sound=linux,session=linux,desktop=linux";
  // Applied last, so the session's entries replace whatever was set before, the services line
  // above included.
  for (const auto& [name, value] : session) env[name] = value;
  return env;
}

// Needs the sound server. Each open recording stream is one line of source-outputs, so any output
// means that something is recording.
bool DesktopTest::recording() const {
  return !sound_->pactl({"list", "short", "source-outputs"}).out.empty();
}

// speech_ is filled by start_desktop when needs.spoken is set, so a test that speaks has to ask
// for it.
void DesktopTest::speak(std::chrono::milliseconds time) {
  EXPECT_TRUE(sound_->speak(speech_, time)) << "cannot open the microphone fifo";
}

}  // namespace wendrova::testing::desktop
