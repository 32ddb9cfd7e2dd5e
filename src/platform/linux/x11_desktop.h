// The X11 services behind one connection: hot keys, the keyboard layout, synthetic keys, the
// clipboard (with PRIMARY beside it) and the window in front. Xlib is only called with mutex_ held;
// the event thread reads every event and calls the hot-key handler after letting go of the lock.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/input.h"
#include "platform/keyboard.h"
#include "platform/linux/x11_keys.h"

namespace wendrova::platform::linuxdesk {

class X11Desktop : public HotKeys,
                   public KeyboardLayout,
                   public KeyInjector,
                   public Clipboard,
                   public Foreground {
 public:
  // Takes over the open display; start() must succeed before the services are used.
  explicit X11Desktop(Display* display);
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;
  std::expected<void, std::string> start();

  // HotKeys
  void set_handler(std::function<void(const Shortcut&, KeyState)> handler) override;
  // By the X server's time stamps of the press and the release.
  void set_timed_handler(HotKeyHandler handler) override;
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;
  bool is_registered(const Shortcut& shortcut) override;

  // KeyboardLayout
  std::uint32_t key_at_scan(std::uint32_t scan_code) override;
  std::uint32_t char_of_key(std::uint32_t virtual_key) override;

  // KeyInjector
  std::expected<void, std::string> key_down(Key key) override;
  std::expected<void, std::string> key_up(Key key) override;
  std::expected<void, std::string> tap_char(char32_t character) override;
  std::uint32_t held_modifiers() override;
  // The keysym of the current layout's key and level that type the character; none where no
  // key types it.
  std::optional<std::uint32_t> layout_keysym(char32_t character);
  // By the WM_CLASS of the active window, so that terminals get their own paste keys.
  PasteKeys paste_keys() override;

  // Clipboard
  std::expected<std::string, std::string> text() override;
  std::expected<void, std::string> set_text(const std::string& text) override;
  std::expected<void, std::string> set_secret_text(const std::string& text) override;
  std::expected<void, std::string> clear() override;
  std::uint64_t sequence() override;
  std::expected<std::string, std::string> primary_text() override;
  std::expected<void, std::string> set_primary_text(const std::string& text) override;
  std::expected<void, std::string> clear_primary() override;
  std::expected<ClipboardContent, std::string> content(Selection which) override;
  std::expected<void, std::string> set_content(Selection which,
                                               const ClipboardContent& content) override;
  // By the client (the connection) that owns the window in front.
  std::optional<std::uint64_t> reads_by_front(Selection which) override;
  // Hands what we own to a keeper process (run_selection_keeper) and waits until it holds it.
  void keep_after_exit() override;
  // Returns once another program has taken every selection we held.
  void wait_until_nothing_owned();

  // Foreground
  using Foreground::current;
  std::optional<ForegroundWindow> current(const TitleWanted& wants_title) override;

  // Called by the process-wide error handler (with mutex_ held by the calling thread).
  void record_error(const XErrorEvent& error);
  Display* display() const { return display_; }

 private:
  struct Grab {
    Shortcut shortcut;
    KeyCode keycode;
    unsigned int modifiers;
    // False after a change of layout moved the shortcut onto a key another client holds.
    bool grabbed = true;
  };
  struct XError {
    unsigned long serial;
    int code;
  };
  using Deferred = std::vector<std::function<void()>>;
  // A selection (CLIPBOARD or PRIMARY) as far as we own it.
  struct Owned {
    bool owned = false;
    // Each form with the atoms of its target and of its bytes' type.
    ClipboardContent formats;
    std::vector<Atom> type_atoms;
    std::vector<Atom> data_atoms;
    // Offered with the password-manager hint, which clipboard histories skip.
    bool secret = false;
    // The first request of our latest ownership; a SelectionClear from before it is stale.
    unsigned long since = 0;
    // The client of each request for a form of the content since we took it.
    std::vector<unsigned long> readers;
  };
  // A form too large for one property, handed to a requestor piece by piece.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> bytes;
    std::size_t offset;
    std::chrono::steady_clock::time_point deadline;
  };
  // A reply to a conversion: its type, item size (8, 16, 32) and bytes.
  struct Converted {
    Atom type;
    int format;
    std::string bytes;
  };

  // Lock of the connection that wakes the event thread when a request left events in Xlib's
  // queue, which poll() on the socket would not see.
  class Lock {
   public:
    explicit Lock(X11Desktop& desktop);
    ~Lock();
    std::unique_lock<std::mutex>& inner() { return lock_; }

   private:
    X11Desktop& desktop_;
    std::unique_lock<std::mutex> lock_;
  };

  void event_loop();
  void wake();
  void handle_event(XEvent& event, Deferred& deferred);
  void handle_key(const XKeyEvent& event, Deferred& deferred);
  void release_keys_let_go(Deferred& deferred);
  void handle_selection_request(const XSelectionRequestEvent& request);

  // Errors caused by the requests since first_serial, after a round trip; they are removed.
  int sync_errors(unsigned long first_serial);

