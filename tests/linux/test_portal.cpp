/*
 * Stands in for the two sides of a desktop portal on a private test bus, so that global shortcuts
 * and injected keys can be tested without a desktop. TestPortal exports backend interfaces and
 * runs the real xdg-desktop-portal in front of them; KeepingFrontend takes the frontend's own bus
 * name and answers applications directly. Both rest on BusHost, whose thread runs the D-Bus
 * handlers. The handlers write what they receive into a State under its mutex, and the public
 * methods, called from the test's thread, copy it out under the same mutex. A backend must own its
 * name and have its .portal file written before the frontend process starts.
 */
#include "linux/test_portal.h"

#include <gio/gio.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/session.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop {
namespace {

using namespace std::chrono_literals;

// This name is used twice, once to own it on the bus and once as DBusName in the .portal file; the
// frontend reaches the backend only while the two agree.
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.wendrovatest";
// Serves as the export path of both the backend and KeepingFrontend, and as the prefix of the
// request and session paths that KeepingFrontend builds.
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.impl.portal.GlobalShortcuts";
constexpr const char* kRemoteInterface = "org.freedesktop.impl.portal.RemoteDesktop";
constexpr const char* kFrontendName = "org.freedesktop.portal.Desktop";
// The frontend has to be installed at this path on the machine that runs the tests.
constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kRestoreVendor = "wendrovatest";

// GDBus checks incoming calls against this declaration and turns away undeclared methods and wrong
// signatures before on_call runs. The format strings in shortcuts_call and remote_call, and the
// fixed argument index in SelectDevices, therefore rely on it: change an argument here and they
// must change with it.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keycode" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// Releases one full reference. A VariantPtr must hold a value it really owns, such as a call's
// reply or g_variant_get_child_value's result, not a floating one that a container will take over.
struct VariantUnref {
  void operator()(GVariant* value) const {
    if (value != nullptr) g_variant_unref(value);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Prints with type annotations, so an unsigned 1 comes out as "uint32 1" rather than "1"; tests
// that search the text must expect that form.
std::string variant_text(GVariant* value) {
  gchar* text = g_variant_print(value, TRUE);
  std::string out(text);
  g_free(text);
  return out;
}

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them from a string that is empty. The looked-up pointer is borrowed from dict and is copied on
// return.
std::string lookup_string(GVariant* dict, const char* key) {
  const gchar* value = nullptr;
  if (!g_variant_lookup(dict, key, "&s", &value)) return {};
  return value;
}

// One connection to the test bus with objects exported on it, their calls run on a thread of
// its own.
class BusHost {
 public:
  // The order matters: the objects go first so that no new calls are taken, then the loop is
  // stopped and joined, and only then is the connection closed, because a handler may still be
  // replying on it. A call in progress can run until the join returns, so the data pointer given
  // to start must outlive this object. Each step is conditional since start may have failed
  // midway, or only connect was called.
  ~BusHost() {
    for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
    if (thread_.joinable()) {
      platform::linuxdesk::quit_loop(loop_);
      thread_.join();
    }
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
  }

  // Connects, exports every interface of xml at path and owns name.
  std::expected<void, std::string> start(const std::string& address, const char* xml,
                                         const char* path, const GDBusInterfaceVTable* vtable,
                                         gpointer data, const char* name) {
    GError* error = nullptr;
    // Builds the error text from whatever GError is set at that moment and clears it. "?" stands
    // in where a step failed without one, for instance when the bus answered but did not grant the
    // name.
    auto failed = [&error](const std::string& what) {
      std::string text = what + ": " + (error != nullptr ? error->message : "?");
      g_clear_error(&error);
      return std::unexpected(text);
    };
    if (auto connected = connect(address); !connected) return std::unexpected(connected.error());
    node_ = g_dbus_node_info_new_for_xml(xml, &error);
    if (node_ == nullptr) return failed("bad introspection");
    // Calls are dispatched in the context that is thread-default at registration.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The push and pop must balance on the calling thread, on the failure path too; otherwise
    // later GLib work of the test's thread would be queued in this private context.
    g_main_context_push_thread_default(context_);
    for (GDBusInterfaceInfo** info = node_->interfaces; *info != nullptr; ++info) {
      guint id = g_dbus_connection_register_object(connection_, path, *info, vtable, data, nullptr,
                                                   &error);
      if (id == 0) {
        g_main_context_pop_thread_default(context_);
        return failed("cannot export the object");
      }
      registrations_.push_back(id);
    }
    g_main_context_pop_thread_default(context_);
    // The loop runs before the name is requested, so a program that sees the name appear already
    // finds the objects exported and answered.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    VariantPtr owned(call_bus("RequestName", g_variant_new("(su)", name, 4u), "(u)", &error));
    // Stays 0 when the call itself fails, so a failed call and any reply other than 1 end in the
    // same error. A name that someone else already holds is thus a failure of start.
    guint32 result = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &result);
    if (result != 1) return failed(std::string("cannot own ") + name);
    return {};
  }

  // Usable without start when only has_owner is needed, as start_bare_frontend does; no thread or
  // loop exists then.
  std::expected<void, std::string> connect(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      std::string text = std::string("no connection to the test bus: ") +
                         (error != nullptr ? error->message : "?");
      g_clear_error(&error);
      return std::unexpected(text);
    }
    // With exit-on-close set, GLib would end the whole test program when the private bus goes
    // away.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    return {};
  }

