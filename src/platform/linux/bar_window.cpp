#include "platform/linux/bar_window.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

namespace wendrova::platform::linuxdesk {
namespace {

constexpr const char* kShapeHandler = "wendrovaShape";
constexpr const char* kShapeKey = "wendrova-see-through";

// Reports the boxes of the body's elements whenever the layout may have changed: at most once
// per frame, and only when they differ from the last report. A hidden page draws no frames, so
// there a report waits only for the current task to end; the window shows with its new cut.
constexpr const char* kShapeScript = R"js("use strict";
(function () {
  const native = window.webkit.messageHandlers.wendrovaShape;
  let last = null;
  let queued = false;
  function boxes() {
    const out = [];
    for (const element of document.body.children) {
      const r = element.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) continue;
      const radius = parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0;
      out.push([r.left, r.top, r.width, r.height, radius]);
    }
    return JSON.stringify(out);
  }
  function report() {
    queued = false;
    const now = boxes();
    if (now === last) return;
    last = now;
    native.postMessage(now).catch(() => {});
  }
  function schedule() {
    if (queued) return;
    queued = true;
    if (document.hidden) setTimeout(report, 0);
    else requestAnimationFrame(report);
  }
  function start() {
    const resized = new ResizeObserver(schedule);
    const observe = () => {
      resized.disconnect();
      resized.observe(document.body);
      for (const element of document.body.children) resized.observe(element);
    };
    new MutationObserver(() => {
      observe();
      schedule();
    }).observe(document.body,
               { subtree: true, childList: true, attributes: true, characterData: true });
    observe();
    window.addEventListener("resize", schedule);
    document.addEventListener("visibilitychange", schedule);
    schedule();
  }
  Object.defineProperty(window, "__wendrovaBoxes", { value: boxes });
  if (document.body) start();
  else document.addEventListener("DOMContentLoaded", start);
})();
)js";

// Answers once the page has drawn what it holds now: once the events it was sent are handled
// (a subscription not yet answered holds them), the first frame carries the changes, the
// second begins after it is made. A hidden page draws no frames; it answers when shown. A
// see-through page sends its layout along. The web view may hand a frame to the window later
// than the page's next frame begins, so right after the answer the page repaints a clear pixel
// it keeps at its top left corner: the frame that carries it comes to the window after the
// answer and after every frame before it.
constexpr const char* kDrawnScript = R"js("use strict";
(function () {
  const native = window.webkit.messageHandlers.wendrovaShape;
  let tick = null;
  Object.defineProperty(window, "__wendrovaDrawn", {
    value: function (serial) {
      const settled = window.__wendrovaSettled ? window.__wendrovaSettled() : Promise.resolve();
      settled.then(() => requestAnimationFrame(() => requestAnimationFrame(() => {
        const boxes = window.__wendrovaBoxes ? window.__wendrovaBoxes() : "null";
        native.postMessage("drawn " + serial + " " + boxes).catch(() => {});
        if (!tick) {
          tick = document.createElement("div");
          tick.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;" +
              "pointer-events:none;background-color:rgba(0, 0, 0, 0)";
          document.documentElement.appendChild(tick);
        }
        tick.style.backgroundColor = tick.style.backgroundColor === "rgba(0, 0, 0, 0)"
            ? "rgba(255, 255, 255, 0)" : "rgba(0, 0, 0, 0)";
      })));
    },
  });
})();
)js";

// After the page's answer, a frame that does not come is waited for no longer than this; a
// see-through window then asks its page for another one.
constexpr guint kFrameAfterAnswerMs = 2000;

// A page that never answers is shown after this all the same: an opaque window as it is, a
// see-through one once its picture covers its page, since a black pill or an empty one tells
// the user nothing. A web view's first frame took more than thirty seconds on a machine whose
// eight cores were all busy. A window the user asked for waits less: a blank window is better
// than none for long.
constexpr guint kDrawnWaitMs = 30000;
constexpr guint kAskedWindowWaitMs = 10000;

