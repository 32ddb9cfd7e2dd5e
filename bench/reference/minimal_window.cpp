// The yardstick of the desktop benchmarks: the least a GTK program with one WebKit view of a
// static page does. It prints "mapped <ms>" once its window is on screen (milliseconds since
// the process started) and then idles until it is ended.
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Milliseconds since the process started, from its start time in /proc/self/stat.
double since_start_ms() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Field 22 (start time in clock ticks after boot) counts from after the command's ")".
  std::size_t at = stat.rfind(')');
  for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  const double ticks = at == std::string::npos ? 0.0 : std::stod(stat.substr(at + 1));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double now_ms = static_cast<double>(now.tv_sec) * 1000.0 + now.tv_nsec / 1e6;
  return now_ms - ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("mapped %.0f\n", since_start_ms());
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Referenz");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<html><body><h1>Referenz</h1><p>Eine ruhige Seite.</p></body></html>",
                            nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
