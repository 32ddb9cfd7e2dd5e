#include "platform/linux/gtk_desktop.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/linux/linux.h"
#include "platform/posix/posix.h"

namespace wendrova::platform::linuxdesk {
namespace {

// What docks and window switchers match a window against: its WM_CLASS names the menu entry
// (the instance is the entry's id, the class its StartupWMClass).
constexpr const char* kEntryId = "one.lenticorva.parlendo.desktop";
constexpr const char* kWindowClass = "Wendrova";

XIOErrorHandler g_toolkit_io_handler = nullptr;

// The X server went away (the session ended, or the server died): the program cannot go on
// and says so in German before the toolkit's own handler ends it.
int on_x_server_gone(Display* display) {
  static const char kLine[] =
      "Wendrova wird beendet: Die Verbindung zum X-Server ist abgerissen (die grafische "
      "Sitzung ist zu Ende oder der X-Server läuft nicht mehr).\n";
  (void)!::write(STDERR_FILENO, kLine, std::strlen(kLine));
  if (g_toolkit_io_handler != nullptr) g_toolkit_io_handler(display);
  ::_exit(1);
}

}  // namespace

std::expected<DesktopServices, std::string> open_desktop() {
  // Our own X threads may run beside GTK's; Xlib must know before anyone touches it.
  XInitThreads();
  gdk_set_allowed_backends("x11");
  // GTK would take every category from the environment; the numbers the program writes for
  // servers and files must keep their point under a German LANG, so LC_NUMERIC stays "C".
  gtk_disable_setlocale();
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  g_set_prgname(kEntryId);
  g_set_application_name(kWindowClass);
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("Die Fenster (GTK) finden keinen X-Server (X11, DISPLAY)."));
  // After the start of GTK, which sets the class from the program's name.
  gdk_set_program_class(kWindowClass);
  XIOErrorHandler toolkit = XSetIOErrorHandler(on_x_server_gone);
  if (toolkit != on_x_server_gone) g_toolkit_io_handler = toolkit;
  const char* webdriver = std::getenv("WENDROVA_WEBDRIVER");
  const bool automation = webdriver != nullptr && std::string_view(webdriver) == "1";

  auto loop = std::make_shared<GtkLoop>();
  auto windows = make_web_windows(*loop, automation);
  DesktopServices services;
  services.tray = make_indicator_tray(*loop);
  services.dialogs = make_gtk_dialogs(*loop, *windows);
  services.single_instance = posix::make_single_instance(*loop);
  services.windows = windows;
  services.loop = loop;
  return services;
}

}  // namespace wendrova::platform::linuxdesk
