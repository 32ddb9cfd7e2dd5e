// The cut of a see-through window: the page's layout report and the area made from it, and
// what the X server holds of a real window when it moves.
#include "platform/linux/bar_window.h"

// The test framework before the X headers, whose macros (None, Bool) it would not survive.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/servers.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::platform::linuxdesk::bar_window_test {
namespace {

struct Cut {
  cairo_region_t* region;
  explicit Cut(const std::vector<PageBox>& boxes) : region(boxes_region(boxes)) {}
  ~Cut() { cairo_region_destroy(region); }
  bool has(int x, int y) const { return cairo_region_contains_point(region, x, y); }
  cairo_rectangle_int_t extents() const {
    cairo_rectangle_int_t out;
    cairo_region_get_extents(region, &out);
    return out;
  }
};

TEST(SeeThroughCut, FollowsTheRoundEndsOfAPillRowByRow) {
  // The bar's pill: 46 px high, fully round ends.
  Cut pill({{295, 17, 170, 46, 23}});
  auto e = pill.extents();
  EXPECT_EQ(e.x, 295);
  EXPECT_EQ(e.y, 17);
  EXPECT_EQ(e.width, 170);
  EXPECT_EQ(e.height, 46);
  struct Point {
    int x, y;
    bool inside;
  };
  for (const Point& p : std::vector<Point>{
           {295, 17 + 23, true},      // the left end's middle
           {464, 17 + 23, true},      // the right end's middle
           {465, 17 + 23, false},     // just right of it
           {295, 17, false},          // the box's corners are cut away
           {464, 17 + 45, false},     //
           {295 + 17, 17, false},     // the top row starts where the curve does
           {295 + 18, 17, true},      //
           {295 + 85, 17, true},      // the top edge's middle
           {295 + 1, 17 + 15, true},  // the curve near the middle of an end
           {295 + 2, 17 + 5, false},  // and near its top
       }) {
    EXPECT_EQ(pill.has(p.x, p.y), p.inside) << p.x << "," << p.y;
  }
}

TEST(SeeThroughCut, RadiusIsCappedAtHalfTheShorterSideAndBoxesAddUp) {
  Cut capped({{0, 0, 170, 46, 999}});
  Cut round({{0, 0, 170, 46, 23}});
  EXPECT_TRUE(cairo_region_equal(capped.region, round.region));

  Cut square({{10.4, 5.6, 100, 30, 0}});
  auto e = square.extents();
  EXPECT_EQ(e.x, 10);
  EXPECT_EQ(e.y, 6);
  EXPECT_EQ(e.width, 100);
  EXPECT_EQ(e.height, 30);
  EXPECT_EQ(cairo_region_num_rectangles(square.region), 1);

  Cut two({{0, 0, 10, 10, 0}, {20, 0, 10, 10, 0}});
  EXPECT_TRUE(two.has(5, 5));
  EXPECT_FALSE(two.has(15, 5));
  EXPECT_TRUE(two.has(25, 5));

  Cut nothing({});
  EXPECT_TRUE(cairo_region_is_empty(nothing.region));
}

TEST(SeeThroughCut, ReadsThePagesReportAndRefusesAMalformedOne) {
  struct Case {
    std::string json;
    std::optional<std::size_t> boxes;  // none: refused
  };
  for (const Case& c : std::vector<Case>{
           {"[]", 0},
           {"[[295,17,170,46,23]]", 1},
           {"[[1.5,2.5,3.5,4.5,0],[0,0,10,10,5]]", 2},
           {"[[0,0,0,10,5]]", 0},  // a box without width draws nothing
           {"[[0,0,10,10]]", std::nullopt},
           {"[[0,0,10,10,5,1]]", std::nullopt},
           {"[[\"0\",0,10,10,5]]", std::nullopt},
           {"[[0,0,10,10,null]]", std::nullopt},
           {"{\"x\":0}", std::nullopt},
           {"[1,2,3,4,5]", std::nullopt},
           {"not json", std::nullopt},
       }) {
    auto parsed = parse_page_boxes(c.json);
    ASSERT_EQ(parsed.has_value(), c.boxes.has_value()) << c.json;
    if (parsed) {
      EXPECT_EQ(parsed->size(), *c.boxes) << c.json;
    }
  }
  auto negative = parse_page_boxes("[[0,0,10,10,-3]]");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->at(0).radius, 0);
}