  // A failed or timed-out query reads as "no owner", which lets a polling caller simply ask again.
  bool has_owner(const char* name) {
    VariantPtr has(call_bus("NameHasOwner", g_variant_new("(s)", name), "(b)", nullptr));
    gboolean owner = FALSE;
    if (has) g_variant_get(has.get(), "(b)", &owner);
    return owner;
  }

  GDBusConnection* connection() const { return connection_; }

 private:
  // Blocks for at most 5000 ms and returns a reference the caller must release, or null with error
  // set. A floating parameters value is consumed. A reply that does not have the given type counts
  // as a failure.
  GVariant* call_bus(const char* method, GVariant* parameters, const char* type, GError** error) {
    return g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        method, parameters, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Holds just the ids that were registered successfully, so the destructor also undoes an export
  // that stopped partway through the interfaces.
  std::vector<guint> registrations_;
  std::thread thread_;
};

// The answer of a backend method: the response code and the results.
void reply(GDBusMethodInvocation* invocation, guint32 response, GVariant* results) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@a{sv})", response, results));
}

GVariant* empty_results() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  return g_variant_builder_end(&builder);
}

}  // namespace

// What the backend has seen and how it should behave. The mutex guards the fields above host; the
// bus thread and the test's thread both touch them. It is not recursive, so bind and emit, which
// lock it themselves, must be called without it.
struct TestPortal::State {
  mutable std::mutex mutex;
  std::vector<Binding> bindings;
  std::vector<KeyEvent> keys;
  // Called on the bus thread from a copy taken under the mutex.
  std::function<void(const KeyEvent&)> key_hook;
  bool refuse_keys = false;
  bool plasma = false;
  std::map<std::string, std::string> kept_triggers;  // by shortcut id, across sessions
  int settings_windows = 0;
  bool restore_offered = false;  // the last SelectDevices came with restore data
  std::string device_options;
  int consents = 0;
  int starts = 0;
  // Number of the next grant handed out; a refused Start does not use one up.
  int next_token = 1;

  // Declared after the recorded data on purpose: members are destroyed in reverse order, so the
  // frontend goes first, then the host joins its thread, and only then do the mutex and the fields
  // its handlers use disappear.
  BusHost host;
  std::unique_ptr<Process> frontend;