// What a see-through window knows of its page, kept on the window itself.
struct SeeThrough {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  // An opaque window only waits for its page to draw; it is never cut to its page's boxes.
  bool see_through = true;
  std::vector<PageBox> boxes;  // none reported yet: nothing to show
  // Shown but cut to nothing until the page has drawn what it was sent: a mapped view paints
  // its first frame a moment later, and before that the window shows black, nothing or what it
  // drew before it was hidden.
  bool held = false;
  // Mapped once, cut to nothing, right after its page has loaded: a view's first frame takes
  // long (its drawing machinery starts then), and the first bar of a run would wait for it.
  // An opaque window warms out of the window manager's hands (override-redirect), so no frame
  // of it shows; it shows for the user once it has drawn, if it was asked for meanwhile.
  bool warming = false;
  bool warmed = false;
  bool show_after_warming = false;
  unsigned serial = 0;  // of the last show; the page's answer names it
  guint fallback = 0;
  gint64 give_up_at = 0;  // monotonic time at which a held or growing window shows all the same
  gulong after_paint = 0;
  // Since the page's answer: waiting for the view to draw a frame it was handed, and one seen.
  bool answered = false;
  bool frame_drawn = false;
  // A shown pill that grew: the window keeps the part of its cut that the new pill covers too
  // until the page has drawn it, since the part beyond would show the old frame's clear pixels,
  // which are black where nothing composites.
  bool growing = false;
  // The cut the server has now; none while the window is not cut.
  cairo_region_t* cut = nullptr;
};