// Where the X server has a window and the extents of its cut, asked on a connection of its own.
struct ServerView {
  int x = 0, y = 0;
  bool cut = false;
  int cut_x = 0, cut_y = 0;
  unsigned cut_width = 0, cut_height = 0;
};

std::optional<ServerView> server_view(Display* display, Window id) {
  Window root = 0, child = 0;
  ServerView view;
  if (!XTranslateCoordinates(display, id, DefaultRootWindow(display), 0, 0, &view.x, &view.y,
                             &child))
    return std::nullopt;
  (void)root;
  Bool cut = False, clipped = False;
  int cx = 0, cy = 0;
  unsigned cw = 0, ch = 0;
  if (!XShapeQueryExtents(display, id, &cut, &view.cut_x, &view.cut_y, &view.cut_width,
                          &view.cut_height, &clipped, &cx, &cy, &cw, &ch))
    return std::nullopt;
  view.cut = cut == True;
  return view;
}

// One X server and toolkit display for every window test of the process: WebKit keeps the first
// display it meets, and a view made on a second one in the same process crashes. The display
// is closed after the last test, before its server ends.
struct SharedDisplay : ::testing::Environment {
  void TearDown() override {
    if (gdk != nullptr) gdk_display_close(gdk);
    gdk = nullptr;
    env.reset();
    x.reset();
  }
  std::unique_ptr<testing::desktop::XServer> x;
  std::unique_ptr<testing::ScopedEnv> env;
  GdkDisplay* gdk = nullptr;
};
SharedDisplay* const g_display =
    static_cast<SharedDisplay*>(::testing::AddGlobalTestEnvironment(new SharedDisplay));

// A see-through window with a page of one box at 20,10 of 120x30, on the tests' X server.
class SeeThroughWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_display->x == nullptr) {
      g_display->x = testing::desktop::start_xvfb("800x600x24");
      if (!g_display->x) GTEST_SKIP() << "no X server: " << testing::desktop::last_server_error();
      g_display->env = std::make_unique<testing::ScopedEnv>("DISPLAY", g_display->x->display);
      // The toolkit's display is this server's until the last test is done.
      ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
      g_display->gdk = gdk_display_get_default();
      ASSERT_NE(g_display->gdk, nullptr);
    }
    x_ = g_display->x.get();
    gdk_ = g_display->gdk;
    ASSERT_NE(gdk_, nullptr);
    ASSERT_EQ(std::string(gdk_display_get_name(gdk_)), x_->display);
    own_ = XOpenDisplay(x_->display.c_str());
    ASSERT_NE(own_, nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    prepare_see_through_window(window_);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    view_ =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    gtk_widget_set_size_request(view_, 200, 50);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    attach_see_through_view(window_, view_, content);
    g_object_unref(content);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view_), page().c_str(), "about:blank");
    gtk_window_move(GTK_WINDOW(window_), 10, 10);
    gtk_widget_realize(window_);
    id_ = GDK_WINDOW_XID(gtk_widget_get_window(window_));
  }

  // The page: its one box, and what the box's style gets besides its place.
  virtual std::string page() const { return box_page("background:#223344"); }
  static std::string box_page(const std::string& style, const std::string& script = "") {
    return "<!doctype html><html><body style=\"margin:0\">"
           "<div id=\"box\" style=\"position:absolute;left:20px;top:10px;width:120px;"
           "height:30px;" +
           style + "\"></div><script>" + script + "</script></body></html>";
  }

  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (own_ != nullptr) XCloseDisplay(own_);
  }

  // Runs the toolkit until the server shows the window as `done` says.
  bool run_until(const std::function<bool(const ServerView&)>& done) {
    return testing::wait_until([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      gdk_display_sync(gdk_);
      auto view = server_view(own_, id_);
      return view && done(*view);
    });
  }

  // The colour on the screen in the middle of the page's box, wherever the window is now.
  std::optional<std::uint32_t> box_colour() {
    auto view = server_view(own_, id_);
    if (!view) return std::nullopt;
    XImage* image = XGetImage(own_, DefaultRootWindow(own_), view->x + 80, view->y + 25, 1, 1,
                              AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const std::uint32_t rgb = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return rgb;
  }

  static constexpr std::uint32_t kOld = 0x223344, kNew = 0xaa5522;
  testing::desktop::XServer* x_ = nullptr;
  GdkDisplay* gdk_ = nullptr;
  Display* own_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  Window id_ = 0;
};