  // Records the shortcuts as bound in session and gives them as the results list them. With
  // kept set (Plasma), a key kept from an earlier session wins over the proposal.
  GVariant* bind(const gchar* session, GVariantIter* shortcuts, bool kept) {
    GVariantBuilder bound;
    g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    // Held for the whole loop, so a test reading bindings() sees either none or all of the
    // shortcuts from one call.
    std::lock_guard lock(mutex);
    while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &props)) {
      Binding binding{session, id, lookup_string(props, "description"),
                      lookup_string(props, "preferred_trigger")};
      // The Binding records the proposal, while the reply shows the effective trigger. With
      // "CTRL+B" kept and "CTRL+A" proposed for the same id, bindings() reports "CTRL+A" and the
      // application is told "CTRL+B".
      std::string trigger = binding.preferred_trigger;
      // try_emplace leaves an existing entry alone, so the first proposal for an id is the one
      // that stays. An empty proposal is kept as well and wins over a later one that is not empty.
      if (kept) trigger = kept_triggers.try_emplace(id, trigger).first->second;
      GVariantBuilder shown;
      g_variant_builder_init(&shown, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&shown, "{sv}", "description",
                            g_variant_new_string(binding.description.c_str()));
      g_variant_builder_add(&shown, "{sv}", "trigger_description",
                            g_variant_new_string(trigger.c_str()));
      g_variant_builder_add(&bound, "(sa{sv})", id, &shown);
      bindings.push_back(std::move(binding));
      // The "@" in the format hands out an owned reference for each entry, unlike id, which is
      // borrowed.
      g_variant_unref(props);
    }
    return g_variant_builder_end(&bound);
  }

  void shortcuts_call(const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation) {
    if (g_strcmp0(method, "CreateSession") == 0) {
      const gchar* session = nullptr;
      GVariant* options = nullptr;
      g_variant_get(parameters, "(&o&o&s@a{sv})", nullptr, &session, nullptr, &options);
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "session_id", g_variant_new_string("test"));
      bool plasma_way;
      {
        // Only the flag is read under the lock; bind takes the same mutex and would deadlock if it
        // were still held.
        std::lock_guard lock(mutex);
        plasma_way = plasma;
      }
      GVariantIter* shortcuts = nullptr;
      // Shortcuts sent along with CreateSession are bound only in Plasma mode. Otherwise they are
      // ignored and the application has to call BindShortcuts.
      if (plasma_way && g_variant_lookup(options, "shortcuts", "a(sa{sv})", &shortcuts)) {
        g_variant_builder_add(&results, "{sv}", "shortcuts", bind(session, shortcuts, true));
        g_variant_iter_free(shortcuts);
      }
      g_variant_unref(options);
      reply(invocation, 0, g_variant_builder_end(&results));
      return;
    }
    if (g_strcmp0(method, "BindShortcuts") == 0) {
      {
        std::lock_guard lock(mutex);
        if (plasma) {
          // In Plasma mode a BindShortcuts call only counts as an opened settings window: it
          // records no binding and reports an empty list, so what CreateSession bound stays in
          // force.
          ++settings_windows;
          GVariantBuilder results;
          g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
          // An empty array has no elements to infer a type from, so the element type is named
          // explicitly.
          g_variant_builder_add(&results, "{sv}", "shortcuts",
                                g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), nullptr, 0));
          reply(invocation, 0, g_variant_builder_end(&results));
          return;
        }
      }
      const gchar* session = nullptr;
      GVariantIter* shortcuts = nullptr;
      g_variant_get(parameters, "(&o&oa(sa{sv})&s@a{sv})", nullptr, &session, &shortcuts, nullptr,
                    nullptr);
      GVariant* bound = bind(session, shortcuts, false);
      g_variant_iter_free(shortcuts);
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "shortcuts", bound);
      reply(invocation, 0, g_variant_builder_end(&results));
      return;
    }
    // ListShortcuts ends up here and gets success without a list, whatever has been bound.
    reply(invocation, 0, empty_results());
  }

  void remote_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (g_strcmp0(method, "SelectDevices") == 0) {
      // Index 3 is options, after handle, session_handle and app_id.
      GVariant* options = g_variant_get_child_value(parameters, 3);
      {
        std::lock_guard lock(mutex);
        device_options = variant_text(options);
        GVariant* restore = g_variant_lookup_value(options, "restore_data", nullptr);
        // Overwritten by each SelectDevices, so the next Start depends on the latest one alone.
        // Only the presence of restore data counts; its content is not compared with an earlier
        // grant.
        restore_offered = restore != nullptr;
        if (restore != nullptr) g_variant_unref(restore);
      }
      g_variant_unref(options);
      reply(invocation, 0, empty_results());
      return;
    }
    if (g_strcmp0(method, "Start") == 0) {
      int token;
      {
        std::lock_guard lock(mutex);
        // Counted before the refusal check, so starts() includes refused attempts while consents()
        // does not.
        ++starts;
        if (refuse_keys) {
          reply(invocation, 1, empty_results());
          return;
        }
        // Example: a first Start without restore data makes consents 1 and gives "grant-1". If the
        // next SelectDevices brings restore data, its Start leaves consents at 1 and gives
        // "grant-2".
        if (!restore_offered) ++consents;
        token = next_token++;
      }
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
      g_variant_builder_add(&results, "{sv}", "persist_mode", g_variant_new_uint32(2));
      g_variant_builder_add(
          &results, "{sv}", "restore_data",
          g_variant_new("(suv)", kRestoreVendor, 1u,
                        g_variant_new_string(("grant-" + std::to_string(token)).c_str())));
      reply(invocation, 0, g_variant_builder_end(&results));
      return;
    }
    if (g_strcmp0(method, "NotifyKeyboardKeysym") == 0) {
      gint32 keysym = 0;
      guint32 pressed = 0;
      g_variant_get(parameters, "(&o@a{sv}iu)", nullptr, nullptr, &keysym, &pressed);
      // Any state other than 1 is recorded as a release.
      KeyEvent event{static_cast<std::uint32_t>(keysym), pressed == 1};
      std::function<void(const KeyEvent&)> hook;
      {
        std::lock_guard lock(mutex);
        keys.push_back(event);
        // The hook is copied and then run outside the lock, so it may call keys(), on_key() and
        // the other accessors without deadlocking. It runs on the bus thread before the reply, so
        // a slow hook holds back this answer and the calls queued behind it.
        hook = key_hook;
      }
      if (hook) hook(event);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // Accepted but not recorded: keys() shows only keys sent as keysyms, and the hook does not
    // run.
    if (g_strcmp0(method, "NotifyKeyboardKeycode") == 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // The remote desktop CreateSession is answered here; nothing about the session needs
    // remembering.
    reply(invocation, 0, empty_results());
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    // One vtable serves all exported interfaces, so the call is routed by interface name first;
    // both known interfaces have a CreateSession, and the method name alone would not tell them
    // apart.
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(interface, kShortcutsInterface) == 0) {
      self->shortcuts_call(method, parameters, invocation);
    } else if (g_strcmp0(interface, kRemoteInterface) == 0) {
      self->remote_call(method, parameters, invocation);
    } else {
      // Close of the session interface gets an empty reply and leaves the recorded bindings in
      // place.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* property, GError**, gpointer) {
    if (g_strcmp0(property, "AvailableDeviceTypes") == 0) return g_variant_new_uint32(1);
    // The version property is told apart by interface: 2 for remote desktop, 1 for the others.
    if (g_strcmp0(interface, kRemoteInterface) == 0) return g_variant_new_uint32(2);
    return g_variant_new_uint32(1);
  }

  // Sends the signal for the session that bound id most recently, found by walking the bindings
  // from the back. If "a" was bound in session S1 and later in S2, the signal names S2. An id that
  // was never bound sends nothing and reports no error.
  void emit(const char* signal, const std::string& id) {
    std::string session;
    {
      std::lock_guard lock(mutex);
      for (auto it = bindings.rbegin(); it != bindings.rend() && session.empty(); ++it)
        if (it->id == id) session = it->session;
    }
    if (session.empty()) return;
    auto now = static_cast<guint64>(g_get_real_time());
    g_dbus_connection_emit_signal(
        host.connection(), nullptr, kObjectPath, kShortcutsInterface, signal,
        g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), now, empty_results()), nullptr);
    // Pushes the signal out before returning; it does not wait for the frontend or the application
    // to have handled it.
    g_dbus_connection_flush_sync(host.connection(), nullptr, nullptr);
  }
};

