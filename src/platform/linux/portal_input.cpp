// Global shortcuts and key strokes through the desktop portals, over GDBus. Portal calls answer
// later with a Response signal of a request object; a worker thread makes the calls one after
// another and waits for those answers, a thread of its own runs the signals.
#include "platform/linux/portal_input.h"

#include <X11/keysym.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "platform/consent.h"
#include "platform/linux/session.h"
#include "platform/linux/wayland_clipboard.h"
#include "platform/linux/x11_keys.h"

namespace wendrova::platform::linuxdesk {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRemoteInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

constexpr const char* kShortcutId = "dictation";
constexpr const char* kShortcutDescription = "Diktieren: tippen oder halten";
constexpr std::uint32_t kKeyboardDevice = 1;
// Kept until the user takes the permission back in the desktop's settings.
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr std::uint32_t kFirstKeepingVersion = 2;

// A portal that is installed answers at once; one that D-Bus first has to start needs a moment.
constexpr std::chrono::milliseconds kProbeTimeout{10000};
// Requests without a dialog answer quickly; a dialog waits for the user.
constexpr std::chrono::milliseconds kQuickAnswer{10000};
constexpr std::chrono::minutes kUserAnswer{30};

constexpr std::string_view kShortcutsMissing =
    "Wayland: Der Desktop bietet keine globalen Tastenkürzel (Portal GlobalShortcuts); das "
    "Tastenkürzel wirkt nur, solange ein X11-Fenster vorn ist.";
constexpr std::string_view kShortcutsRefused =
    "Wayland: Das Tastenkürzel wurde am Desktop nicht freigegeben; es wirkt nur, solange ein "
    "X11-Fenster vorn ist.";
constexpr std::string_view kShortcutsNotTaken =
    "Wayland: Der Desktop hat das Tastenkürzel nicht übernommen; es wirkt nur, solange ein "
    "X11-Fenster vorn ist.";
constexpr std::string_view kShortcutsNoKey =
    "Wayland: Der Desktop hat „Diktieren“ ohne Taste angelegt, die Taste ist wohl schon "
    "vergeben; in den Einstellungen des Desktops unter Tastenkürzel lässt sich eine festlegen.";
constexpr std::string_view kShortcutsEnded =
    "Wayland: Der Desktop hat das Tastenkürzel beendet; es wirkt nur noch, solange ein "
    "X11-Fenster vorn ist.";
constexpr std::string_view kKeysMissing =
    "Wayland: Der Desktop bietet keine Fernsteuerung (Portal RemoteDesktop); Wendrova fügt nur "
    "in X11-Fenster ein.";
constexpr std::string_view kKeysRefused =
    "Wayland: Das Senden von Tasten wurde am Desktop nicht erlaubt; Wendrova fügt nur in "
    "X11-Fenster ein.";
constexpr std::string_view kKeysEnded =
    "Wayland: Der Desktop hat das Senden von Tasten beendet; Wendrova fügt nur in X11-Fenster "
    "ein.";
constexpr std::string_view kEscapeNote =
    "Esc verwirft hier nur, solange ein X11-Fenster vorn ist; sonst verwirft „Diktat "
    "verwerfen“ im Menü des Wendrova-Symbols, wo der Desktop einen Infobereich hat.";
// GNOME before 48 has no shortcuts portal; its own keyboard shortcuts run commands, and a second
// start with --diktat taps the running program's hot key.
constexpr std::string_view kGnomeShortcut =
    "GNOME: Für alle Fenster unter Einstellungen → Tastatur → Tastenkürzel → Eigene "
    "Tastenkürzel ein Kürzel mit dem Befehl „wendrova --diktat“ anlegen; es startet und beendet "
    "ein Diktat wie ein Tippen. Halten wirkt dort nicht.";
constexpr std::string_view kNoKeys =
    "Der Desktop nimmt gerade keine Tasten an (keine Fernsteuerung, kein X11-Fenster vorn).";

// Plasma repeats Activated while the key is held, the first time after the keyboard's repeat
// delay (0.6 s by default, at most about 1 s); a press after a longer silence is a new one
// whose release went missing.
constexpr std::chrono::milliseconds kRepeatGap{1500};

struct VariantUnref {
  void operator()(GVariant* value) const {
    if (value != nullptr) g_variant_unref(value);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string lookup_path_or_string(GVariant* results, const char* key) {
  const gchar* text = nullptr;
  if (g_variant_lookup(results, key, "&o", &text)) return text;
  if (g_variant_lookup(results, key, "&s", &text)) return text;
  return {};
}

// Whether the desktop's description of a key ("Ctrl+Alt+Space", in German "Strg+Alt+Leertaste")
// names the trigger we proposed ("CTRL+ALT+space"). Names it spells otherwise count as another
// key, which only adds a line that tells the desktop's key.
bool same_trigger(std::string_view described, const std::optional<std::string>& proposed) {
  if (!proposed) return false;
  auto tokens = [](std::string_view text) {
    static const std::map<std::string, std::string> kSame = {
        {"strg", "ctrl"},       {"control", "ctrl"},    {"umschalt", "shift"}, {"meta", "logo"},
        {"super", "logo"},      {"leertaste", "space"}, {"eingabe", "return"}, {"enter", "return"},
        {"esc", "escape"},      {"entf", "delete"},     {"del", "delete"},     {"einfg", "insert"},
        {"ins", "insert"},      {"pos1", "home"},       {"ende", "end"},       {"pgup", "page_up"},
        {"pgdown", "page_down"}};
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('+', start + 1);
      if (end == std::string_view::npos) end = text.size();
      std::string token;
      for (char c : text.substr(start, end - start))
        if (c != ' ') token += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto it = kSame.find(token); it != kSame.end()) token = it->second;
      if (!token.empty()) out.push_back(std::move(token));
      start = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  return tokens(described) == tokens(*proposed);
}

bool gnome_desktop() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop != nullptr && std::string_view(desktop).find("GNOME") != std::string_view::npos;
}

class PortalDesk : public HotKeys,
                   public HotKeyNotice,
                   public KeyInjector,
                   public KeyConsent,
                   public Foreground {
 public:
  explicit PortalDesk(const X11Services& x11)
      : x11_hotkeys_(x11.hotkeys),
        x11_keys_(x11.keys),
        x11_foreground_(x11.foreground),
        layout_keysym_(x11.layout_keysym) {
    worker_ = std::thread([this] { work(); });
  }

  ~PortalDesk() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
    if (loop_ != nullptr) {
      quit_loop(loop_);
      signal_thread_.join();
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
    }
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  // ------------------------------------------------------------- HotKeys

  void set_handler(std::function<void(const Shortcut&, KeyState)> handler) override {
    x11_hotkeys_->set_handler(handler);
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // The portal binds one shortcut, the dictation hot key: the first one registered. Escape and
  // the short-lived second key would each need a new session and a new consent, so they stay
  // with X11, as does everything once the portal failed.
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override {
    {
      std::lock_guard lock(mutex_);
      const bool escape = shortcut.modifiers == 0 && shortcut.code == "Escape";
      if (!escape && !shortcuts_failed_) {
        if (bound_ && *bound_ == shortcut) {
          active_ = true;
          return {};
        }
        if (!bound_ || !active_) {
          bound_ = shortcut;
          active_ = true;
          jobs_.push_back([this, shortcut] { bind(shortcut); });
          cv_.notify_all();
          return {};
        }
      }
    }
    return x11_hotkeys_->register_shortcut(shortcut);
  }

  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override {
    {
      std::lock_guard lock(mutex_);
      if (!shortcuts_failed_ && bound_ && *bound_ == shortcut) {
        // The binding stays with the portal, so taking the key back needs no new consent.
        active_ = false;
        return {};
      }
    }
    return x11_hotkeys_->unregister_shortcut(shortcut);
  }

  bool is_registered(const Shortcut& shortcut) override {
    {
      std::lock_guard lock(mutex_);
      if (!shortcuts_failed_ && bound_ && *bound_ == shortcut) return active_;
    }
    return x11_hotkeys_->is_registered(shortcut);
  }

  std::string notice() override {
    std::lock_guard lock(mutex_);
    std::string text;
    auto add = [&text](std::string_view line) {
      if (line.empty()) return;
      if (!text.empty()) text += "\n";
      text += line;
    };
    add(shortcuts_problem_);
    if (shortcuts_problem_ == kShortcutsMissing && gnome_desktop()) add(kGnomeShortcut);
    add(kEscapeNote);
    add(keys_problem_);
    return text;
  }

  // ------------------------------------------------------------- KeyInjector

  // Without the remote desktop session, keys reach only an XWayland window in front; sent the
  // X11 way while a native window has the focus they would vanish, and the paste would count
  // as done.
  std::expected<void, std::string> key_down(Key key) override {
    if (!remote_ready()) {
      if (!x11_window_in_front()) return std::unexpected(std::string(kNoKeys));
      return x11_keys_->key_down(key);
    }
    return send_keysym(keysym_of_key(key), true);
  }

  std::expected<void, std::string> key_up(Key key) override {
    if (!remote_ready()) {
      if (!x11_window_in_front()) return std::unexpected(std::string(kNoKeys));
      return x11_keys_->key_up(key);
    }
    return send_keysym(keysym_of_key(key), false);
  }

  std::expected<void, std::string> tap_char(char32_t character) override {
    if (!remote_ready()) {
      if (!x11_window_in_front()) return std::unexpected(std::string(kNoKeys));
      return x11_keys_->tap_char(character);
    }
    std::uint32_t keysym = keysym_of_char(character);
    if (auto down = send_keysym(keysym, true); !down) return down;
    return send_keysym(keysym, false);
  }

  std::uint32_t held_modifiers() override { return x11_keys_->held_modifiers(); }

  // Only XWayland's windows carry a WM_CLASS, and XWayland names an active window only while
  // one of its own has the focus; a native window gets Ctrl+V.
  PasteKeys paste_keys() override { return x11_keys_->paste_keys(); }

  // A native window in front may be a terminal, where Ctrl+C stops and Ctrl+Z suspends the
  // program running in it: a window the program cannot see gets neither.
  WindowKeys window_keys() override {
    if (!x11_window_in_front()) return {PasteKeys::kCtrlV, CopyKeys::kNone, false};
    return x11_keys_->window_keys();
  }

  // Where the compositor hands on no clipboard this program sets (mutter gives a native window
  // what XWayland holds only now and then), a native window in front gets the text typed.
  bool types_text() override {
    return !focus_free_clipboard_ && remote_ready() && !x11_window_in_front();
  }

  // Every character is looked up before the first key goes out, so a text is typed whole or
  // not at all. The compositor types a keysym only where its layout, which XWayland's mirrors,
  // has a key for it.
  std::expected<void, std::string> type_text(const std::string& text) override {
    std::vector<std::uint32_t> keysyms;
    for (char32_t character : base::decode_utf8(text)) {
      if (character == U'\r') continue;
      std::optional<std::uint32_t> keysym;
      if (character == U'\n') {
        keysym = XK_Return;
      } else if (character == U'\t') {
        keysym = XK_Tab;
      } else if (layout_keysym_) {
        keysym = layout_keysym_(character);
      }
      if (!keysym)
        return std::unexpected("Das Zeichen „" + base::encode_utf8(std::u32string(1, character)) +
                               "“ lässt sich mit der Tastaturbelegung nicht eingeben.");
      keysyms.push_back(*keysym);
    }
    if (!remote_ready()) return std::unexpected(std::string(kNoKeys));
    for (std::uint32_t keysym : keysyms) {
      if (auto down = send_keysym(keysym, true); !down) return down;
      if (auto up = send_keysym(keysym, false); !up) return up;
    }
    return {};
  }

  // Set once the Wayland clipboard is open: the text goes there, and a paste takes it.
  void set_focus_free_clipboard() { focus_free_clipboard_ = true; }

  void keep_consent(std::function<std::optional<std::string>()> load,
                    std::function<void(const std::string&)> save) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(
        [this, load = std::move(load), save = std::move(save)] { start_remote(load, save); });
    cv_.notify_all();
  }

  // ------------------------------------------------------------- Foreground

  // Wayland tells no program which window has the focus.
  using Foreground::current;
  std::optional<ForegroundWindow> current(const TitleWanted&) override { return std::nullopt; }

 private:
  struct Answer {
    bool done = false;
    std::uint32_t response = 2;
    VariantPtr results;
  };

  // ------------------------------------------------------------- worker

  void work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // The connection and the signal thread, made on first use; false when there is no bus.
  bool connected() {
    if (connection_ != nullptr) return true;
    if (connect_failed_) return false;
    Deadline deadline(kBusTimeout);
    auto connection = connect_session_bus(deadline);
    if (!connection) {
      connect_failed_ = true;
      return false;
    }
    connection_ = connection->release();
    sender_ = g_dbus_connection_get_unique_name(connection_);
    sender_.erase(std::remove(sender_.begin(), sender_.end(), ':'), sender_.end());
    std::replace(sender_.begin(), sender_.end(), '.', '_');

    // Signals arrive in the context that is thread-default while subscribing: the signal
    // thread's, which nothing else runs.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, kPortalName, kRequestInterface, "Response", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &PortalDesk::on_response, this, nullptr));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, kPortalName, kShortcutsInterface, nullptr, kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &PortalDesk::on_shortcut, this, nullptr));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, kPortalName, kSessionInterface, "Closed", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &PortalDesk::on_session_closed, this, nullptr));
    g_main_context_pop_thread_default(context_);
    signal_thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return true;
  }

  // The version of the interface the portal offers; none when it offers none.
  std::optional<std::uint32_t> offers(const char* interface) {
    if (!connected()) return std::nullopt;
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(kProbeTimeout.count()), nullptr, &error));
    g_clear_error(&error);
    if (reply == nullptr) return std::nullopt;
    VariantPtr value(g_variant_get_child_value(reply.get(), 0));
    VariantPtr inner(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return 0;
    return g_variant_get_uint32(inner.get());
  }

