// Opening the X11 services, the event thread, error trapping, hot keys and the window in front.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <system_error>

#include "base/utf8.h"
#include "platform/linux/linux.h"
#include "platform/linux/terminal_paste.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_keys.h"

namespace wendrova::platform::linuxdesk {
namespace {

// Serves hot keys, selection events and questions about the window in front over one X connection,
// which callers' threads share with an event thread. open_x11 connects, and start sets up atoms,
// window and extensions before the thread begins. The event loop then sleeps until the server or
// the wake pipe has something, handles events under the mutex and runs the hot-key handlers after
// releasing it. Requests that may fail follow a pattern: note the next serial, send, then let
// sync_errors collect what the process-wide error handler recorded. Grabs stay listed with their
// shortcut, so a layout change can move them to other keycodes.
constexpr std::size_t kMaxKeptErrors = 64;
// Bounds the searches below a window: at most this many windows have their children listed, since
// listing costs a round trip to the server.
constexpr int kMaxTreeSteps = 32;
constexpr char kTaken[] = "Die Tastenkombination ist schon belegt.";
constexpr std::chrono::milliseconds kHeldPoll{100};  // how often a held hot key is looked at

// Lock toggles that must not stop a hot key: none, CapsLock, NumLock and both.
constexpr unsigned int kToggleCombos[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The modifiers that tell shortcuts apart. Masking an event's state with this drops lock toggles
// and pressed mouse buttons before the comparison with a grab.
constexpr unsigned int kShortcutMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Xlib has one error handler per process; ours routes errors of our connections to them and
// leaves other connections (a toolkit's) to the handler that was there before.
std::mutex g_registry_mutex;
std::vector<X11Desktop*> g_desktops;
XErrorHandler g_previous_handler = nullptr;

// Xlib calls this for a failed request on whichever connection it belongs to. An error of ours is
// only recorded, so the process goes on and sync_errors can report it later.
int on_x_error(Display* display, XErrorEvent* error) {
  XErrorHandler previous;
  {
    std::lock_guard lock(g_registry_mutex);
    for (auto* desktop : g_desktops) {
      if (desktop->display() == display) {
        desktop->record_error(*error);
        return 0;
      }
    }
    // Copied under the registry lock but called after it is released, so a foreign handler does
    // not run with our mutex held.
    previous = g_previous_handler;
  }
  return previous != nullptr ? previous(display, error) : 0;
}

void install_error_handler() {
  std::lock_guard lock(g_registry_mutex);
  XErrorHandler old = XSetErrorHandler(on_x_error);
  // When ours is already installed, XSetErrorHandler returns on_x_error itself. Storing that as
  // the previous handler would make on_x_error call itself without end for foreign displays.
  if (old != on_x_error && old != nullptr) g_previous_handler = old;
}

// Takes Alt as Mod1 and Super as Mod4, the usual X assignment; the server's modifier map is not
// consulted. Control+Alt gives 4 | 8 = 12.
unsigned int x_modifiers(std::uint32_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & kModAlt) mask |= Mod1Mask;
  if (modifiers & kModControl) mask |= ControlMask;
  if (modifiers & kModShift) mask |= ShiftMask;
  if (modifiers & kModSuper) mask |= Mod4Mask;
  return mask;
}

// The shortcut as the settings write it ("Control+Alt+Space").
std::string shortcut_text(const Shortcut& shortcut) {
  std::string text;
  if (shortcut.modifiers & kModControl) text += "Control+";
  if (shortcut.modifiers & kModAlt) text += "Alt+";
  if (shortcut.modifiers & kModShift) text += "Shift+";
  if (shortcut.modifiers & kModSuper) text += "Super+";
  return text + shortcut.code;
}

}  // namespace

// ---------------------------------------------------------------- connection

X11Desktop::Lock::Lock(X11Desktop& desktop) : desktop_(desktop), lock_(desktop.mutex_) {
  // A toolkit may have set its own handler since; ours chains to it.
  install_error_handler();
}

// A call that waited for a reply may have moved events from the socket into Xlib's queue, where
// poll cannot see them. The body runs while lock_ still holds the mutex, so the queue length is
// read under it.
X11Desktop::Lock::~Lock() {
  if (lock_.owns_lock() && XQLength(desktop_.display_) > 0) desktop_.wake();
}

X11Desktop::X11Desktop(Display* display) : display_(display) {}

std::expected<void, std::string> X11Desktop::start() {
  // Non-blocking at both ends: the loop empties the pipe by reading until nothing is left, and
  // wake must not stall when the pipe is full.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(std::string("Die X11-Dienste konnten nicht gestartet werden."));
  {
    std::lock_guard lock(g_registry_mutex);
    // Entered before the first request below, so on_x_error can already match errors of this
    // connection to this object.
    g_desktops.push_back(this);
  }
  {
    Lock lock(*this);
    root_ = DefaultRootWindow(display_);
    // The order must match the atom indices (kClipboard, kUtf8String and so on), because
    // XInternAtoms fills atoms_ position by position.
    const char* names[kAtomCount] = {"CLIPBOARD",
                                     "UTF8_STRING",
                                     "TARGETS",
                                     "TEXT",
                                     "WENDROVA_SELECTION",
                                     "INCR",
                                     "_NET_ACTIVE_WINDOW",
                                     "_NET_WM_PID",
                                     "_NET_WM_NAME",
                                     "COMPOUND_TEXT",
                                     "x-kde-passwordManagerHint"};
    XInternAtoms(display_, const_cast<char**>(names), kAtomCount, False, atoms_);
    // Never mapped here, so it does not appear on screen. It gives the selection events a window
    // to be addressed to.
    window_ = XCreateSimpleWindow(display_, root_, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);

    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &opcode, &event, &error, &major, &minor)) {
      // Xkb events share this one type number; handle_event tells them apart by xkb_type.
      xkb_event_ = event;
      unsigned int mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(display_, XkbUseCoreKbd, mask, mask);
      // A switch between the layouts of a group list changes no map, only the group.
      XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask,
                            XkbGroupStateMask);
      // Without this a held key arrives as release/press pairs.
      Bool supported = False;
      XkbSetDetectableAutoRepeat(display_, True, &supported);
    }
    if (XFixesQueryExtension(display_, &event, &error)) {
      xfixes_event_ = event;
      XFixesSelectSelectionInput(display_, window_, atoms_[kClipboard],
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    have_xtest_ = XTestQueryExtension(display_, &event, &error, &major, &minor);
    XSync(display_, False);
    // The XSync before this has brought in the errors of the setup requests. They are dropped so
    // that no later check meets them.
    errors_.clear();
  }
  // Started last, because the loop uses the window, the atoms and the event numbers set above.
  thread_ = std::thread(&X11Desktop::event_loop, this);
  return {};
}

