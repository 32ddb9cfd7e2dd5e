// See-through windows (the recording bar): a page that paints a pill on a transparent window.
// Where a compositor blends the window over the desktop, the transparent parts show what lies
// below. Where nothing composites, an RGBA window's transparent pixels would be drawn black, so
// the window is cut (X shape) to the boxes of the page's top elements, which a small script of
// the page reports on every change of its layout. The window follows the compositor coming and
// going while it runs.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

namespace wendrova::platform::linuxdesk {

// An element box of the page in CSS pixels (the window's logical pixels) with its corner radius.
struct PageBox {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
};

// Before the window is realized: the screen's RGBA visual when it has one, and no background of
// its own.
void prepare_see_through_window(GtkWidget* window);

// Before the view loads its page: a transparent background, the layout script, the message it
// posts and the window's cut, kept up to date from then on. The view must stay in the window.
void attach_see_through_view(GtkWidget* window, GtkWidget* view, WebKitUserContentManager* content);

// Before an opaque window's view loads its page: once loaded, the page draws its first frame in
// the window mapped out of the window manager's hands and cut to nothing, so that the window
// never shows blank before its page. Not under a Wayland compositor, which may ignore the cut.
void attach_drawn_show(GtkWidget* window, GtkWidget* view, WebKitUserContentManager* content);

// Shows a hidden see-through window once its page has drawn what it holds: until then it is
// mapped but cut to nothing. An opaque window still drawing its first frame shows once that is
// done. False (and nothing done) when the window can show at once as GTK shows it.
bool show_when_drawn(GtkWidget* window);

// An opaque window that is drawing its first frame: hiding it forgets a show asked for meanwhile
// (true), and it takes no focus until then.
bool hide_while_warming(GtkWidget* window);
bool warming(GtkWidget* window);

// Moves a window (logical pixels), shown or hidden. A shown see-through window that goes
// elsewhere leaves the screen and shows again at the new place once its page has drawn what it
// holds, so its old picture is never seen there.
void move_window(GtkWidget* window, int x, int y);

// The page's layout report ([[x, y, width, height, radius], ...]); none when it is malformed.
std::optional<std::vector<PageBox>> parse_page_boxes(const std::string& json);

// The area of the boxes, row by row inside their round corners, in whole pixels.
cairo_region_t* boxes_region(const std::vector<PageBox>& boxes);

}  // namespace wendrova::platform::linuxdesk
