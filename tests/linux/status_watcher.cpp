#include "linux/status_watcher.h"

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/linux/session.h"

namespace wendrova::testing::desktop {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";
// Applies to each call separately: listing the labels makes two calls and a click three, so a
// click on an item that hangs can take up to 30 seconds.
constexpr int kCallTimeoutMs = 10000;

// Takes ownership of the error and frees it. The pointer is passed by value, so the caller's copy
// dangles afterwards and must not be read again.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

struct MenuEntry {
  gint32 id;
  std::string label;
};

// The entries of a dbusmenu layout (ia{sv}av) in order, children after their parent.
void read_layout(GVariant* node, std::vector<MenuEntry>& out, bool top) {
  // The @ formats hand out new references to both containers, which is why they are released at
  // the end.
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  // The root only holds the menu together and gives no entry. A root with Open, a separator and
  // Quit yields "Open", "-", "Quit".
  if (!top) {
    // Both strings are borrowed from the properties, so the text has to be copied into the entry
    // before those are released.
    const char* type = nullptr;
    const char* label = nullptr;
    bool separator =
        g_variant_lookup(properties, "type", "&s", &type) && std::string(type) == "separator";
    // An entry that doesn't mention visibility counts as visible, because a failed lookup leaves
    // this value as it is.
    gboolean visible = TRUE;
    g_variant_lookup(properties, "visible", "b", &visible);
    if (visible) {
      if (separator) {
        out.push_back({id, "-"});
      } else if (g_variant_lookup(properties, "label", "&s", &label)) {
        out.push_back({id, label});
      } else {
        // A visible entry without a label is kept with empty text, so the list still shows that it
        // is there.
        out.push_back({id, ""});
      }
    }
  }
  // Children are visited even below a hidden entry, so a hidden submenu can still add its visible
  // children to the list.
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    read_layout(child, out, false);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

}  // namespace

// Shared by the watcher's thread, which runs the handlers, and the test's thread. The mutex guards
// the fields declared after it. The private context keeps the handlers off the default context, so
// the test needs no main loop.
struct StatusWatcher::State {
  GDBusConnection* bus = nullptr;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  // Zero means nothing is exported; GLib returns it when registering fails.
  guint registration = 0;