// The thread is joined before anything on the connection is torn down, and without holding the
// mutex, which the loop needs in order to see stop_.
X11Desktop::~X11Desktop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  {
    // A plain lock_guard is used here because the destructor of Lock looks at the display's queue,
    // and the display is closed before this scope ends.
    std::lock_guard lock(mutex_);
    for (const auto& grab : grabs_)
      if (grab.grabbed) ungrab_key(grab.keycode, grab.modifiers);
    forget_keymap();
    if (window_ != 0) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  {
    std::lock_guard lock(g_registry_mutex);
    // Removed only after the connection is closed, so errors from the ungrabs and the window's end
    // still find their way here.
    std::erase(g_desktops, this);
  }
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
}

// Makes the event loop's poll return. It touches only the pipe, so the mutex is not needed. If the
// pipe is full the write fails harmlessly: the unread bytes already wake the loop.
void X11Desktop::wake() {
  char byte = 1;
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], &byte, 1);
}

void X11Desktop::record_error(const XErrorEvent& error) {
  // Drops the oldest entry once 64 are kept, so errors that nobody collects cannot pile up.
  if (errors_.size() >= kMaxKeptErrors) errors_.erase(errors_.begin());
  errors_.push_back({error.serial, error.error_code});
}

// Returns the code of the first error among the requests from first_serial on, or 0, and forgets
// those errors. The caller holds the mutex. With first_serial 120 and errors at 118, 121
// (BadAccess, 10) and 123, the result is 10 and only the entry for 118 stays.
int X11Desktop::sync_errors(unsigned long first_serial) {
  // The round trip makes the server answer for the earlier requests, so their errors have reached
  // the handler before the list is searched.
  XSync(display_, False);
  int code = 0;
  for (const auto& error : errors_) {
    if (error.serial >= first_serial) {
      code = error.code;
      break;
    }
  }
  std::erase_if(errors_, [&](const XError& e) { return e.serial >= first_serial; });
  return code;
}