  // The keyboard map of the core keyboard, fetched again after the layout changed.
  XkbDescPtr keymap();
  // Drops the keyboard map and what was worked out from it, after the layout changed.
  void forget_keymap();
  int current_group();
  // The key, with the modifiers of its level, that types the character; lock held.
  struct CharKey {
    KeyCode key;
    unsigned int mods;
    KeySym keysym;
  };
  std::optional<CharKey> find_char_key(char32_t character);
  // The virtual key of each character key in the current layout and group.
  const std::array<std::uint32_t, kCharacterKeys>& layout_keys();
  // The character key that has this virtual key in the current layout.
  std::optional<KeyCode> keycode_of_virtual_key(std::uint32_t virtual_key);
  // The key a shortcut's code names now: a character key by its virtual key in the current
  // layout (as the layout rewrite and the label read it), any other by its position.
  std::optional<KeyCode> keycode_of_code(const std::string& code);
  // Moves the grabs to the keys their codes name after the layout changed.
  void follow_layout();
  // Grabs the key with the modifiers under every lock toggle; the X error code when another
  // client holds one of them (and none of ours is left behind), else 0.
  int grab_key(KeyCode keycode, unsigned int modifiers);
  void ungrab_key(KeyCode keycode, unsigned int modifiers);
  std::optional<KeySym> keysym_at(XkbDescPtr map, KeyCode keycode, int group, int level);
  KeyCode keycode_of_modifier(unsigned int mask);
  std::expected<void, std::string> fake_key(KeyCode keycode, bool press);
  std::expected<void, std::string> send_key(Key key, bool press);
  // The window the window manager calls active, else the one with the focus; None without.
  Window active_window();

  // The owner's text in one target: none when it refuses that target, an error when it does
  // not answer in time or answers in pieces.
  std::expected<std::optional<std::string>, std::string> convert_selection(
      std::unique_lock<std::mutex>& lock, Atom selection, Atom target,
      std::chrono::steady_clock::time_point deadline);
  // The owner's reply in one target to the requestor window, in pieces where it sends them so
  // (not to window_); none when it refuses or the reply is larger than budget.
  std::expected<std::optional<Converted>, std::string> convert(
      std::unique_lock<std::mutex>& lock, Window requestor, Atom selection, Atom target,
      std::chrono::steady_clock::time_point deadline, std::size_t budget);
  // Hands one form to a requestor, in pieces when it is large.
  void serve(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> bytes);
  void continue_transfer(const XPropertyEvent& event);
  // Wakes the event thread when events wait in Xlib's queue, before a wait for one of them.
  void wake_for_queued_events();
  void expire_transfers();
  unsigned long client_of(Window window) const;
  Atom atom_of(Selection which) const;
  // The largest property we write in one piece.
  std::size_t max_property_bytes();

  std::optional<std::string> text_property(Window window, Atom property);
  Owned* owned_selection(Atom selection);
  std::expected<std::string, std::string> read_selection(Atom selection);
  std::expected<void, std::string> own_selection(Atom selection, ClipboardContent formats,
                                                 bool secret);
  std::expected<void, std::string> give_up_selection(Atom selection);
  std::optional<std::uint32_t> pid_property(Window window);

  Display* display_;
  Window root_ = 0;
  Window window_ = 0;  // hidden window that owns our selections and receives replies
  std::mutex mutex_;
  std::condition_variable selection_cv_;
  std::thread thread_;
  int wake_pipe_[2] = {-1, -1};
  bool stop_ = false;

  int xkb_event_ = -1;
  int xfixes_event_ = -1;
  bool have_xtest_ = false;
  XkbDescPtr keymap_ = nullptr;
  std::optional<std::array<std::uint32_t, kCharacterKeys>> layout_keys_;
  int layout_group_ = 0;

  HotKeyHandler handler_;
  // A pressed key whose release is still owed, and the server's time of the press.
  struct Held {
    Shortcut shortcut;
    Time pressed_at;
  };
  std::vector<Grab> grabs_;
  std::map<KeyCode, Held> held_;

  std::vector<XError> errors_;

  // Clipboard state.
  std::mutex read_mutex_;  // one conversion at a time: replies carry no request id
  Owned clipboard_;
  Owned primary_;
  std::uint64_t sequence_ = 1;  // of CLIPBOARD only
  std::optional<XSelectionEvent> selection_reply_;
  // The window that receives the replies of a content read, and its new property values.
  Window reader_window_ = 0;
  std::uint64_t property_changes_ = 0;
  std::vector<Transfer> transfers_;

  enum AtomId {
    kClipboard,
    kUtf8String,
    kTargets,
    kText,
    kReplyProperty,
    kIncr,
    kNetActiveWindow,
    kNetWmPid,
    kNetWmName,
    kCompoundText,
    kPasswordHint,
    kAtomCount
  };
  Atom atoms_[kAtomCount] = {};
};

}  // namespace wendrova::platform::linuxdesk
