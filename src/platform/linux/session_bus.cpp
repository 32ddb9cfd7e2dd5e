/*
 * Bounds calls on the session bus in time, and on that basis connects to it and shows a notice. A
 * Deadline's timer thread cancels the GCancellable that connect_session_bus and notify_user hand
 * to GLib, so one limit covers connecting and calling together. The Deadline has to outlive the
 * calls that use its cancellable. quit_loop stands apart from this and works only on a main loop.
 */
#include "platform/linux/session.h"

namespace wendrova::platform::linuxdesk {

Deadline::Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
  timer_ = std::thread([this, limit] {
    std::unique_lock lock(mutex_);
    // wait_for returns done_, so false means the limit passed while the Deadline was still in use;
    // a spurious wake just waits on.
    if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
  });
}

Deadline::~Deadline() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex: otherwise the timer could test done_, miss the notify and sleep out the
    // whole limit, with join() waiting for it.
    done_ = true;
  }
  cv_.notify_all();
  // Joined before the unref, because the timer may still be cancelling.
  timer_.join();
  g_object_unref(cancellable_);
}

void quit_loop(GMainLoop* loop) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);  // ahead of redraws and idle work
  // The source holds a reference to loop until it is destroyed, so the caller may drop its own
  // before the quit has run.
  g_source_set_callback(
      source,
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  g_source_attach(source, g_main_loop_get_context(loop));
  g_source_unref(source);
}

std::expected<GPtr<GDBusConnection>, std::string> connect_session_bus(const Deadline& deadline) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return std::unexpected(std::string("Keine Sitzungsverbindung (D-Bus) gefunden."));
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, deadline.cancellable(), &error);
  g_free(address);
  if (connection == nullptr) {
    // Asked first, since after a cancel GLib's own message would only speak of the cancellation.
    std::string text = deadline.expired()
                           ? std::string("Die Sitzungsverbindung (D-Bus) antwortet nicht.")
                           : "Die Sitzungsverbindung (D-Bus) ließ sich nicht öffnen: " +
                                 std::string(error != nullptr ? error->message : "?");
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return GPtr<GDBusConnection>(connection);
}

bool notify_user(const std::string& summary, const std::string& body) {
  Deadline deadline(kBusTimeout);
  auto bus = connect_session_bus(deadline);
  if (!bus) return false;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Critical: it stays until the user closes it, as a start that failed should.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string("one.lenticorva.parlendo.desktop"));
  GError* error = nullptr;
  // The deadline has been running since before the connect: if that took 1500 ms, 500 ms are left
  // here, whatever the call's own time-out of 2000 ms says.
  GVariant* reply = g_dbus_connection_call_sync(
      bus->get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Wendrova", 0u, "one.lenticorva.parlendo.desktop",
                    summary.c_str(), body.c_str(), &actions, &hints, 0),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kBusTimeout.count()),
      deadline.cancellable(), &error);
  g_clear_error(&error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace wendrova::platform::linuxdesk