void X11Desktop::event_loop() {
  for (;;) {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // No time-out but while a hot key is held (its key state is looked at now and then) or a
    // requestor takes a large form in pieces (it may stop taking them): events that another
    // thread's call read into the queue wake the loop through the pipe (see ~Lock), so it
    // sleeps until the server or the program has something for it.
    bool holding = false;
    bool transferring = false;
    {
      std::lock_guard lock(mutex_);
      holding = !held_.empty();
      transferring = !transfers_.empty();
    }
    ::poll(fds, 2, holding ? static_cast<int>(kHeldPoll.count()) : transferring ? 1000 : -1);
    if (fds[1].revents & POLLIN) {
      char buffer[64];
      // Many wake-ups may have gathered; one pass over the queue serves them together, so the pipe
      // is read until empty.
      while (::read(wake_pipe_[0], buffer, sizeof buffer) > 0) {
      }
    }
    Deferred deferred;
    {
      Lock lock(*this);
      if (stop_) return;
      // XPending also flushes our requests and reads the socket, so events arriving meanwhile are
      // handled in the same pass.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle_event(event, deferred);
      }
      // Comes after the queue, so a genuine KeyRelease with its time stamp wins; only keys still
      // listed as held are then compared with the keyboard state.
      release_keys_let_go(deferred);
      if (!transfers_.empty()) expire_transfers();
    }
    // Run with the mutex released, so a handler may call methods that take it, such as
    // register_shortcut, and a slow one does not block other threads.
    for (auto& job : deferred) job();
  }
}

// Called by the event loop with the lock held. Calls to the hot-key handler are put into deferred
// instead of being made here.
void X11Desktop::handle_event(XEvent& event, Deferred& deferred) {
  switch (event.type) {
    case KeyPress:
    case KeyRelease:
      handle_key(event.xkey, deferred);
      return;
    case SelectionRequest:
      handle_selection_request(event.xselectionrequest);
      return;
    case SelectionClear: {
      // A clear with a serial below since is older than our present ownership and must not end it.
      // An accepted one empties the offered forms and wakes waiting threads.
      Owned* ours = owned_selection(event.xselectionclear.selection);
      if (event.xselectionclear.window == window_ && ours != nullptr && ours->owned &&
          event.xselectionclear.serial >= ours->since) {
        ours->owned = false;
        ours->formats.clear();
        ours->type_atoms.clear();
        ours->data_atoms.clear();
        selection_cv_.notify_all();
        // Marks a change of the clipboard only, not of another selection. The XFixes event may
        // advance it again for the same change, so it does not count changes exactly.
        if (ours == &clipboard_) ++sequence_;
      }
      return;
    }
    case PropertyNotify:
      if (event.xproperty.state == PropertyNewValue) {
        if (event.xproperty.window == reader_window_ && reader_window_ != 0 &&
            event.xproperty.atom == atoms_[kReplyProperty]) {
          ++property_changes_;
          selection_cv_.notify_all();
        }
      } else if (!transfers_.empty()) {
        continue_transfer(event.xproperty);
      }
      return;
    case SelectionNotify:
      if (event.xselection.requestor == window_ ||
          (reader_window_ != 0 && event.xselection.requestor == reader_window_)) {
        selection_reply_ = event.xselection;
        selection_cv_.notify_all();
      }
      return;
    case MappingNotify:
      XRefreshKeyboardMapping(&event.xmapping);
      forget_keymap();
      follow_layout();
      return;
    default:
      break;
  }
  if (xkb_event_ >= 0 && event.type == xkb_event_) {
    const auto& xkb = reinterpret_cast<const XkbAnyEvent&>(event);
    if (xkb.xkb_type == XkbNewKeyboardNotify || xkb.xkb_type == XkbMapNotify) {
      forget_keymap();
      follow_layout();
    } else if (xkb.xkb_type == XkbStateNotify) {
      follow_layout();
    }
  } else if (xfixes_event_ >= 0 && event.type == xfixes_event_ + XFixesSelectionNotify) {
    ++sequence_;
  }
}

