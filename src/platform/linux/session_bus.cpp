#include "platform/linux/session.h"

namespace wendrova::platform::linuxdesk {

Deadline::Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
  timer_ = std::thread([this, limit] {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
  });
}

Deadline::~Deadline() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  timer_.join();
  g_object_unref(cancellable_);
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

}  // namespace wendrova::platform::linuxdesk