  std::mutex mutex;
  std::condition_variable changed;
  // Grows with each accepted registration and is never trimmed, so an item that registers twice
  // appears twice.
  std::vector<TrayItemAddress> items;
  int late_answers = 0;
  int refusals = 0;
  std::size_t calls = 0;  // registrations asked for, refused ones too
  // Counts refusals and accepted registrations whose reply has been handed over. It stays below
  // calls while a late answer is held.
  std::size_t answered = 0;
  std::chrono::milliseconds late_by{0};

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<State*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An item names either its object path (on the sender) or a bus name (at the usual path).
      TrayItemAddress item{sender, "/StatusNotifierItem"};
      // With sender ":1.42", the argument "/Tray" gives ":1.42" and "/Tray", while
      // "org.example.Item" gives that name and "/StatusNotifierItem".
      if (service[0] == '/') {
        item.path = service;
      } else {
        item.service = service;
      }
      std::chrono::milliseconds delay{0};
      {
        std::unique_lock lock(self->mutex);
        ++self->calls;
        // Refusals come before late answers and don't use them up. With two refusals and one late
        // answer set, the first two calls fail and the third is held back. A refused item is not
        // recorded.
        if (self->refusals > 0) {
          --self->refusals;
          ++self->answered;
          lock.unlock();
          g_dbus_method_invocation_return_dbus_error(
              invocation, "org.freedesktop.DBus.Error.Failed", "the host is not ready");
          self->changed.notify_all();
          return;
        }
        // Recorded before the reply goes out, so a waiting test can have the item while its
        // registration is still unanswered. After one late answer of 500 ms is set, the item is
        // there at once, but the answer count rises only half a second later.
        self->items.push_back(item);
        if (self->late_answers > 0) {
          --self->late_answers;
          delay = self->late_by;
        }
      }
      self->changed.notify_all();
      if (delay.count() > 0) {
        // Answered from this thread's context once the time has passed; a call still held when
        // the watcher ends goes unanswered.
        struct Held {
          State* self;
          GDBusMethodInvocation* call;
        };
        // A timer instead of a sleep keeps the thread free to serve property reads and further
        // registrations during the delay.
        GSource* later = g_timeout_source_new(static_cast<guint>(delay.count()));
        g_source_set_callback(
            later,
            [](gpointer data) -> gboolean {
              auto* held = static_cast<Held*>(data);
              // Returning a value consumes the invocation. Clearing the pointer first keeps the
              // cleanup function below from releasing it a second time.
              g_dbus_method_invocation_return_value(std::exchange(held->call, nullptr), nullptr);
              held->self->answer_given();
              return G_SOURCE_REMOVE;
            },
            new Held{self, invocation},
            [](gpointer data) {
              auto* held = static_cast<Held*>(data);
              if (held->call != nullptr) g_object_unref(held->call);
              delete held;
            });
        g_source_attach(later, self->context);
        // The context holds its own reference from here on and frees the source, with its Held,
        // after it fires or when the context goes away.
        g_source_unref(later);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->answer_given();
      return;
    }
    // Registering a host is accepted without being recorded or counted.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void answer_given() {
    {
      std::lock_guard lock(mutex);
      ++answered;
    }
    changed.notify_all();
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<State*>(data);
    std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is the list of registered items. Each is written as service and path joined,
    // such as ":1.42/StatusNotifierItem".
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& item : self->items)
      g_variant_builder_add(&builder, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&builder);
  }

  // Blocks the calling thread. The caller owns the reply and must release it; on null, the error
  // text has been filled in. A null reply type accepts any reply.
  GVariant* call(const TrayItemAddress& item, const char* interface, const char* method,
                 GVariant* parameters, const char* reply_type, std::string& error_text) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item.service.c_str(), item.path.c_str(), interface, method, parameters,
        reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) error_text = take_error(error);
    return reply;
  }

  // The order matters: the thread has to be finished before the object is unregistered and the bus
  // closed, since its handlers use this state. Releasing the context last destroys timers that
  // have not fired, and with them their held calls.
  ~State() {
    if (loop != nullptr) platform::linuxdesk::quit_loop(loop);
    if (thread.joinable()) thread.join();
    if (bus != nullptr) {
      if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

StatusWatcher::StatusWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the pointer needs the complete State type.
StatusWatcher::~StatusWatcher() = default;

std::expected<std::unique_ptr<StatusWatcher>, std::string> StatusWatcher::start(
    const std::string& address) {
  auto state = std::make_unique<State>();
  GError* error = nullptr;
  state->bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (state->bus == nullptr) return std::unexpected("no session bus: " + take_error(error));
  // Losing the bus must not end the test process.
  g_dbus_connection_set_exit_on_close(state->bus, FALSE);

  // Calls to the object arrive in the context it was registered in: the watcher's own thread.
  std::promise<std::string> registered;
  auto done = registered.get_future();
  State* raw = state.get();
  state->thread = std::thread([raw, &registered] {
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration, so this must come before the object is registered.
    g_main_context_push_thread_default(raw->context);
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
    static const GDBusInterfaceVTable vtable = {&State::on_call, &State::on_get, nullptr, {}};
    raw->registration = g_dbus_connection_register_object(
        raw->bus, kWatcherPath, info->interfaces[0], &vtable, raw, nullptr, &error);
    g_dbus_node_info_unref(info);
    registered.set_value(raw->registration == 0 ? take_error(error) : "");
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  // Waits until the object is exported. The name is claimed only afterwards, so a program that
  // sees the name appear can call the object straight away.
  if (auto failed = done.get(); !failed.empty())
    return std::unexpected("cannot export the watcher: " + failed);

  // Flag 4 asks the bus not to queue for the name. If another connection holds it, the answer is
  // something other than 1 and the start fails instead of waiting.
  GVariant* reply = g_dbus_connection_call_sync(
      state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kWatcherName, 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return std::unexpected("cannot own the watcher name: " + take_error(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != 1) return std::unexpected("the watcher name is taken");
  return std::unique_ptr<StatusWatcher>(new StatusWatcher(std::move(state)));
}

// Replaces what was set before instead of adding to it; a count of zero makes later answers prompt
// again.
void StatusWatcher::answer_late(int count, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->late_answers = count;
  state_->late_by = delay;
}

void StatusWatcher::refuse(int count) {
  std::lock_guard lock(state_->mutex);
  state_->refusals = count;
}

std::size_t StatusWatcher::registrations() {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t StatusWatcher::answers() {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

// Returns the earliest accepted item, at once if there already is one. A refusal also wakes the
// wait, but the condition stays false and the time limit keeps running.
std::optional<TrayItemAddress> StatusWatcher::wait_for_item(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, limit, [&] { return !state_->items.empty(); }))
    return std::nullopt;
  return state_->items.front();
}

std::expected<std::string, std::string> StatusWatcher::item_property(const TrayItemAddress& item,
                                                                     const std::string& name) {
  std::string error;
  GVariant* reply =
      state_->call(item, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)", error);
  if (reply == nullptr) return std::unexpected(error);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  // A value of another type gives empty text and not an error.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

namespace {

struct Menu {
  TrayItemAddress address;
  std::vector<MenuEntry> entries;
};

// The item's Menu property holds an object path, which is then called on the item's own service.
// The arguments ask for everything below the root: parent 0, unlimited depth, no filter on
// property names. The empty array needs its type spelled out, as GVariant cannot infer it.
std::expected<Menu, std::string> read_menu(StatusWatcher& watcher, StatusWatcher::State& state,
                                           const TrayItemAddress& item) {
  auto path = watcher.item_property(item, "Menu");
  if (!path) return std::unexpected(path.error());
  Menu menu{{item.service, *path}, {}};
  std::string error;
  GVariant* reply = state.call(menu.address, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new_parsed("(0, -1, @as [])"), "(u(ia{sv}av))", error);
  if (reply == nullptr) return std::unexpected(error);
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  read_layout(layout, menu.entries, true);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return menu;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> StatusWatcher::menu_labels(
    const TrayItemAddress& item) {
  auto menu = read_menu(*this, *state_, item);
  if (!menu) return std::unexpected(menu.error());
  std::vector<std::string> labels;
  for (const auto& e : menu->entries) labels.push_back(e.label);
  return labels;
}

// Reads the layout afresh, so the id belongs to the menu as it is now. The first entry with
// exactly this label is clicked. Success means the item answered the event, not that the action
// behind it has finished.
std::expected<void, std::string> StatusWatcher::click(const TrayItemAddress& item,
                                                      const std::string& label) {
  auto menu = read_menu(*this, *state_, item);
  if (!menu) return std::unexpected(menu.error());
  for (const auto& e : menu->entries) {
    if (e.label != label) continue;
    std::string error;
    GVariant* done = state_->call(
        menu->address, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr, error);
    if (done == nullptr) return std::unexpected(error);
    g_variant_unref(done);
    return {};
  }
  return std::unexpected("no menu entry " + label);
}

}  // namespace wendrova::testing::desktop