// GDK hands a window's new cut to the X server only when it next paints the window, while a
// move of a shown window goes out at once: under load the window would show its old picture and
// old cut at the new place for as long as the next frame takes. So the cut goes to the server
// at once too, before anything asked after it; GDK sends the same cut again when it paints.
void send_cut_now(GtkWidget* window, const cairo_region_t* region) {
  GdkWindow* own = gtk_widget_get_window(window);
  if (own == nullptr || !GDK_IS_X11_WINDOW(own) ||
      !gdk_display_supports_shapes(gdk_window_get_display(own)))
    return;
  Display* display = GDK_WINDOW_XDISPLAY(own);
  const Window id = GDK_WINDOW_XID(own);
  if (region == nullptr) {
    XShapeCombineMask(display, id, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  const int scale = gdk_window_get_scale_factor(own);
  const int count = cairo_region_num_rectangles(region);
  std::vector<XRectangle> boxes(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    boxes[static_cast<std::size_t>(i)] = {static_cast<short>(r.x * scale),
                                          static_cast<short>(r.y * scale),
                                          static_cast<unsigned short>(r.width * scale),
                                          static_cast<unsigned short>(r.height * scale)};
  }
  XShapeCombineRectangles(display, id, ShapeBounding, 0, 0, boxes.data(), count, ShapeSet,
                          YXBanded);
}

void set_cut(SeeThrough& s, cairo_region_t* region) {
  gtk_widget_shape_combine_region(s.window, region);
  send_cut_now(s.window, region);
  if (s.cut != nullptr) cairo_region_destroy(s.cut);
  s.cut = region != nullptr ? cairo_region_copy(region) : nullptr;
}

// One clear pixel at the top left corner is all that is left of the window: a window cut to
// nothing at all gets no first frame from its web view.
void cut_to_nothing(SeeThrough& s) {
  const cairo_rectangle_int_t corner{0, 0, 1, 1};
  cairo_region_t* nothing = cairo_region_create_rectangle(&corner);
  set_cut(s, nothing);
  cairo_region_destroy(nothing);
}

bool uncut(const SeeThrough& s) {
  return !s.see_through || gdk_screen_is_composited(gtk_widget_get_screen(s.window));
}

// Uncut where a compositor blends the window; cut to the page's boxes where nothing does.
void apply_shape(SeeThrough& s) {
  if (s.held) return cut_to_nothing(s);
  if (uncut(s)) return set_cut(s, nullptr);
  cairo_region_t* region = boxes_region(s.boxes);
  set_cut(s, region);
  cairo_region_destroy(region);
}

SeeThrough* see_through_of(gpointer window) {
  return static_cast<SeeThrough*>(g_object_get_data(G_OBJECT(window), kShapeKey));
}

void ask_drawn(SeeThrough& s) {
  const std::string script =
      "window.__wendrovaDrawn && window.__wendrovaDrawn(" + std::to_string(s.serial) + ");";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(s.view), script.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Stops waiting for the page's answer and for the paints after it.
void stop_waiting(SeeThrough& s) {
  if (s.fallback != 0) g_source_remove(s.fallback);
  s.fallback = 0;
  s.answered = false;
  s.frame_drawn = false;
  s.growing = false;
  if (s.after_paint != 0) {
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(s.window))
      g_signal_handler_disconnect(clock, s.after_paint);
  }
  s.after_paint = 0;
}

void release(SeeThrough& s);

// Releases the window after `ms` if nothing did before; a see-through one then waits on for a
// picture that covers its page.
void release_at_the_latest(SeeThrough& s, guint ms);

// The longest the window waits for its page from now on, whatever it waits for on the way.
void wait_at_most(SeeThrough& s, guint ms) {
  s.give_up_at = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
  release_at_the_latest(s, ms);
}

// Whether the picture the view holds now covers its page's boxes. The page's elements are
// opaque, so a clear pixel inside one of them means the view still holds a frame from before
// they were drawn there, or none at all, as when its window was just mapped again: where
// nothing composites, the window's cut would show that as black, and as nothing where
// something does. The view paints into a picture of its own, as it paints into the window.
bool picture_covers(GtkWidget* view, const std::vector<PageBox>& boxes) {
  GtkAllocation area;
  gtk_widget_get_allocation(view, &area);
  if (boxes.empty() || area.width <= 1 || area.height <= 1) return true;
  const int scale = gtk_widget_get_scale_factor(view);
  const int width = area.width * scale, height = area.height * scale;
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_set_device_scale(picture, scale, scale);
  cairo_t* cr = cairo_create(picture);
  gtk_widget_draw(view, cr);
  cairo_destroy(cr);
  cairo_surface_flush(picture);
  const unsigned char* data = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  auto opaque = [&](double x, double y) {
    const int px = std::clamp(static_cast<int>(x * scale), 0, width - 1);
    const int py = std::clamp(static_cast<int>(y * scale), 0, height - 1);
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, data + static_cast<std::ptrdiff_t>(py) * stride + px * 4, sizeof pixel);
    return (pixel >> 24) >= 0xf0;
  };
  bool covered = data != nullptr;
  for (const PageBox& b : boxes) {
    if (!covered) break;
    // The middle of each edge a little inside it (past a border and clear of round corners),
    // and the centre.
    const double in = std::min({3.0, b.width / 2, b.height / 2});
    const double cx = b.x + b.width / 2, cy = b.y + b.height / 2;
    for (auto [x, y] : {std::pair{b.x + in, cy}, std::pair{b.x + b.width - in, cy},
                        std::pair{cx, b.y + in}, std::pair{cx, b.y + b.height - in},
                        std::pair{cx, cy}}) {
      covered = covered && opaque(x, y);
    }
  }
  cairo_surface_destroy(picture);
  return covered;
}

void wait_for_frame(SeeThrough& s);

// The frames painted since the page's answer do not show what it drew yet: the page is asked
// once more, which makes it draw another frame, and that is waited for.
void ask_for_another_frame(SeeThrough& s) {
  s.frame_drawn = false;
  ask_drawn(s);
  wait_for_frame(s);
}

// After the page's answer: a frame that does not come is waited for a while. An opaque window
// then shows as it is; a see-through one asks for another frame, and once its time is up it
// shows as soon as its picture covers its page, painted or not since the answer.
void wait_for_frame(SeeThrough& s) {
  const gint64 left_ms = (s.give_up_at - g_get_monotonic_time()) / 1000;
  if (left_ms <= 0 && !s.see_through) return release(s);
  if (s.fallback != 0) g_source_remove(s.fallback);
  s.fallback = g_timeout_add(
      static_cast<guint>(left_ms > 0 ? std::min<gint64>(kFrameAfterAnswerMs, left_ms)
                                     : kFrameAfterAnswerMs),
      +[](gpointer window) -> gboolean {
        if (SeeThrough* s = see_through_of(window)) {
          s->fallback = 0;
          const bool late = g_get_monotonic_time() >= s->give_up_at;
          if (!s->see_through || (late && picture_covers(s->view, s->boxes)))
            release(*s);
          else
            ask_for_another_frame(*s);
        }
        return G_SOURCE_REMOVE;
      },
      s.window);
}

void release_after_frame(SeeThrough& s);

void release_at_the_latest(SeeThrough& s, guint ms) {
  if (s.fallback != 0) g_source_remove(s.fallback);
  s.fallback = g_timeout_add(
      ms,
      +[](gpointer window) -> gboolean {
        if (SeeThrough* s = see_through_of(window)) {
          s->fallback = 0;
          // A see-through window waits on for a picture that covers its page.
          if (s->see_through)
            release_after_frame(*s);
          else
            release(*s);
        }
        return G_SOURCE_REMOVE;
      },
      s.window);
}

void release(SeeThrough& s) {
  stop_waiting(s);
  s.held = false;
  if (s.warming) {
    s.warming = false;
    gtk_widget_hide(s.window);
    if (!s.see_through) gdk_window_set_override_redirect(gtk_widget_get_window(s.window), FALSE);
  }
  apply_shape(s);
  if (s.show_after_warming) {
    s.show_after_warming = false;
    // Its view gives its last frame at once when it maps again.
    if (gtk_window_get_accept_focus(GTK_WINDOW(s.window)))
      gtk_window_present(GTK_WINDOW(s.window));
    else
      gtk_widget_show(s.window);
  }
}

// The page has drawn what it holds: the window is uncut once GTK has painted a frame the view
// was handed after the answer (the view asks GTK to draw when one comes; nothing else draws a
// window held out of sight). The view may still paint an older frame then, one that was on its
// way, or none when its window was mapped again: a see-through window shows only once the
// painted picture covers its page's boxes.
void release_after_frame(SeeThrough& s) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(s.window);
  if (clock == nullptr) return release(s);
  if (s.answered) return;
  s.answered = true;
  s.frame_drawn = false;
  auto painted = +[](GdkFrameClock*, gpointer window) {
    SeeThrough* s = see_through_of(window);
    if (s == nullptr || !s->frame_drawn) return;
    if (!s->see_through || picture_covers(s->view, s->boxes)) return release(*s);
    ask_for_another_frame(*s);
  };
  if (s.after_paint == 0)
    s.after_paint = g_signal_connect(clock, "after-paint", G_CALLBACK(painted), s.window);
  wait_for_frame(s);
}