  std::string next_token() { return "wendrova" + std::to_string(++token_counter_); }

  std::string request_path(const std::string& token) const {
    return std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
  }

  // Calls a portal method that answers through a request object and waits for the answer.
  // The parameters' options must carry handle_token = token. None when the call failed or the
  // wait ended without an answer.
  std::optional<Answer> request(const char* interface, const char* method, GVariant* parameters,
                                const std::string& token, std::chrono::milliseconds limit) {
    const std::string path = request_path(token);
    {
      std::lock_guard lock(mutex_);
      answers_[path] = Answer{};
    }
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection_, kPortalName, kPortalPath, interface, method, parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kBusTimeout.count()), nullptr, &error));
    g_clear_error(&error);
    std::unique_lock lock(mutex_);
    if (reply == nullptr) {
      answers_.erase(path);
      return std::nullopt;
    }
    cv_.wait_for(lock, limit, [&] { return stopping_ || answers_[path].done; });
    Answer answer = std::move(answers_[path]);
    answers_.erase(path);
    if (!answer.done) return std::nullopt;
    return answer;
  }

  static GVariant* options_with(const std::string& token,
                                const std::function<void(GVariantBuilder&)>& more) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (more) more(options);
    return g_variant_builder_end(&options);
  }

  // A new session of the interface; empty when the portal gave none. more adds options, and
  // results receives the answer's results.
  std::string create_session(const char* interface,
                             const std::function<void(GVariantBuilder&)>& more = nullptr,
                             VariantPtr* results = nullptr) {
    const std::string token = next_token();
    const std::string session_token = next_token();
    GVariant* options = options_with(token, [&](GVariantBuilder& b) {
      g_variant_builder_add(&b, "{sv}", "session_handle_token",
                            g_variant_new_string(session_token.c_str()));
      if (more) more(b);
    });
    auto answer = request(interface, "CreateSession", g_variant_new("(@a{sv})", options), token,
                          kQuickAnswer);
    if (!answer || answer->response != 0 || !answer->results) return {};
    std::string session = lookup_path_or_string(answer->results.get(), "session_handle");
    if (results != nullptr) *results = std::move(answer->results);
    return session;
  }

  void close_session(const std::string& session) {
    if (session.empty()) return;
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection_, kPortalName, session.c_str(), kSessionInterface, "Close", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kBusTimeout.count()), nullptr, &error));
    g_clear_error(&error);
  }

  // Says a problem once on standard error and keeps it for the settings page.
  void report(std::string& slot, std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || slot == line) return;
      slot = std::string(line);
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }

  // ------------------------------------------------------------- shortcuts

  // A session holds its shortcuts for good, so a changed key needs a new session. Plasma 5.27
  // takes the shortcuts only with CreateSession (and keeps their keys in its own settings, so
  // later starts bind without asking) and opens its settings window at every BindShortcuts, so
  // BindShortcuts is only asked where the new session did not bind them already.
  void bind(const Shortcut& shortcut) {
    {
      std::lock_guard lock(mutex_);
      if (!bound_ || *bound_ != shortcut) return;  // replaced by a later key meanwhile
    }
    if (!offers(kShortcutsInterface)) return shortcuts_failed(shortcut, kShortcutsMissing);
    std::string old_session;
    {
      std::lock_guard lock(mutex_);
      old_session = std::exchange(shortcut_session_, std::string());
      held_ = false;
    }
    close_session(old_session);
    VariantPtr list(g_variant_ref_sink(shortcut_list(shortcut)));
    VariantPtr created;
    const std::string session = create_session(
        kShortcutsInterface,
        [&](GVariantBuilder& b) {
          g_variant_builder_add(&b, "{sv}", "shortcuts", g_variant_ref(list.get()));
        },
        &created);
    if (session.empty()) return shortcuts_failed(shortcut, kShortcutsMissing);

    std::optional<Bound> trigger = our_trigger(created.get());
    if (!trigger) {
      const std::string token = next_token();
      GVariant* parameters =
          g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), g_variant_ref(list.get()), "",
                        options_with(token, nullptr));
      auto answer = request(kShortcutsInterface, "BindShortcuts", parameters, token, kUserAnswer);
      if (stopping()) return;
      if (answer && answer->response == 0) trigger = our_trigger(answer->results.get());
      if (!trigger) {
        close_session(session);
        // Only a dialog the user cancelled is a refusal; a portal that answers without our
        // shortcut did not take it.
        std::string_view line = !answer                 ? kShortcutsMissing
                                : answer->response == 1 ? kShortcutsRefused
                                                        : kShortcutsNotTaken;
        return shortcuts_failed(shortcut, line);
      }
    }
    {
      std::lock_guard lock(mutex_);
      shortcut_session_ = session;
      shortcuts_problem_.clear();
    }
    // Bound, but to no key yet: Activated comes once the user gives it one.
    if (trigger->trigger && trigger->trigger->empty()) {
      report(shortcuts_problem_, kShortcutsNoKey);
    } else if (trigger->trigger && !same_trigger(*trigger->trigger, portal_trigger(shortcut))) {
      // Plasma keeps the key it bound first (or the one the user set there) and takes no new
      // proposal: the key that works is the desktop's.
      report(shortcuts_problem_, "Wayland: Der Desktop löst „Diktieren“ mit „" + *trigger->trigger +
                                     "“ aus; ändern lässt sich die Taste in seinen Einstellungen "
                                     "unter Tastenkürzel.");
    }
  }

  static GVariant* shortcut_list(const Shortcut& shortcut) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description",
                          g_variant_new_string(kShortcutDescription));
    if (auto trigger = portal_trigger(shortcut))
      g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                            g_variant_new_string(trigger->c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(s@a{sv})", kShortcutId, g_variant_builder_end(&props));
    return g_variant_builder_end(&list);
  }

  // Whether the results list our shortcut, and the key the desktop says it bound it to ("" for
  // no key; none when it does not say).
  struct Bound {
    std::optional<std::string> trigger;
  };
  static std::optional<Bound> our_trigger(GVariant* results) {
    if (results == nullptr) return std::nullopt;
    VariantPtr list(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    if (!list) return std::nullopt;
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    std::optional<Bound> bound;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      if (g_strcmp0(id, kShortcutId) == 0) {
        bound.emplace();
        const gchar* text = nullptr;
        if (g_variant_lookup(props, "trigger_description", "&s", &text)) bound->trigger = text;
      }
      g_variant_unref(props);
    }
    return bound;
  }

  // From now on every shortcut goes to X11, this one included.
  void shortcuts_failed(const Shortcut& shortcut, std::string_view line) {
    bool active;
    {
      std::lock_guard lock(mutex_);
      if (!bound_ || *bound_ != shortcut) return;
      shortcuts_failed_ = true;
      active = active_;
    }
    // The key is with the X server before the notice says so.
    if (active) (void)x11_hotkeys_->register_shortcut(shortcut);
    report(shortcuts_problem_, line);
  }

  // ------------------------------------------------------------- remote desktop

  bool remote_ready() {
    std::lock_guard lock(mutex_);
    return !remote_session_.empty();
  }

  // XWayland names an active window only while one of its own has the focus.
  bool x11_window_in_front() { return x11_foreground_->current().has_value(); }

  void start_remote(const std::function<std::optional<std::string>()>& load,
                    const std::function<void(const std::string&)>& save) {
    const auto version = offers(kRemoteInterface);
    if (!version) return report(keys_problem_, kKeysMissing);
    const std::string session = create_session(kRemoteInterface);
    if (session.empty()) return report(keys_problem_, kKeysMissing);

    std::optional<std::string> kept = load ? load() : std::nullopt;
    const std::string token = next_token();
    GVariant* options = options_with(token, [&](GVariantBuilder& b) {
      g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
      // Earlier versions know no keeping and refuse the options.
      if (*version < kFirstKeepingVersion) return;
      g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (kept && !kept->empty())
        g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(kept->c_str()));
    });
    auto selected =
        request(kRemoteInterface, "SelectDevices",
                g_variant_new("(o@a{sv})", session.c_str(), options), token, kQuickAnswer);
    if (!selected || selected->response != 0) {
      close_session(session);
      return report(keys_problem_, selected ? kKeysRefused : kKeysMissing);
    }

    const std::string start_token = next_token();
    auto started = request(
        kRemoteInterface, "Start",
        g_variant_new("(os@a{sv})", session.c_str(), "", options_with(start_token, nullptr)),
        start_token, kUserAnswer);
    if (stopping()) return;
    std::uint32_t devices = 0;
    if (started && started->results)
      (void)g_variant_lookup(started->results.get(), "devices", "u", &devices);
    if (!started || started->response != 0 || (devices & kKeyboardDevice) == 0) {
      close_session(session);
      return report(keys_problem_, started ? kKeysRefused : kKeysMissing);
    }
    // Each start hands out a new token; the old one is used up.
    const std::string restore = lookup_path_or_string(started->results.get(), "restore_token");
    if (!restore.empty() && save) save(restore);
    std::lock_guard lock(mutex_);
    remote_session_ = session;
    keys_problem_.clear();
  }

  std::expected<void, std::string> send_keysym(std::uint32_t keysym, bool pressed) {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      session = remote_session_;
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection_, kPortalName, kPortalPath, kRemoteInterface, "NotifyKeyboardKeysym",
        g_variant_new("(o@a{sv}iu)", session.c_str(), g_variant_builder_end(&options),
                      static_cast<gint32>(keysym), pressed ? 1u : 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kBusTimeout.count()), nullptr, &error));
    if (reply == nullptr) {
      std::string text = "Der Desktop nahm den Tastendruck nicht an: " +
                         std::string(error != nullptr ? error->message : "?");
      g_clear_error(&error);
      return std::unexpected(std::move(text));
    }
    return {};
  }

  // ------------------------------------------------------------- signals

  static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                          const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalDesk*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    std::uint32_t response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->answers_.find(path);
      if (it == self->answers_.end()) {
        g_variant_unref(results);
        return;
      }
      it->second.done = true;
      it->second.response = response;
      it->second.results.reset(results);
    }
    self->cv_.notify_all();
  }

  static void on_shortcut(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* signal, GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalDesk*>(data);
    const bool pressed = g_strcmp0(signal, "Activated") == 0;
    if (!pressed && g_strcmp0(signal, "Deactivated") != 0) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    std::function<void(const Shortcut&, KeyState)> handler;
    Shortcut shortcut;
    std::vector<KeyState> states;
    {
      std::lock_guard lock(self->mutex_);
      if (self->shortcut_session_ != session || g_strcmp0(id, kShortcutId) != 0 || !self->bound_ ||
          !self->active_ || self->shortcuts_failed_)
        return;
      handler = self->handler_;
      shortcut = *self->bound_;
      states = self->key_events(pressed, std::chrono::steady_clock::now());
    }
    if (handler)
      for (KeyState state : states) handler(shortcut, state);
  }

  // Turns the portal's signals into one press and one release per stroke, as the X server's
  // grab gives them: repeated presses of a held key are dropped, and a release that never came
  // is given before the next press. Called with mutex_ held.
  std::vector<KeyState> key_events(bool pressed, std::chrono::steady_clock::time_point now) {
    if (!pressed) {
      if (!held_) return {};
      held_ = false;
      return {KeyState::kReleased};
    }
    const bool lost_release = held_ && now - last_activated_ > kRepeatGap;
    const bool repeat = held_ && !lost_release;
    last_activated_ = now;
    held_ = true;
    if (repeat) return {};
    if (lost_release) return {KeyState::kReleased, KeyState::kPressed};
    return {KeyState::kPressed};
  }

  static void on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                const gchar*, GVariant*, gpointer data) {
    auto* self = static_cast<PortalDesk*>(data);
    bool keys_ended = false;
    bool shortcut_ended = false;
    bool was_held = false;
    std::function<void(const Shortcut&, KeyState)> handler;
    std::optional<Shortcut> shortcut;
    {
      std::lock_guard lock(self->mutex_);
      if (self->remote_session_ == path) {
        self->remote_session_.clear();
        keys_ended = true;
      }
      if (!self->shortcut_session_.empty() && self->shortcut_session_ == path) {
        self->shortcut_session_.clear();
        shortcut_ended = true;
        was_held = std::exchange(self->held_, false);
        handler = self->handler_;
        shortcut = self->bound_;
      }
    }
    if (keys_ended) self->report(self->keys_problem_, kKeysEnded);
    if (!shortcut_ended || !shortcut) return;
    // No release comes any more: a held key ends its recording now.
    if (was_held && handler) handler(*shortcut, KeyState::kReleased);
    self->shortcuts_failed(*shortcut, kShortcutsEnded);
  }

  std::shared_ptr<HotKeys> x11_hotkeys_;
  std::shared_ptr<KeyInjector> x11_keys_;
  std::shared_ptr<Foreground> x11_foreground_;
  std::function<std::optional<std::uint32_t>(char32_t)> layout_keysym_;
  std::atomic<bool> focus_free_clipboard_ = false;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<std::function<void()>> jobs_;
  std::map<std::string, Answer> answers_;  // by request path

  std::function<void(const Shortcut&, KeyState)> handler_;
  std::optional<Shortcut> bound_;  // the dictation hot key, bound or being bound
  bool active_ = false;            // false while the program has taken the key back
  bool shortcuts_failed_ = false;
  std::string shortcut_session_;
  std::string shortcuts_problem_;
  bool held_ = false;  // the portal said Activated and no Deactivated since
  std::chrono::steady_clock::time_point last_activated_;

  std::string remote_session_;  // set once the keyboard may be used
  std::string keys_problem_;

  // Worker thread only.
  GDBusConnection* connection_ = nullptr;
  bool connect_failed_ = false;
  std::string sender_;
  unsigned token_counter_ = 0;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<guint> subscriptions_;
  std::thread signal_thread_;
  std::thread worker_;
};

