/*
 * Drives a KWin compositor as a small Wayland client. Opening connects to the socket, collects the
 * fake-input global from the registry and authenticates, with an error text when the connection,
 * the global or a round trip fails. Each key or click then sends its requests and waits for one
 * round trip, so true means that the compositor has processed them.
 */
#include "linux/kwin_input.h"

#include <wayland-client.h>

#include <cstring>

#include "fake-input-client-protocol.h"

namespace wendrova::testing::desktop {
namespace {

constexpr std::uint32_t kButtonLeft = 0x110;  // BTN_LEFT

}  // namespace

struct KWinInput::Connection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  org_kde_kwin_fake_input* input = nullptr;

  // Proxies go before the display they belong to. The null checks matter because an early return
  // from open leaves some of them unset.
  ~Connection() {
    if (input != nullptr) org_kde_kwin_fake_input_destroy(input);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) wl_display_disconnect(display);
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t name,
                        const char* interface, std::uint32_t version) {
    auto* self = static_cast<Connection*>(data);
    // Key requests exist only from version 4 of the interface on, so an older global is passed
    // over and input stays null.
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
      self->input = static_cast<org_kde_kwin_fake_input*>(
          wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}

  bool sync() { return wl_display_roundtrip(display) >= 0; }
};

std::expected<std::unique_ptr<KWinInput>, std::string> KWinInput::open(
    const std::string& runtime_dir, const std::string& socket) {
  auto connection = std::make_unique<Connection>();
  connection->display = wl_display_connect((runtime_dir + "/" + socket).c_str());
  if (connection->display == nullptr) return std::unexpected("no compositor at " + socket);
  // Static because libwayland keeps the pointer to the listener and does not copy it.
  static const wl_registry_listener listener = {&Connection::on_global,
                                                &Connection::on_global_remove};
  connection->registry = wl_display_get_registry(connection->display);
  wl_registry_add_listener(connection->registry, &listener, connection.get());
  // The globals are announced during this round trip, so input can be judged only after it.
  if (!connection->sync()) return std::unexpected("the compositor does not answer");
  if (connection->input == nullptr) return std::unexpected("the compositor has no fake input");
  org_kde_kwin_fake_input_authenticate(connection->input, "Wendrova-Test", "Tastatur des Tests");
  if (!connection->sync()) return std::unexpected("the compositor does not answer");
  return std::unique_ptr<KWinInput>(new KWinInput(std::move(connection)));
}

KWinInput::KWinInput(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

KWinInput::~KWinInput() = default;

bool KWinInput::key(std::uint32_t code, bool pressed) {
  org_kde_kwin_fake_input_keyboard_key(connection_->input, code, pressed ? 1 : 0);
  return connection_->sync();
}

bool KWinInput::click(double x, double y) {
  org_kde_kwin_fake_input_pointer_motion_absolute(connection_->input, wl_fixed_from_double(x),
                                                  wl_fixed_from_double(y));
  // Press and release go out together, after the motion that places the pointer.
  org_kde_kwin_fake_input_button(connection_->input, kButtonLeft, 1);
  org_kde_kwin_fake_input_button(connection_->input, kButtonLeft, 0);
  return connection_->sync();
}

}  // namespace wendrova::testing::desktop