gboolean on_view_drawn(GtkWidget*, cairo_t*, gpointer window) {
  SeeThrough* s = see_through_of(window);
  if (s != nullptr && s->answered) s->frame_drawn = true;
  return FALSE;
}

bool same_boxes(const std::vector<PageBox>& a, const std::vector<PageBox>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PageBox& p, const PageBox& q) {
    return p.x == q.x && p.y == q.y && p.width == q.width && p.height == q.height &&
           p.radius == q.radius;
  });
}

// The page's layout changed while the window was not held. A pill that only shrank is cut to at
// once: the frame on the screen holds the pill there, whichever of the two it is. One that grew
// keeps the part of its cut inside the new pill until the page has drawn it.
void follow_layout(SeeThrough& s) {
  if (uncut(s) || s.cut == nullptr || !gtk_widget_get_visible(s.window)) {
    stop_waiting(s);
    return apply_shape(s);
  }
  cairo_region_t* region = boxes_region(s.boxes);
  cairo_region_t* beyond = cairo_region_copy(region);
  cairo_region_subtract(beyond, s.cut);
  const bool grows = !cairo_region_is_empty(beyond);
  cairo_region_destroy(beyond);
  stop_waiting(s);
  if (grows) {
    cairo_region_intersect(region, s.cut);
    s.growing = true;
    ++s.serial;
    ask_drawn(s);
    wait_at_most(s, kDrawnWaitMs);
  }
  if (!cairo_region_equal(region, s.cut)) set_cut(s, region);
  cairo_region_destroy(region);
}