// A shown window sent elsewhere brings neither its old cut nor its old picture to the new place:
// whenever the server has it there, it is cut to no more than the one corner pixel, or its box
// shows what the page holds now (or what lay beneath), never the colour the page had before.
TEST_F(SeeThroughWindow, AShownWindowMovedElsewhereNeverShowsItsOldPictureThere) {
  gtk_widget_show(view_);
  ASSERT_TRUE(show_when_drawn(window_));
  ServerView last;
  std::optional<std::uint32_t> drawn;
  ASSERT_TRUE(run_until([&](const ServerView& v) {
    last = v;
    drawn = box_colour();
    return v.x == 10 && v.y == 10 && v.cut && v.cut_x == 20 && v.cut_y == 10 &&
           v.cut_width == 120 && v.cut_height == 30 && drawn == kOld;
  })) << "the window was never shown at 10,10 cut to its page's box and drawn: at " << last.x
      << "," << last.y << " cut " << last.cut << " " << last.cut_width << "x" << last.cut_height
      << " at " << last.cut_x << "," << last.cut_y << ", colour " << std::hex << drawn.value_or(0);

  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_),
                                      "document.body.firstElementChild.style.background = '#"
                                      "aa5522';",
                                      -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  move_window(window_, 400, 300);
  gdk_display_sync(gdk_);
  auto moved = server_view(own_, id_);
  ASSERT_TRUE(moved);
  if (moved->x == 400 && moved->y == 300) {
    EXPECT_LE(moved->cut_width * moved->cut_height, 1u)
        << "the window came to its new place cut to " << moved->cut_width << "x"
        << moved->cut_height << " at " << moved->cut_x << "," << moved->cut_y;
  }
  // One step of the toolkit at a time, each looked at on the server.
  bool old_seen = false;
  std::optional<std::uint32_t> colour;
  testing::wait_until([&] {
    g_main_context_iteration(nullptr, FALSE);
    gdk_display_sync(gdk_);
    auto view = server_view(own_, id_);
    if (!view || view->x != 400 || view->y != 300 || view->cut_width * view->cut_height <= 1)
      return false;
    colour = box_colour();
    if (colour == kOld) old_seen = true;
    return colour == kNew;
  });
  EXPECT_FALSE(old_seen) << "the old picture showed at the new place";
  EXPECT_EQ(colour, kNew) << "the page's new state was never drawn at the new place";
}

// A page whose picture comes later than its layout, as a busy web process hands its frames late:
// its box is laid out (and reported) at once but painted only after a while. The window opens
// its cut only over a picture that holds the box; before that, where nothing composites, the
// box's clear pixels would show black.
class LatePicture : public SeeThroughWindow {
 protected:
  std::string page() const override {
    return box_page("", "setTimeout(() => { box.style.background = '#aa5522'; }, 1500);");
  }
};

TEST_F(LatePicture, AWindowShowsOnlyOnceItsPictureHoldsItsPage) {
  constexpr std::uint32_t kDesktop = 0x3a6ea5;
  XSetWindowBackground(own_, DefaultRootWindow(own_), kDesktop);
  XClearWindow(own_, DefaultRootWindow(own_));
  XSync(own_, False);
  gtk_widget_show(view_);
  ASSERT_TRUE(show_when_drawn(window_));
  // Whenever the window is open beyond its corner pixel, the box shows the page's colour, or
  // the desktop for as long as the toolkit takes to paint what the server uncovered.
  std::optional<std::uint32_t> wrong;
  std::optional<std::uint32_t> colour;
  EXPECT_TRUE(testing::wait_until([&] {
    g_main_context_iteration(nullptr, FALSE);
    gdk_display_sync(gdk_);
    auto view = server_view(own_, id_);
    if (!view || !view->cut || view->cut_width * view->cut_height <= 1) return false;
    colour = box_colour();
    if (colour != kNew && colour != kDesktop && !wrong) wrong = colour;
    return colour == kNew;
  })) << "the box was never shown in its colour: " << std::hex << colour.value_or(0);
  EXPECT_FALSE(wrong) << "the window showed its box as " << std::hex << wrong.value_or(0)
                      << " before its picture held it";
}

}  // namespace
}  // namespace wendrova::platform::linuxdesk::bar_window_test
