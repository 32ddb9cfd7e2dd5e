/*
 * Drives a compositor session with blocking D-Bus calls. open() connects to the bus, creates the
 * session, keeps the object path from the reply and sends Start. key() and tap_keysym() then go
 * through call() on that path, and the destructor sends Stop while the connection is still open.
 */
#include "linux/mutter_input.h"

#include <utility>

namespace wendrova::testing::desktop {
namespace {

constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr int kTimeoutMs = 10000;

// Takes over the error: the text is copied before the clear frees it, so the caller's pointer is
// dangling afterwards.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "?";
  g_clear_error(&error);
  return text;
}

}  // namespace

std::expected<std::unique_ptr<MutterInput>, std::string> MutterInput::open(
    const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return std::unexpected("no session bus: " + take_error(error));
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kService, "/org/gnome/Mutter/RemoteDesktop", kService, "CreateSession", nullptr,
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_object_unref(connection);
    return std::unexpected("no remote desktop session: " + take_error(error));
  }
  const gchar* path = nullptr;
  // The & makes path point into reply, so the constructor must copy it before the unref.
  g_variant_get(reply, "(&o)", &path);
  std::unique_ptr<MutterInput> input(new MutterInput(connection, path));
  g_variant_unref(reply);
  // input owns the connection by now, so a failed Start is cleaned up by the destructor.
  if (!input->call("Start", nullptr)) return std::unexpected("the session did not start");
  return input;
}

MutterInput::MutterInput(GDBusConnection* connection, std::string session)
    : connection_(connection), session_(std::move(session)) {}

MutterInput::~MutterInput() {
  (void)call("Stop", nullptr);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// Consumes a floating variant, so callers don't unref what g_variant_new gives them. An error
// reply or a timeout comes back as false, without its text.
bool MutterInput::call(const char* method, GVariant* parameters) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, kService, session_.c_str(), kSessionInterface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

bool MutterInput::key(std::uint32_t code, bool pressed) {
  return call("NotifyKeyboardKeycode", g_variant_new("(ub)", code, pressed ? TRUE : FALSE));
}

// The release is sent only after the press was answered without an error.
bool MutterInput::tap_keysym(std::uint32_t keysym) {
  return call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, TRUE)) &&
         call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, FALSE));
}

}  // namespace wendrova::testing::desktop
