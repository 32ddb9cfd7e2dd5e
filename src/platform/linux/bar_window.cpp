#include "platform/linux/bar_window.h"

#include <algorithm>
#include <cmath>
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
  if (document.body) start();
  else document.addEventListener("DOMContentLoaded", start);
})();
)js";

// What a see-through window knows of its page, kept on the window itself.
struct SeeThrough {
  GtkWidget* window = nullptr;
  std::vector<PageBox> boxes;  // none reported yet: nothing to show
};

// Uncut where a compositor blends the window; cut to the page's boxes where nothing does.
void apply_shape(SeeThrough& s) {
  if (gdk_screen_is_composited(gtk_widget_get_screen(s.window))) {
    gtk_widget_shape_combine_region(s.window, nullptr);
    return;
  }
  cairo_region_t* region = boxes_region(s.boxes);
  gtk_widget_shape_combine_region(s.window, region);
  cairo_region_destroy(region);
}

SeeThrough* see_through_of(gpointer window) {
  return static_cast<SeeThrough*>(g_object_get_data(G_OBJECT(window), kShapeKey));
}

gboolean on_boxes(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                  gpointer window) {
  SeeThrough* s = see_through_of(window);
  if (s != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (auto boxes = parse_page_boxes(text)) {
      s->boxes = std::move(*boxes);
      apply_shape(*s);
    }
    g_free(text);
  }
  JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
  return TRUE;
}

void on_composited_changed(GdkScreen*, gpointer window) {
  if (SeeThrough* s = see_through_of(window)) apply_shape(*s);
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

  auto* s = new SeeThrough{window, {}};
  g_object_set_data_full(G_OBJECT(window), kShapeKey, s,
                         [](gpointer data) { delete static_cast<SeeThrough*>(data); });
  WebKitUserScript* script =
      webkit_user_script_new(kShapeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Both signals name the window, so they go when it does.
  g_signal_connect_object(content, "script-message-with-reply-received::wendrovaShape",
                          G_CALLBACK(&on_boxes), window, G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kShapeHandler,
                                                                         nullptr);
  g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed",
                          G_CALLBACK(&on_composited_changed), window, G_CONNECT_DEFAULT);
  apply_shape(*s);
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