gboolean on_boxes(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                  gpointer window) {
  SeeThrough* s = see_through_of(window);
  if (s != nullptr && jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    std::string text = raw;
    g_free(raw);
    // "drawn <serial> <boxes>": the page has drawn what it holds.
    std::optional<unsigned> drawn;
    if (text.starts_with("drawn ")) {
      const auto blank = text.find(' ', 6);
      if (blank != std::string::npos) {
        unsigned serial = 0;
        const char* from = text.data() + 6;
        if (std::from_chars(from, text.data() + blank, serial).ptr == text.data() + blank)
          drawn = serial;
        text = text.substr(blank + 1);
      }
    }
    if (auto boxes = parse_page_boxes(text)) {
      const bool changed = !same_boxes(*boxes, s->boxes);
      s->boxes = std::move(*boxes);
      // A held window keeps its cut: cutting it again would have GTK draw it once more, which
      // would pass for the frame waited for.
      if (changed && !s->held) follow_layout(*s);
    }
    if (s->held || s->growing) {
      if (drawn && *drawn == s->serial) {
        release_after_frame(*s);
      } else if (!drawn && s->held) {
        // A page that loaded after the show was asked for did not hear the question.
        ask_drawn(*s);
      }
    }
  }
  JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
  return TRUE;
}

void on_composited_changed(GdkScreen*, gpointer window) {
  SeeThrough* s = see_through_of(window);
  if (s != nullptr && !s->held && !s->growing) apply_shape(*s);
}

// Maps the window cut to nothing and asks the page to tell once it has drawn.
void hold_and_ask(SeeThrough& s) {
  // A release still waiting for the paints after an earlier answer would uncut the window
  // before the page has drawn what it holds now.
  stop_waiting(s);
  s.held = true;
  ++s.serial;
  apply_shape(s);
  gtk_widget_show(s.window);
  ask_drawn(s);
  wait_at_most(s, s.see_through ? kDrawnWaitMs : kAskedWindowWaitMs);
}

void on_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  SeeThrough* s = see_through_of(window);
  if (event != WEBKIT_LOAD_FINISHED || s == nullptr || s->warmed) return;
  s->warmed = true;
  if (gtk_widget_get_visible(s->window)) return;
  if (!s->see_through) {
    // A Wayland compositor may show an X window whole, its cut aside: the window would flash.
    GdkWindow* own = gtk_widget_get_window(s->window);
    if (own == nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr) return;
    gdk_window_set_override_redirect(own, TRUE);
  }
  s->warming = true;
  hold_and_ask(*s);
}

// The page's answers and the state of a held show, kept on the window.
SeeThrough* attach_held_show(GtkWidget* window, GtkWidget* view, WebKitUserContentManager* content,
                             bool see_through) {
  auto* s = new SeeThrough{window, view, see_through, {}};
  g_object_set_data_full(G_OBJECT(window), kShapeKey, s, [](gpointer data) {
    auto* s = static_cast<SeeThrough*>(data);
    if (s->fallback != 0) g_source_remove(s->fallback);
    if (s->cut != nullptr) cairo_region_destroy(s->cut);
    delete s;
  });
  WebKitUserScript* script =
      webkit_user_script_new(kDrawnScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect_object(content, "script-message-with-reply-received::wendrovaShape",
                          G_CALLBACK(&on_boxes), window, G_CONNECT_DEFAULT);
  g_signal_connect_object(view, "draw", G_CALLBACK(&on_view_drawn), window, G_CONNECT_AFTER);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kShapeHandler,
                                                                         nullptr);
  return s;
}

}  // namespace

void prepare_see_through_window(GtkWidget* window) {
  // The visual is fixed once the window exists on the server, so it is taken whether or not a
  // compositor runs now: one may start later, and the cut covers the time without.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
}

void attach_see_through_view(GtkWidget* window, GtkWidget* view,
                             WebKitUserContentManager* content) {
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  // Without its accelerated mode WebKit blends each update over the previous picture of a
  // transparent page, so a pill that shrinks leaves the old one around it; in that mode every
  // frame starts transparent.
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
      WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);

  SeeThrough* s = attach_held_show(window, view, content, true);
  WebKitUserScript* script =
      webkit_user_script_new(kShapeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Both signals name the window, so they go when it does.
  g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed",
                          G_CALLBACK(&on_composited_changed), window, G_CONNECT_DEFAULT);
  g_signal_connect_object(view, "load-changed", G_CALLBACK(&on_loaded), window, G_CONNECT_DEFAULT);
  apply_shape(*s);
}

void attach_drawn_show(GtkWidget* window, GtkWidget* view, WebKitUserContentManager* content) {
  apply_shape(*attach_held_show(window, view, content, false));
  g_signal_connect_object(view, "load-changed", G_CALLBACK(&on_loaded), window, G_CONNECT_DEFAULT);
}