// ---------------------------------------------------------------- hot keys

void X11Desktop::handle_key(const XKeyEvent& event, Deferred& deferred) {
  auto keycode = static_cast<KeyCode>(event.keycode);
  auto held = held_.find(keycode);
  if (event.type == KeyRelease) {
    // The key's own release counts, whatever modifiers were let go of before it.
    if (held == held_.end()) return;
    Shortcut shortcut = held->second.shortcut;
    // Server time is in milliseconds and wraps around after 49 days; the difference does not.
    const auto down =
        std::chrono::milliseconds(static_cast<std::uint32_t>(event.time - held->second.pressed_at));
    held_.erase(held);
    // The job carries copies of the handler and the shortcut, since handler_ may be replaced and
    // the held_ entry is gone by the time it runs.
    deferred.push_back([handler = handler_, shortcut, down] {
      if (handler) handler(shortcut, KeyState::kReleased, down);
    });
    return;
  }
  // Auto-repeat of a held key arrives as further presses only.
  if (held != held_.end()) return;
  // Control+Alt with NumLock on arrives as 4 | 8 | 16 = 28; the mask leaves 12, which equals the
  // modifiers stored in the grab.
  unsigned int modifiers = event.state & kShortcutMask;
  for (const auto& grab : grabs_) {
    if (grab.keycode != keycode || grab.modifiers != modifiers) continue;
    held_[keycode] = Held{grab.shortcut, event.time};
    deferred.push_back([handler = handler_, shortcut = grab.shortcut] {
      if (handler) handler(shortcut, KeyState::kPressed, std::nullopt);
    });
    return;
  }
}

// A grabbed key's release goes elsewhere when the focus moves to a window the grab does not
// cover (a native window under XWayland, which lets go of every key then): the key state says
// the key is up, and the release is given from it, so no recording waits for it.
void X11Desktop::release_keys_let_go(Deferred& deferred) {
  // Spares the round trip of XQueryKeymap while no hot key is down.
  if (held_.empty()) return;
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  for (auto it = held_.begin(); it != held_.end();) {
    const KeyCode keycode = it->first;
    // The 32 bytes hold one bit per keycode: keycode 65 is byte 8, bit 1. A set bit means the key
    // is still down.
    if (keys[keycode / 8] & (1 << (keycode % 8))) {
      ++it;
      continue;
    }
    // No time stamp of the release: the handler's own clock counts.
    deferred.push_back([handler = handler_, shortcut = it->second.shortcut] {
      if (handler) handler(shortcut, KeyState::kReleased, std::nullopt);
    });
    it = held_.erase(it);
  }
}

void X11Desktop::set_handler(std::function<void(const Shortcut&, KeyState)> handler) {
  set_timed_handler([handler = std::move(handler)](const Shortcut& shortcut, KeyState state,
                                                   std::optional<std::chrono::milliseconds>) {
    // Checked here because the wrapping lambda is never empty, even when the handler given to it
    // is.
    if (handler) handler(shortcut, state);
  });
}

