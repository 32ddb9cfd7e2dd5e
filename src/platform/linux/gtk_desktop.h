// The desktop services on GTK: the windows as WebKit web views, the tray as a StatusNotifierItem
// and the file dialog. Each keeps what other threads ask about (visible, bounds, the menu) in a
// model of its own and hands the GTK work to the UI thread, so a worker never waits for it.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/linux/gtk_loop.h"
#include "platform/platform.h"

namespace wendrova::platform::linuxdesk {

class WebWindows : public Windows {
 public:
  // The GTK window of a label, on the UI thread; none when there is no such window.
  virtual GtkWindow* gtk_window(const std::string& label) = 0;
};

// On the UI thread, after GTK is open. automation: a WebDriver session may drive the views.
std::shared_ptr<WebWindows> make_web_windows(GtkLoop& loop, bool automation);
std::shared_ptr<Tray> make_indicator_tray(GtkLoop& loop);
std::shared_ptr<Dialogs> make_gtk_dialogs(GtkLoop& loop, WebWindows& windows);

}  // namespace wendrova::platform::linuxdesk