void move_window(GtkWidget* window, int x, int y) {
  SeeThrough* s = see_through_of(window);
  bool show_again = false;
  if (s != nullptr && s->see_through && gtk_widget_get_visible(window) && !s->warming) {
    int at_x = 0, at_y = 0;
    gtk_window_get_position(GTK_WINDOW(window), &at_x, &at_y);
    if (at_x != x || at_y != y) {
      // The server keeps the window's last picture with it, also where a cut to nothing hides
      // it (the toolkit draws nothing there), and shows that picture at the new place once the
      // new cut opens, until the next frame is drawn. A window mapped anew starts from what
      // lies beneath it, and shows once its page has drawn.
      stop_waiting(*s);
      gtk_widget_hide(window);
      show_again = true;
    }
  }
  gtk_window_move(GTK_WINDOW(window), x, y);
  // GTK drops the move of a hidden window back to the place it was last mapped at (it has
  // asked for that place already), and the window then shows where it was moved to since; the
  // X window is moved along, which is where a map puts it.
  if (gtk_widget_get_realized(window) && !gtk_widget_get_mapped(window))
    gdk_window_move(gtk_widget_get_window(window), x, y);
  if (show_again) show_when_drawn(window);
}

bool show_when_drawn(GtkWidget* window) {
  SeeThrough* s = see_through_of(window);
  if (s == nullptr) return false;
  if (!s->see_through) {
    if (s->warming) {
      s->show_after_warming = true;
      return true;
    }
    // Drawn before: its view shows its last frame at once, and the page's news a moment later.
    return false;
  }
  if (s->warming) {
    // Shown for the user now: held until the page has drawn what it was just sent.
    s->warming = false;
    hold_and_ask(*s);
    return true;
  }
  // A bar on the screen draws its new state in place.
  if (gtk_widget_get_visible(window)) return true;
  hold_and_ask(*s);
  return true;
}

bool hide_while_warming(GtkWidget* window) {
  SeeThrough* s = see_through_of(window);
  if (s == nullptr || s->see_through || !s->warming) return false;
  s->show_after_warming = false;
  return true;
}

bool warming(GtkWidget* window) {
  SeeThrough* s = see_through_of(window);
  return s != nullptr && !s->see_through && s->warming;
}

std::optional<std::vector<PageBox>> parse_page_boxes(const std::string& json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<PageBox> boxes;
  for (const auto& item : parsed) {
    if (!item.is_array() || item.size() != 5) return std::nullopt;
    double v[5];
    for (std::size_t i = 0; i < 5; ++i) {
      if (!item[i].is_number()) return std::nullopt;
      v[i] = item[i].get<double>();
      if (!std::isfinite(v[i])) return std::nullopt;
    }
    if (v[2] <= 0 || v[3] <= 0) continue;
    boxes.push_back({v[0], v[1], v[2], v[3], std::max(0.0, v[4])});
  }
  return boxes;
}

cairo_region_t* boxes_region(const std::vector<PageBox>& boxes) {
  cairo_region_t* region = cairo_region_create();
  for (const PageBox& b : boxes) {
    const double r = std::min({b.radius, b.width / 2, b.height / 2});
    const long top = std::lround(b.y), bottom = std::lround(b.y + b.height);
    for (long row = top; row < bottom; ++row) {
      // How far the middle of this row lies inside a round end, and how much the curve takes
      // off each side there.
      const double middle = static_cast<double>(row) + 0.5;
      double into = 0;
      if (middle < b.y + r) into = b.y + r - middle;
      if (middle > b.y + b.height - r) into = middle - (b.y + b.height - r);
      const double inset = into > 0 ? r - std::sqrt(std::max(0.0, r * r - into * into)) : 0;
      const long left = std::lround(b.x + inset), right = std::lround(b.x + b.width - inset);
      if (right <= left) continue;
      cairo_rectangle_int_t line{static_cast<int>(left), static_cast<int>(row),
                                 static_cast<int>(right - left), 1};
      cairo_region_union_rectangle(region, &line);
    }
  }
  return region;
}

}  // namespace wendrova::platform::linuxdesk