void X11Desktop::set_timed_handler(HotKeyHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Returns 0 or the X error code, and leaves no partial grab behind. A grab matches its modifiers
// exactly, so without the four toggle combinations the hot key would fail while CapsLock or
// NumLock is on. The caller holds the lock.
int X11Desktop::grab_key(KeyCode keycode, unsigned int modifiers) {
  // Read before the requests go out, so that sync_errors covers exactly these grabs and whatever
  // follows them.
  unsigned long first = NextRequest(display_);
  for (unsigned int extra : kToggleCombos)
    XGrabKey(display_, keycode, modifiers | extra, root_, False, GrabModeAsync, GrabModeAsync);
  int error = sync_errors(first);
  // Another client holds one of the combinations: give back the ones we got.
  if (error != 0) ungrab_key(keycode, modifiers);
  return error;
}

void X11Desktop::ungrab_key(KeyCode keycode, unsigned int modifiers) {
  unsigned long first = NextRequest(display_);
  for (unsigned int extra : kToggleCombos) XUngrabKey(display_, keycode, modifiers | extra, root_);
  // The result is ignored, but the call removes errors of these requests so that they are not left
  // in the list.
  sync_errors(first);
}

// Finds the key for a shortcut's code. Keys among the character scans are looked up by their US
// virtual key, so their keycode can differ between layouts; other keys have a fixed keycode, the
// evdev number plus an offset. Empty for an unknown code or a keycode outside the server's range.
std::optional<KeyCode> X11Desktop::keycode_of_code(const std::string& code) {
  auto evdev = evdev_of_code(code);
  if (!evdev) return std::nullopt;
  const auto scans = character_scans();
  if (std::find(scans.begin(), scans.end(), *evdev) != scans.end())
    return keycode_of_virtual_key(us_virtual_key(*evdev));
  int min_keycode = 0, max_keycode = 0;
  XDisplayKeycodes(display_, &min_keycode, &max_keycode);
  int keycode = static_cast<int>(*evdev + kEvdevToX);
  if (keycode < min_keycode || keycode > max_keycode) return std::nullopt;
  // The server's range lies within 8 to 255, so the narrowing loses nothing.
  return static_cast<KeyCode>(keycode);
}

// Moves grabs to the keys that carry their codes in the present layout. A grab whose code has no
// key there keeps its old place. If the new key is taken, the entry stays with grabbed false and
// is tried again at the next layout change.
void X11Desktop::follow_layout() {
  for (auto& grab : grabs_) {
    auto keycode = keycode_of_code(grab.shortcut.code);
    if (!keycode || (grab.grabbed && *keycode == grab.keycode)) continue;
    if (grab.grabbed) ungrab_key(grab.keycode, grab.modifiers);
    grab.keycode = *keycode;
    grab.grabbed = grab_key(*keycode, grab.modifiers) == 0;
  }
}

std::expected<void, std::string> X11Desktop::register_shortcut(const Shortcut& shortcut) {
  if (!evdev_of_code(shortcut.code))
    return std::unexpected("Die Taste „" + shortcut.code +
                           "“ kann nicht als Tastenkombination verwendet werden.");
  Lock lock(*this);
  auto keycode = keycode_of_code(shortcut.code);
  if (!keycode)
    return std::unexpected("Die Taste „" + shortcut.code + "“ gibt es auf dieser Tastatur nicht.");
  // Must be checked here: the server raises BadAccess only for another client's grab, so it would
  // accept a second one from us.
  if (std::any_of(grabs_.begin(), grabs_.end(),
                  [&](const Grab& g) { return g.shortcut == shortcut; }))
    return std::unexpected(std::string(kTaken));

  unsigned int modifiers = x_modifiers(shortcut.modifiers);
  int error = grab_key(*keycode, modifiers);
  if (error == BadAccess) return std::unexpected(std::string(kTaken));
  if (error != 0)
    return std::unexpected(std::string("Die Tastenkombination konnte nicht registriert werden."));
  grabs_.push_back({shortcut, *keycode, modifiers});
  // The X server holds the grab now (grab_key waited for its answer): the line tells a log's
  // reader, and a test, from when on the key is ours.
  std::fprintf(stderr, "X11: Tastenkombination %s belegt\n", shortcut_text(shortcut).c_str());
  return {};
}

std::expected<void, std::string> X11Desktop::unregister_shortcut(const Shortcut& shortcut) {
  Lock lock(*this);
  auto it = std::find_if(grabs_.begin(), grabs_.end(),
                         [&](const Grab& g) { return g.shortcut == shortcut; });
  if (it == grabs_.end())
    return std::unexpected(std::string("Die Tastenkombination ist nicht registriert."));
  // follow_layout may have lost the grab, and then there is nothing to give back. held_ is left
  // alone, so a key still down gets its release reported.
  if (it->grabbed) ungrab_key(it->keycode, it->modifiers);
  grabs_.erase(it);
  return {};
}

// Tells whether the shortcut is listed, which stays true while a layout change has left it without
// a grab.
bool X11Desktop::is_registered(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  return std::any_of(grabs_.begin(), grabs_.end(),
                     [&](const Grab& g) { return g.shortcut == shortcut; });
}

// ---------------------------------------------------------------- window in front

std::optional<std::string> X11Desktop::text_property(Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  constexpr long kMaxLongs = 4096;  // 16 KiB of title is plenty
  if (XGetWindowProperty(display_, window, property, 0, kMaxLongs, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  if (data != nullptr && format == 8) {
    std::string_view bytes(reinterpret_cast<const char*>(data), count);
    if (type == atoms_[kUtf8String]) {
      if (base::is_valid_utf8(bytes)) out = std::string(bytes);
    } else if (type == XA_STRING) {
      out = latin1_to_utf8(bytes);
    } else if (type == atoms_[kCompoundText] && std::all_of(bytes.begin(), bytes.end(), [](char c) {
                 return static_cast<unsigned char>(c) < 0x80;
               })) {
      // Compound text that stays within ASCII reads as it is.
      out = std::string(bytes);
    }
  }
  if (data != nullptr) XFree(data);
  return out;
}

// A property of another type comes back with no items and fails the count test. A stored 0 counts
// as absent, since current() uses 0 for an unknown process.
std::optional<std::uint32_t> X11Desktop::pid_property(Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, atoms_[kNetWmPid], 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::uint32_t> pid;
  // Xlib hands 32-bit items over as longs.
  if (data != nullptr && format == 32 && count == 1)
    pid = static_cast<std::uint32_t>(*reinterpret_cast<const unsigned long*>(data));
  if (data != nullptr) XFree(data);
  if (pid && *pid == 0) return std::nullopt;
  return pid;
}

// Asks the window manager's property first and falls back to the input focus only when it cannot
// be read. If the property says None, that answer stands. The root window and PointerRoot name no
// particular window and become None too.
Window X11Desktop::active_window() {
  Window active = None;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool from_wm = false;
  if (XGetWindowProperty(display_, root_, atoms_[kNetActiveWindow], 0, 1, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    active = static_cast<Window>(*reinterpret_cast<const unsigned long*>(data));
    from_wm = true;
  }
  if (data != nullptr) XFree(data);
  if (!from_wm) {
    int revert = 0;
    XGetInputFocus(display_, &active, &revert);
  }
  if (active == PointerRoot || active == root_) return None;
  return active;
}

// Chooses the paste keys from the window class: first upwards from the active window, then breadth
// first below it, with Ctrl+V when nothing decides.
PasteKeys X11Desktop::paste_keys() {
  Lock lock(*this);
  unsigned long first = NextRequest(display_);
  Window active = active_window();
  std::optional<PasteKeys> keys;
  auto class_of = [&](Window w) {
    XClassHint hint{};
    // On success Xlib hands over two strings that must be freed; either may be null and then
    // counts as empty.
    if (!XGetClassHint(display_, w, &hint)) return false;
    keys = paste_keys_of_class(hint.res_name != nullptr ? hint.res_name : "",
                               hint.res_class != nullptr ? hint.res_class : "");
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return true;
  };
  // The class sits on the client window: the active window itself, a parent of an inner
  // window that has the focus, or a child of a frame.
  for (Window w = active; w != None && w != root_ && !keys;) {
    if (class_of(w)) break;
    Window root_return = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, w, &root_return, &parent, &children, &n)) break;
    if (children != nullptr) XFree(children);
    w = parent;
  }
  std::deque<Window> queue;
  if (active != None) queue.push_back(active);
  for (int steps = 0; !keys && !queue.empty() && steps < kMaxTreeSteps; ++steps) {
    Window w = queue.front();
    queue.pop_front();
    Window root_return = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, w, &root_return, &parent, &children, &n)) continue;
    for (unsigned int i = 0; i < n && !keys; ++i) {
      class_of(children[i]);
      queue.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
  }
  // Windows may vanish during the walk. The errors this causes are collected and dropped here.
  sync_errors(first);
  return keys.value_or(PasteKeys::kCtrlV);
}

// Names the window's process, its program path and, if wanted, its title. Without an active window
// there is no result; an unknown process gives process_id 0 and no path.
std::optional<ForegroundWindow> X11Desktop::current(const TitleWanted& wants_title) {
  ForegroundWindow out;
  Window active = None;
  Window holder = None;
  {
    Lock lock(*this);
    unsigned long first = NextRequest(display_);
    active = active_window();
    if (active == None) {
      sync_errors(first);
      return std::nullopt;
    }

    // The process sits on the window itself, on a frame around it or on a client inside.
    std::optional<std::uint32_t> pid;
    for (Window w = active; w != None && w != root_ && !pid;) {
      pid = pid_property(w);
      if (pid) {
        holder = w;
        break;
      }
      Window root_return = None, parent = None, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(display_, w, &root_return, &parent, &children, &n)) break;
      if (children != nullptr) XFree(children);
      w = parent;
    }
    // The active window itself was tested in the climb above, so from here on only children are
    // tested, the nearest levels first.
    std::deque<Window> queue{active};
    for (int steps = 0; !pid && !queue.empty() && steps < kMaxTreeSteps; ++steps) {
      Window w = queue.front();
      queue.pop_front();
      Window root_return = None, parent = None, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(display_, w, &root_return, &parent, &children, &n)) continue;
      for (unsigned int i = 0; i < n && !pid; ++i) {
        pid = pid_property(children[i]);
        if (pid) holder = children[i];
        queue.push_back(children[i]);
      }
      if (children != nullptr) XFree(children);
    }
    out.process_id = pid.value_or(0);
    sync_errors(first);
  }
  // Runs without the lock: neither the file system nor the caller's wants_title holds up the event
  // thread. For process 4242 the link read is /proc/4242/exe.
  if (out.process_id != 0) {
    std::error_code error;
    auto path = std::filesystem::read_symlink(
        std::filesystem::path("/proc") / std::to_string(out.process_id) / "exe", error);
    if (!error) out.image_path = path.string();
  }
  // The title is requested from the server only after wants_title has accepted the program's path;
  // with no path or no function it is left out.
  if (!wants_title || !out.image_path || !wants_title(*out.image_path)) return out;

  // The title sits on the focused window itself, or on the window that names the process.
  Lock lock(*this);
  // The lock was released in between, so the window may be gone by now; the reads then give
  // nothing and sync_errors clears their errors.
  unsigned long first = NextRequest(display_);
  out.title = text_property(active, atoms_[kNetWmName]);
  if (!out.title) out.title = text_property(active, XA_WM_NAME);
  if (!out.title && holder != None && holder != active) {
    out.title = text_property(holder, atoms_[kNetWmName]);
    if (!out.title) out.title = text_property(holder, XA_WM_NAME);
  }
  sync_errors(first);
  return out;
}