namespace {

std::unique_ptr<Process> start_frontend(const std::string& bus_address,
                                        const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "portals");
  std::filesystem::create_directories(dir / "data");
  return std::make_unique<Process>(kFrontend,
                                   std::vector<std::string>{"xdg-desktop-portal", "--verbose"},
                                   std::map<std::string, std::optional<std::string>>{
                                       {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                                       {"XDG_DESKTOP_PORTAL_DIR", (dir / "portals").string()},
                                       {"XDG_CURRENT_DESKTOP", kTestDesktop},
                                       {"XDG_DATA_HOME", (dir / "data").string()},
                                       {"XDG_CONFIG_HOME", (dir / "config").string()},
                                       {"XDG_RUNTIME_DIR", std::nullopt},
                                       {"DISPLAY", std::nullopt},
                                       {"WAYLAND_DISPLAY", std::nullopt},
                                       {"G_MESSAGES_DEBUG", std::nullopt},
                                   });
}

// Ready once the frontend owns its name.
std::expected<void, std::string> wait_for_frontend(BusHost& host, Process& frontend) {
  // The deadline is checked only between polls, so a slow last query can overrun the 20 s by up to
  // its own 5 s timeout. On failure the frontend's error output goes into the message.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!host.has_owner(kFrontendName)) {
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected("the frontend did not come up:\n" + read_file(frontend.err_path()));
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<TestPortal>, std::string> TestPortal::start(
    const std::string& bus_address, const std::filesystem::path& dir) {
  auto state = std::make_shared<State>();
  // The third entry is the property setter, which is null because the declared properties are
  // read-only.
  static const GDBusInterfaceVTable vtable = {&State::on_call, &State::on_get, nullptr, {}};
  if (auto hosted = state->host.start(bus_address, kIntrospection, kObjectPath, &vtable,
                                      state.get(), kBackendName);
      !hosted)
    return std::unexpected(hosted.error());
  // From here on, an early return destroys portal, which drops the frontend before the state and
  // its bus thread go.
  auto portal = std::unique_ptr<TestPortal>(new TestPortal(state));

  auto portals = dir / "portals";
  std::filesystem::create_directories(portals);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the frontend starts and reads it.
  std::ofstream(portals / "wendrovatest.portal")
      << "[portal]\nDBusName=" << kBackendName << "\nInterfaces=" << kShortcutsInterface << ";"
      << kRemoteInterface << ";\nUseIn=" << kTestDesktop << "\n";
  state->frontend = start_frontend(bus_address, dir);
  if (auto up = wait_for_frontend(state->host, *state->frontend); !up)
    return std::unexpected(up.error());
  return portal;
}

// Runs the frontend without exporting a backend or writing a .portal file. The host only serves to
// poll for the name; its connection closes on return, and the caller owns the running process.
std::expected<std::unique_ptr<Process>, std::string> start_bare_frontend(
    const std::string& bus_address, const std::filesystem::path& dir) {
  BusHost host;
  if (auto connected = host.connect(bus_address); !connected)
    return std::unexpected(connected.error());
  auto frontend = start_frontend(bus_address, dir);
  if (auto up = wait_for_frontend(host, *frontend); !up) return std::unexpected(up.error());
  return frontend;
}

TestPortal::TestPortal(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Drops the frontend while the backend still answers on the bus, so it does not lose its peer
// while ending.
TestPortal::~TestPortal() { state_->frontend.reset(); }

// Accumulates over all sessions: an id bound again appears twice, the later binding last.
std::vector<TestPortal::Binding> TestPortal::bindings() const {
  std::lock_guard lock(state_->mutex);
  return state_->bindings;
}

void TestPortal::activate(const std::string& id) { state_->emit("Activated", id); }
void TestPortal::deactivate(const std::string& id) { state_->emit("Deactivated", id); }

// Applies to calls handled from now on; bindings already recorded stay as they are.
void TestPortal::bind_at_create_session(bool plasma) {
  std::lock_guard lock(state_->mutex);
  state_->plasma = plasma;
}

// Replaces whatever was kept for id, as a user changing the key in the settings would. It shows
// only in sessions created in Plasma mode.
void TestPortal::set_kept_trigger(const std::string& id, const std::string& trigger) {
  std::lock_guard lock(state_->mutex);
  state_->kept_triggers[id] = trigger;
}

int TestPortal::settings_windows() const {
  std::lock_guard lock(state_->mutex);
  return state_->settings_windows;
}

// Takes effect at Start alone. A session started earlier goes on having its key events recorded.
void TestPortal::refuse_keys(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_keys = refuse;
}

int TestPortal::consents() const {
  std::lock_guard lock(state_->mutex);
  return state_->consents;
}

int TestPortal::starts() const {
  std::lock_guard lock(state_->mutex);
  return state_->starts;
}

// Empty until the first SelectDevices arrives, then the printed options of the latest one.
std::string TestPortal::last_device_options() const {
  std::lock_guard lock(state_->mutex);
  return state_->device_options;
}

std::vector<TestPortal::KeyEvent> TestPortal::keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->keys;
}

// Replaces the previous hook, and an empty function removes it. A call already under way still
// finishes with its old copy, so whatever that hook refers to must live until then.
void TestPortal::on_key(std::function<void(const KeyEvent&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->key_hook = std::move(hook);
}

// Rereads the frontend's error output from the beginning on each call, giving what has been
// written so far, or an empty string if the file cannot be opened.
std::string TestPortal::frontend_log() const {
  if (!state_->frontend) return {};
  std::ifstream in(state_->frontend->err_path());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- the keeping frontend

namespace {

// Unlike in the backend interface, the session and device methods return just a request handle,
// and the outcome follows in a Response signal. The position of options matters to on_call, which
// takes the last argument except for NotifyKeyboardKeysym.
constexpr const char* kFrontendIntrospection = R"xml(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kFrontendRemote = "org.freedesktop.portal.RemoteDesktop";

}  // namespace

// Records token traffic under the mutex. As host is declared last, it is destroyed first and joins
// its thread while the fields the handlers use still exist.
struct KeepingFrontend::State {
  mutable std::mutex mutex;
  int consents = 0;
  int starts = 0;
  std::string offered_token;  // from the last SelectDevices
  std::vector<std::string> received;
  std::vector<std::string> given;
  std::string device_options;
  BusHost host;

  // The request object's path for the caller's handle_token; the answer goes there.
  static std::string request_path(GDBusMethodInvocation* invocation, GVariant* options) {
    // The caller can work out this path before it calls and subscribe in time. Sender ":1.42" with
    // handle_token "t1" gives "/org/freedesktop/portal/desktop/request/1_42/t1". The token is
    // required, since an object path cannot end in a slash.
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    sender.erase(std::remove(sender.begin(), sender.end(), ':'), sender.end());
    std::replace(sender.begin(), sender.end(), '.', '_');
    return std::string(kObjectPath) + "/request/" + sender + "/" +
           lookup_string(options, "handle_token");
  }

  // Returns the request handle first and then sends the result as a signal to the caller alone;
  // both travel over one connection, so they arrive in that order. The response code is 0 in each
  // case, as this frontend does not refuse.
  void answer(GDBusMethodInvocation* invocation, GVariant* options, GVariant* results) {
    const std::string path = request_path(invocation, options);
    // Copied because returning the value gives up the invocation, and its sender string may go
    // with it.
    const std::string caller = g_dbus_method_invocation_get_sender(invocation);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    g_dbus_connection_emit_signal(host.connection(), caller.c_str(), path.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", 0u, results), nullptr);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<State*>(data);
    // CreateSession has one argument, SelectDevices two and Start three, so their options sit at
    // index 0, 1 and 2.
    const gsize count = g_variant_n_children(parameters);
    if (g_strcmp0(method, "NotifyKeyboardKeysym") == 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // The options are the last argument of every other method.
    VariantPtr options(g_variant_get_child_value(parameters, count - 1));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (g_strcmp0(method, "CreateSession") == 0) {
      const std::string session = std::string(kObjectPath) + "/session/test/" +
                                  lookup_string(options.get(), "session_handle_token");
      g_variant_builder_add(&results, "{sv}", "session_handle",
                            g_variant_new_string(session.c_str()));
    } else if (g_strcmp0(method, "SelectDevices") == 0) {
      std::lock_guard lock(self->mutex);
      self->device_options = variant_text(options.get());
      // Becomes empty when no token is offered, so a token from an earlier SelectDevices does not
      // linger.
      self->offered_token = lookup_string(options.get(), "restore_token");
    } else if (g_strcmp0(method, "Start") == 0) {
      std::lock_guard lock(self->mutex);
      ++self->starts;
      // Only the token given last restores the grant, and it must be compared before the new one
      // is appended. Example: the first Start asks for consent and gives "token-1"; offering
      // "token-1" gives "token-2" without consent; offering "token-1" once more raises consents to
      // 2.
      const bool kept = !self->given.empty() && self->offered_token == self->given.back();
      if (!kept) ++self->consents;
      self->received.push_back(self->offered_token);
      self->given.push_back("token-" + std::to_string(self->starts));
      g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
      g_variant_builder_add(&results, "{sv}", "restore_token",
                            g_variant_new_string(self->given.back().c_str()));
    }
    // The locks above are confined to their branches, so the mutex is free while the answer is
    // sent.
    self->answer(invocation, options.get(), g_variant_builder_end(&results));
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer) {
    if (g_strcmp0(property, "AvailableDeviceTypes") == 0) return g_variant_new_uint32(1);
    return g_variant_new_uint32(2);
  }
};

// On success the name is already owned, so an application can call at once. It fails while a real
// frontend holds the name, so the two cannot share a bus.
std::expected<std::unique_ptr<KeepingFrontend>, std::string> KeepingFrontend::start(
    const std::string& bus_address) {
  auto state = std::make_shared<State>();
  static const GDBusInterfaceVTable vtable = {&State::on_call, &State::on_get, nullptr, {}};
  if (auto hosted = state->host.start(bus_address, kFrontendIntrospection, kObjectPath, &vtable,
                                      state.get(), kFrontendName);
      !hosted)
    return std::unexpected(hosted.error());
  return std::unique_ptr<KeepingFrontend>(new KeepingFrontend(state));
}

KeepingFrontend::KeepingFrontend(std::shared_ptr<State> state) : state_(std::move(state)) {}
KeepingFrontend::~KeepingFrontend() = default;

int KeepingFrontend::consents() const {
  std::lock_guard lock(state_->mutex);
  return state_->consents;
}

int KeepingFrontend::starts() const {
  std::lock_guard lock(state_->mutex);
  return state_->starts;
}

// One entry per Start, empty where no token was offered. Entry i belongs to the same Start as
// entry i of tokens_given().
std::vector<std::string> KeepingFrontend::tokens_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<std::string> KeepingFrontend::tokens_given() const {
  std::lock_guard lock(state_->mutex);
  return state_->given;
}

std::string KeepingFrontend::last_device_options() const {
  std::lock_guard lock(state_->mutex);
  return state_->device_options;
}

}  // namespace wendrova::testing::desktop