struct KeyName {
  std::string_view code;
  std::string_view keysym;
};

// The key names of the shortcuts' code names, as xkbcommon spells them.
constexpr KeyName kKeyNames[] = {
    {"Space", "space"},
    {"Enter", "Return"},
    {"Tab", "Tab"},
    {"Backspace", "BackSpace"},
    {"Escape", "Escape"},
    {"Delete", "Delete"},
    {"Insert", "Insert"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "Page_Up"},
    {"PageDown", "Page_Down"},
    {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},
    {"Minus", "minus"},
    {"Equal", "equal"},
    {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"},
    {"Backslash", "backslash"},
    {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"},
    {"Comma", "comma"},
    {"Period", "period"},
    {"Slash", "slash"},
    {"Backquote", "grave"},
    {"IntlBackslash", "less"},
    {"NumpadAdd", "KP_Add"},
    {"NumpadSubtract", "KP_Subtract"},
    {"NumpadMultiply", "KP_Multiply"},
    {"NumpadDivide", "KP_Divide"},
    {"NumpadDecimal", "KP_Decimal"},
    {"NumpadEnter", "KP_Enter"},
    {"Pause", "Pause"},
    {"PrintScreen", "Print"},
    {"ScrollLock", "Scroll_Lock"},
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string> key_name(std::string_view code) {
  auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 2 &&
           std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (code.size() == 4 && equal_ignoring_case(code.substr(0, 3), "key") &&
      std::isalpha(static_cast<unsigned char>(code[3])))
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(code[3]))));
  if (code.size() == 6 && equal_ignoring_case(code.substr(0, 5), "digit") && digits(code.substr(5)))
    return std::string(code.substr(5));
  if (code.size() == 7 && equal_ignoring_case(code.substr(0, 6), "numpad") &&
      digits(code.substr(6)))
    return "KP_" + std::string(code.substr(6));
  if (code.size() >= 2 && (code[0] == 'F' || code[0] == 'f') && digits(code.substr(1))) {
    int n = std::stoi(std::string(code.substr(1)));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  for (const auto& name : kKeyNames)
    if (equal_ignoring_case(name.code, code)) return std::string(name.keysym);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> portal_trigger(const Shortcut& shortcut) {
  auto key = key_name(shortcut.code);
  if (!key) return std::nullopt;
  std::string text;
  if (shortcut.modifiers & kModControl) text += "CTRL+";
  if (shortcut.modifiers & kModAlt) text += "ALT+";
  if (shortcut.modifiers & kModShift) text += "SHIFT+";
  if (shortcut.modifiers & kModSuper) text += "LOGO+";
  return text + *key;
}

std::uint32_t keysym_of_char(char32_t character) {
  if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF))
    return static_cast<std::uint32_t>(character);
  return 0x01000000u | static_cast<std::uint32_t>(character);
}

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && *display != '\0';
}

X11Services open_portals(const X11Services& x11) {
  auto desk = std::make_shared<PortalDesk>(x11);
  X11Services services = x11;
  services.hotkeys = std::shared_ptr<HotKeys>(desk, static_cast<HotKeys*>(desk.get()));
  services.keys = std::shared_ptr<KeyInjector>(desk, static_cast<KeyInjector*>(desk.get()));
  services.foreground = std::shared_ptr<Foreground>(desk, static_cast<Foreground*>(desk.get()));
  // Where the compositor lets a program set its clipboard without the focus (KWin), the text
  // goes there; elsewhere XWayland's clipboard is all there is.
  if (auto wayland = open_wayland_clipboard(x11.clipboard)) {
    services.clipboard = std::move(*wayland);
    desk->set_focus_free_clipboard();
  }
  return services;
}

}  // namespace wendrova::platform::linuxdesk