// ---------------------------------------------------------------- opening

std::expected<X11Services, std::string> open_x11() {
  // Toolkits and our event thread may use Xlib at the same time.
  XInitThreads();
  const char* name = std::getenv("DISPLAY");
  // An empty DISPLAY is treated like a missing one.
  Display* display = (name != nullptr && *name != '\0') ? XOpenDisplay(name) : nullptr;
  if (display == nullptr)
    return std::unexpected(std::string("Keine Verbindung zum X-Server (DISPLAY)."));
  // From here the object owns the connection; if start fails, its destructor closes it.
  auto desktop = std::make_shared<X11Desktop>(display);
  if (auto started = desktop->start(); !started) return std::unexpected(started.error());
  X11Services services;
  // These pointers and the lambda below share one reference count, so the connection and its
  // thread last until the last of them is released.
  services.hotkeys = std::shared_ptr<HotKeys>(desktop, desktop.get());
  services.keyboard = std::shared_ptr<KeyboardLayout>(desktop, desktop.get());
  services.keys = std::shared_ptr<KeyInjector>(desktop, desktop.get());
  services.clipboard = std::shared_ptr<Clipboard>(desktop, desktop.get());
  services.foreground = std::shared_ptr<Foreground>(desktop, desktop.get());
  services.layout_keysym = [desktop](char32_t character) {
    return desktop->layout_keysym(character);
  };
  return services;
}

}  // namespace wendrova::platform::linuxdesk
