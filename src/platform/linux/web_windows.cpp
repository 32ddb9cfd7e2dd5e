#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/bar_window.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/page_wire.h"

namespace wendrova::platform::linuxdesk {
namespace {

using Json = nlohmann::json;

constexpr const char* kScheme = "wendrova";
constexpr const char* kHandler = "wendrova";
// Remote loads that slip past a page's policy meet a proxy that is not there.
constexpr const char* kNowhereProxy = "http://127.0.0.1:9";

// The page bridge, in every top frame before the page's own scripts: `wendrova.invoke` hands
// a command to the native side and resolves with its value or rejects with its text;
// `wendrova.listen` asks the shell for the subscription and gets the window's events from
// then on (those that come before the answer wait for it; a refusal drops them).
// `wendrova.drawnAfter` names work the page's picture is not whole without (its first state);
// `__wendrovaSettled` resolves once every subscription asked for so far is answered, and the
// events that waited for it are handled, and that work named so far is done.
constexpr const char* kBridgeScript = R"js("use strict";
(function () {
  const native = window.webkit.messageHandlers.wendrova;
  const handlers = new Map();
  const asked = new Set();
  async function invoke(command, args) {
    const text = await native.postMessage(
        JSON.stringify({ command, args: args === undefined ? {} : args }));
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.error;
  }
  function deliver(entry, event, payload) {
    if (entry.held) return entry.held.push(payload);
    try { entry.handler({ event, payload }); } catch (err) { console.error(err); }
  }
  function listen(event, handler) {
    const entry = { handler, held: [] };
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push(entry);
    const drop = () => {
      const list = handlers.get(event) || [];
      const at = list.indexOf(entry);
      if (at >= 0) list.splice(at, 1);
    };
    const answered = invoke("shell:listen", { event }).then(() => {
      const held = entry.held;
      entry.held = null;
      for (const payload of held) deliver(entry, event, payload);
      return () => {
        drop();
        invoke("shell:unlisten", { event }).catch(() => {});
      };
    }, (error) => {
      drop();
      throw error;
    });
    const done = () => { asked.delete(answered); };
    asked.add(answered);
    answered.then(done, done);
    return answered;
  }
  function drawnAfter(work) {
    const done = Promise.resolve(work).then(() => {}, () => {});
    asked.add(done);
    done.then(() => { asked.delete(done); });
  }
  Object.defineProperty(window, "__wendrovaSettled", {
    value: () => Promise.all([...asked].map((answer) => answer.catch(() => {}))),
  });
  Object.defineProperty(window, "__wendrovaEvent", {
    value: function (event, payload) {
      for (const entry of (handlers.get(event) || []).slice()) deliver(entry, event, payload);
    },
  });
  window.wendrova = Object.freeze({ invoke, listen, drawnAfter });
})();
)js";

std::string own_prefix() { return std::string(kScheme) + "://localhost/"; }

// "scheme://host[:port]" of a URI; empty when it has none.
std::string origin_of(const char* uri) {
  if (uri == nullptr) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string origin = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  origin += "://";
  if (host != nullptr) origin += host;
  if (g_uri_get_port(parsed) > 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
  g_uri_unref(parsed);
  return origin;
}

bool is_own_page(const char* uri) {
  return uri != nullptr && std::string(uri).starts_with(own_prefix());
}

// What other threads ask about a window.
struct Shadow {
  WindowOptions options;
  bool visible = false;
  bool focused = false;
  bool ignore_cursor = false;
  Rect bounds;
};

class GtkWebWindows;

// A window's GTK side, on the UI thread only.
struct UiWindow {
  GtkWebWindows* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  GtkWidget* page_box = nullptr;                          // holds the notes above the view
  std::vector<std::pair<std::string, GtkWidget*>> notes;  // by their text, top first
  bool see_through = false;
  bool loaded = false;            // the page has loaded (or failed to) once
  bool show_when_loaded = false;  // a show came before that
  std::string deferred_page;      // its page, not loading yet while a window comes up first
  // Events sent before the page could take them (its first call, or its load, shows it has
  // listened), in their order: a bar shown with them must not show the page as it loaded.
  bool listening = false;
  std::vector<std::string> waiting_events;
};

// A page made while a window shown at its creation is still on its way to the screen loads
// once that window is there: the pages share one web process, which would otherwise work on
// both at once and show the window later. Not longer than this, whatever keeps it.
constexpr guint kDeferredLoadLimitMs = 10000;

class GtkWebWindows : public WebWindows {
 public:
  GtkWebWindows(GtkLoop& loop, bool automation) : loop_(loop), automation_(automation) {
    pointer_display_ = XOpenDisplay(nullptr);
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, kScheme, &GtkWebWindows::serve, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_), kScheme);
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(kNowhereProxy, nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context_), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
        proxy);
    webkit_network_proxy_settings_free(proxy);
    if (automation_) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkWebWindows::on_automation),
                       this);
    }
    read_monitor();
    GdkScreen* screen = gdk_screen_get_default();
    auto changed =
        +[](GdkScreen*, gpointer self) { static_cast<GtkWebWindows*>(self)->read_monitor(); };
    g_signal_connect(screen, "monitors-changed", G_CALLBACK(changed), this);
    g_signal_connect(screen, "size-changed", G_CALLBACK(changed), this);
  }

  ~GtkWebWindows() override {
    if (deferred_limit_ != 0) g_source_remove(deferred_limit_);
  }

  std::expected<void, std::string> create(const WindowOptions& options) override {
    {
      std::lock_guard lock(mutex_);
      if (shadows_.contains(options.label))
        return std::unexpected("a window with the label `" + options.label + "` already exists");
      Shadow s;
      s.options = options;
      s.visible = options.visible;
      double scale = monitor_ ? monitor_->scale : 1.0;
      s.bounds = {0, 0, options.width * scale, options.height * scale};
      if (options.centered && monitor_) {
        s.bounds.x =
            std::round(monitor_->work_area.x + (monitor_->work_area.width - s.bounds.width) / 2);
        s.bounds.y =
            std::round(monitor_->work_area.y + (monitor_->work_area.height - s.bounds.height) / 2);
      }
      shadows_[options.label] = s;
    }
    loop_.on_ui([this, options] { build(options); });
    return {};
  }

  bool exists(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return shadows_.contains(label);
  }

  std::expected<void, std::string> show(const std::string& label) override {
    return change(
        label, [](Shadow& s) { s.visible = true; }, [](UiWindow& w) { show_drawn(w); });
  }

  std::expected<void, std::string> hide(const std::string& label) override {
    return change(
        label,
        [](Shadow& s) {
          s.visible = false;
          s.focused = false;
        },
        [](UiWindow& w) {
          w.show_when_loaded = false;
          if (!hide_while_warming(w.window)) gtk_widget_hide(w.window);
          w.owner->load_deferred_pages(w.label);
        });
  }

  std::expected<void, std::string> focus(const std::string& label) override {
    return change(
        label, [](Shadow&) {},
        [](UiWindow& w) {
          if (gtk_window_get_accept_focus(GTK_WINDOW(w.window)) &&
              gtk_widget_get_visible(w.window) && !warming(w.window)) {
            gtk_window_present(GTK_WINDOW(w.window));
          }
        });
  }

  std::expected<void, std::string> unminimize(const std::string& label) override {
    return change(
        label, [](Shadow&) {}, [](UiWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }

  std::expected<bool, std::string> is_visible(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = shadows_.find(label);
    if (it == shadows_.end()) return std::unexpected("window not found: " + label);
    return it->second.visible;
  }

  std::expected<bool, std::string> is_focused(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = shadows_.find(label);
    if (it == shadows_.end()) return std::unexpected("window not found: " + label);
    return it->second.focused;
  }

  std::expected<void, std::string> set_ignore_cursor(const std::string& label,
                                                     bool ignore) override {
    return change(
        label, [ignore](Shadow& s) { s.ignore_cursor = ignore; },
        [ignore](UiWindow& w) { apply_input_shape(w.window, ignore); });
  }

  // The model keeps where the window is, as the X server reports it, not where it was asked to
  // go: the click-through test must use the bar's real place.
  std::expected<void, std::string> set_bounds(const std::string& label,
                                              const Rect& physical) override {
    return change(
        label,
        [physical](Shadow& s) {
          s.bounds.width = physical.width;
          s.bounds.height = physical.height;
        },
        [physical](UiWindow& w) { place(w.window, physical); });
  }

  std::expected<Rect, std::string> bounds(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = shadows_.find(label);
    if (it == shadows_.end()) return std::unexpected("window not found: " + label);
    return it->second.bounds;
  }

  std::expected<void, std::string> emit(const std::string& label, const std::string& event,
                                        const std::string& payload_json) override {
    // Both are JSON texts and so JavaScript expressions; a payload that is not JSON goes as null.
    // The payload's own bytes go, so its objects keep their key order.
    std::string script = "window.__wendrovaEvent && window.__wendrovaEvent(" + Json(event).dump() +
                         ", " + page_payload_json(payload_json) + ");";
    return change(
        label, [](Shadow&) {},
        [script](UiWindow& w) {
          if (!w.listening) return w.waiting_events.push_back(script);
          run_script(w, script);
        });
  }

  std::expected<void, std::string> show_note(const std::string& label, const std::string& text,
                                             const std::string& button) override {
    return change(
        label, [](Shadow&) {}, [text, button](UiWindow& w) { put_note(w, text, button); });
  }

  std::optional<Monitor> primary_monitor() override {
    std::lock_guard lock(mutex_);
    return monitor_;
  }

  // The smallest monitor there: a monitor defined over part of a screen is named beside the
  // screen's own.
  std::optional<Monitor> monitor_at(const Point& physical) override {
    std::lock_guard lock(mutex_);
    std::optional<Monitor> found;
    for (const Monitor& m : monitors_) {
      if (!rect_holds(m.area, physical)) continue;
      if (!found || m.area.width * m.area.height < found->area.width * found->area.height)
        found = m;
    }
    return found;
  }

  std::optional<Point> pointer_position() override {
    std::lock_guard lock(pointer_mutex_);
    if (pointer_display_ == nullptr) return std::nullopt;
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(pointer_display_, DefaultRootWindow(pointer_display_), &root, &child,
                       &root_x, &root_y, &x, &y, &mask)) {
      return std::nullopt;
    }
    return Point{static_cast<double>(root_x), static_cast<double>(root_y)};
  }

  void set_event_handler(
      std::function<bool(const std::string& label, WindowEventKind)> handler) override {
    std::lock_guard lock(mutex_);
    event_handler_ = std::move(handler);
  }

  void set_page_call_handler(std::function<void(PageCall)> handler) override {
    std::lock_guard lock(mutex_);
    page_call_handler_ = std::move(handler);
  }

  void set_page_source(PageSource source) override {
    std::lock_guard lock(mutex_);
    page_source_ = std::move(source);
  }

  GtkWindow* gtk_window(const std::string& label) override {
    auto it = ui_.find(label);
    return it == ui_.end() ? nullptr : GTK_WINDOW(it->second->window);
  }

 private:
  // Changes the model at once and the window on the UI thread.
  std::expected<void, std::string> change(const std::string& label,
                                          const std::function<void(Shadow&)>& model,
                                          std::function<void(UiWindow&)> ui) {
    {
      std::lock_guard lock(mutex_);
      auto it = shadows_.find(label);
      if (it == shadows_.end()) return std::unexpected("window not found: " + label);
      model(it->second);
    }
    loop_.on_ui([this, label, ui = std::move(ui)] {
      if (auto it = ui_.find(label); it != ui_.end()) ui(*it->second);
    });
    return {};
  }

  std::function<bool(const std::string&, WindowEventKind)> event_handler() {
    std::lock_guard lock(mutex_);
    return event_handler_;
  }

  static Monitor monitor_of(GdkMonitor* monitor) {
    GdkRectangle work, whole;
    gdk_monitor_get_workarea(monitor, &work);
    gdk_monitor_get_geometry(monitor, &whole);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    return Monitor{{work.x * scale, work.y * scale, work.width * scale, work.height * scale},
                   scale,
                   {whole.x * scale, whole.y * scale, whole.width * scale, whole.height * scale}};
  }

  // The monitors the X server names (RandR 1.5), with the work area of GTK's monitor there cut
  // to each: GTK leaves out monitors that a user defines without an output of their own (one
  // wide screen split in two). None when the server does not name them. `primary` gets the
  // place of the one the server names primary.
  static std::vector<Monitor> server_monitors(GdkDisplay* display,
                                              std::optional<std::size_t>& primary) {
    std::vector<Monitor> found;
    if (!GDK_IS_X11_DISPLAY(display) || gdk_display_get_n_monitors(display) == 0) return found;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
    if (monitors == nullptr) return found;
    // One scale for the whole screen on X11.
    const int scale = gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, 0));
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      GdkMonitor* gtk = gdk_display_get_monitor_at_point(display, (m.x + m.width / 2) / scale,
                                                         (m.y + m.height / 2) / scale);
      if (gtk == nullptr) continue;
      const Monitor own = monitor_of(gtk);
      const double left = std::max<double>(m.x, own.work_area.x);
      const double top = std::max<double>(m.y, own.work_area.y);
      const double right = std::min<double>(m.x + m.width, own.work_area.x + own.work_area.width);
      const double bottom =
          std::min<double>(m.y + m.height, own.work_area.y + own.work_area.height);
      if (right <= left || bottom <= top) continue;
      if (m.primary) primary = found.size();
      found.push_back(Monitor{{left, top, right - left, bottom - top},
                              own.scale,
                              {static_cast<double>(m.x), static_cast<double>(m.y),
                               static_cast<double>(m.width), static_cast<double>(m.height)}});
    }
    XRRFreeMonitors(monitors);
    return found;
  }

  // Read on the UI thread at start and whenever the monitors change; asked from any thread.
  void read_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary == nullptr && gdk_display_get_n_monitors(display) > 0)
      primary = gdk_display_get_monitor(display, 0);
    std::optional<std::size_t> server_primary;
    std::vector<Monitor> all = server_monitors(display, server_primary);
    if (all.empty()) {
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        all.push_back(monitor_of(gdk_display_get_monitor(display, i)));
    }
    std::lock_guard lock(mutex_);
    monitors_ = std::move(all);
    if (primary == nullptr) {
      monitor_.reset();
      return;
    }
    // GTK's primary monitor spans both halves of a screen split in two, and a window centred
    // on it would sit across the split.
    monitor_ = server_primary ? monitors_[*server_primary] : monitor_of(primary);
  }

  static void apply_input_shape(GtkWidget* window, bool ignore) {
    if (!ignore) {
      gtk_widget_input_shape_combine_region(window, nullptr);
      return;
    }
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, nothing);
    cairo_region_destroy(nothing);
  }

  static void place(GtkWidget* window, const Rect& physical) {
    const double scale = gtk_widget_get_scale_factor(window);
    const int x = static_cast<int>(std::lround(physical.x / scale));
    const int y = static_cast<int>(std::lround(physical.y / scale));
    move_window(window, x, y);
    gtk_window_resize(GTK_WINDOW(window),
                      std::max(1, static_cast<int>(std::lround(physical.width / scale))),
                      std::max(1, static_cast<int>(std::lround(physical.height / scale))));
  }

  void build(const WindowOptions& o) {
    Shadow shadow;
    {
      std::lock_guard lock(mutex_);
      auto it = shadows_.find(o.label);
      if (it == shadows_.end()) return;
      shadow = it->second;
    }
    auto ui = std::make_unique<UiWindow>();
    ui->owner = this;
    ui->label = o.label;
    // weston's XWayland window manager gives every window it manages the keyboard focus,
    // whatever its hints say; a window that must never have it stays unmanaged there.
    GdkScreen* screen = gdk_screen_get_default();
    const bool unmanaged =
        !o.focusable && screen != nullptr && GDK_IS_X11_SCREEN(screen) &&
        std::string_view(gdk_x11_screen_get_window_manager_name(screen)) == "Weston WM";
    GtkWidget* window = gtk_window_new(unmanaged ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    ui->window = window;
    gtk_window_set_title(w, o.title.c_str());
    gtk_window_set_default_size(w, static_cast<int>(o.width), static_cast<int>(o.height));
    if (o.min_width || o.min_height) {
      GdkGeometry geometry{};
      geometry.min_width = static_cast<int>(o.min_width.value_or(1));
      geometry.min_height = static_cast<int>(o.min_height.value_or(1));
      gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(w, o.decorations);
    gtk_window_set_resizable(w, o.resizable);
    gtk_window_set_keep_above(w, o.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, o.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, o.skip_taskbar);
    gtk_window_set_accept_focus(w, o.focusable);
    gtk_window_set_focus_on_map(w, o.focusable && o.focused);
    if (!o.focusable) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    if (o.all_workspaces) gtk_window_stick(w);
    if (o.transparent) prepare_see_through_window(window);
    {
      const double scale = gtk_widget_get_scale_factor(window);
      gtk_window_move(w, static_cast<int>(shadow.bounds.x / scale),
                      static_cast<int>(shadow.bounds.y / scale));
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::wendrova",
                     G_CALLBACK(&GtkWebWindows::on_message), ui.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                           nullptr);
    // All pages share the web process of a window still open (and so its context): a process
    // of its own would cost as much memory as the first. Each view keeps its own content
    // manager, whose message handler knows its window.
    WebKitWebView* related = nullptr;
    for (const auto& [label, other] : ui_) {
      if (other->view == nullptr) continue;
      related = WEBKIT_WEB_VIEW(other->view);
      break;
    }
    const gboolean automated = automation_ ? TRUE : FALSE;
    GtkWidget* view =
        related != nullptr
            ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                      "user-content-manager", content,
                                      "is-controlled-by-automation", automated, nullptr))
            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                      "user-content-manager", content,
                                      "is-controlled-by-automation", automated, nullptr));
    g_object_unref(content);
    ui->view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    ui->see_through = o.transparent;
    if (o.transparent)
      attach_see_through_view(window, view, content);
    else
      attach_drawn_show(window, view, content);
    // A window that cannot be resized takes its view's size, which is WebKit's own otherwise.
    if (!o.resizable)
      gtk_widget_set_size_request(view, static_cast<int>(o.width), static_cast<int>(o.height));
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWebWindows::on_policy), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkWebWindows::on_delete), ui.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkWebWindows::on_focus_in), ui.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkWebWindows::on_focus_out), ui.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(&GtkWebWindows::on_configure), ui.get());
    add_page(*ui, view);
    set_program_icon(w);
    if (shadow.ignore_cursor) apply_input_shape(window, true);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkWebWindows::on_load), ui.get());
    const std::string page = own_prefix() + o.page;
    if (coming_up_.empty()) {
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
      if (shadow.visible) wait_until_on_screen(*ui);
    } else {
      ui->deferred_page = page;
    }
    // Made on the X server at once, hidden or not, so its page loads and it can be placed.
    gtk_widget_realize(window);
    UiWindow& made = *ui;
    ui_[o.label] = std::move(ui);
    if (shadow.visible) show_drawn(made);
  }

  // The pages made after this shown window wait until it is on the screen for the user: mapped
  // and no longer drawing its first frame out of sight, or hidden again, or closed.
  void wait_until_on_screen(UiWindow& ui) {
    coming_up_ = ui.label;
    auto mapped = +[](GtkWidget* window, GdkEvent*, gpointer data) -> gboolean {
      auto* ui = static_cast<UiWindow*>(data);
      if (!warming(window)) ui->owner->load_deferred_pages(ui->label);
      return FALSE;
    };
    g_signal_connect(ui.window, "map-event", G_CALLBACK(mapped), &ui);
    deferred_limit_ = g_timeout_add(
        kDeferredLoadLimitMs,
        [](gpointer self) -> gboolean {
          auto* windows = static_cast<GtkWebWindows*>(self);
          windows->deferred_limit_ = 0;
          windows->load_deferred_pages(windows->coming_up_);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // The window that came up is on the screen (or gave up on it): the pages that waited load.
  void load_deferred_pages(const std::string& label) {
    if (coming_up_.empty() || label != coming_up_) return;
    coming_up_.clear();
    if (deferred_limit_ != 0) g_source_remove(deferred_limit_);
    deferred_limit_ = 0;
    for (auto& [other, ui] : ui_) load_now(*ui);
  }

  static void load_now(UiWindow& ui) {
    if (ui.deferred_page.empty()) return;
    const std::string page = std::move(ui.deferred_page);
    ui.deferred_page.clear();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(ui.view), page.c_str());
  }

  // A window shows with its page drawn, not as a blank window before that: a see-through one once
  // its page has drawn the state it was sent, any other once its page has loaded and drawn.
  static void show_drawn(UiWindow& w) {
    // Asked for by the user: its page waits no longer.
    load_now(w);
    if (!w.see_through && !w.loaded) {
      w.show_when_loaded = true;
      return;
    }
    if (!show_when_drawn(w.window)) gtk_widget_show(w.window);
  }

  static void run_script(UiWindow& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w.view), script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  static void start_listening(UiWindow& w) {
    if (w.listening) return;
    w.listening = true;
    for (const std::string& script : std::exchange(w.waiting_events, {})) run_script(w, script);
  }

  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* ui = static_cast<UiWindow*>(data);
    if (event != WEBKIT_LOAD_FINISHED || ui->loaded) return;
    ui->loaded = true;
    start_listening(*ui);
    if (!ui->show_when_loaded) return;
    ui->show_when_loaded = false;
    bool visible = false;
    {
      std::lock_guard lock(ui->owner->mutex_);
      if (auto it = ui->owner->shadows_.find(ui->label); it != ui->owner->shadows_.end())
        visible = it->second.visible;
    }
    if (!visible) return;
    show_drawn(*ui);
    // A focus asked for while it waited is given now.
    if (gtk_window_get_accept_focus(GTK_WINDOW(ui->window)) && !warming(ui->window))
      gtk_window_present(GTK_WINDOW(ui->window));
  }

  // The view in a box of its own, so that a note can go above it.
  static void add_page(UiWindow& ui, GtkWidget* view) {
    ui.page_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(ui.page_box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(ui.window), ui.page_box);
    gtk_widget_show(view);
    gtk_widget_show(ui.page_box);
  }

  // An info bar above the page for each note, under those shown before; the same text again
  // replaces its own. A note with a button of its own has no close button and stays: without a
  // tray its button is the one way left to quit, and a later note must not take it away.
  static constexpr int kNoteButtonResponse = 1;
  static void put_note(UiWindow& ui, const std::string& text, const std::string& button) {
    if (ui.page_box == nullptr) return;
    GtkWidget* bar = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_INFO);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), button.empty());
    GtkWidget* words = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(words), TRUE);
    gtk_label_set_xalign(GTK_LABEL(words), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), words);
    if (!button.empty())
      gtk_info_bar_add_button(GTK_INFO_BAR(bar), button.c_str(), kNoteButtonResponse);
    auto answered = +[](GtkInfoBar* bar, gint response, gpointer data) {
      auto* ui = static_cast<UiWindow*>(data);
      if (response == kNoteButtonResponse) {
        if (auto handler = ui->owner->event_handler())
          handler(ui->label, WindowEventKind::kNoteButton);
        return;
      }
      std::erase_if(ui->notes, [bar](const auto& note) { return note.second == GTK_WIDGET(bar); });
      gtk_widget_destroy(GTK_WIDGET(bar));
    };
    g_signal_connect(bar, "response", G_CALLBACK(answered), &ui);
    gtk_box_pack_start(GTK_BOX(ui.page_box), bar, FALSE, FALSE, 0);
    auto same = std::find_if(ui.notes.begin(), ui.notes.end(),
                             [&](const auto& note) { return note.first == text; });
    if (same != ui.notes.end()) {
      gint at = 0;
      gtk_container_child_get(GTK_CONTAINER(ui.page_box), same->second, "position", &at, nullptr);
      gtk_box_reorder_child(GTK_BOX(ui.page_box), bar, at);
      gtk_widget_destroy(same->second);
      same->second = bar;
    } else {
      ui.notes.emplace_back(text, bar);
    }
    gtk_widget_show_all(bar);
  }

  // The program's icon from the built-in front end, for the title bar, the task bar and the
  // window switcher; read once.
  void set_program_icon(GtkWindow* window) {
    if (!icons_read_) {
      icons_read_ = true;
      PageSource source;
      {
        std::lock_guard lock(mutex_);
        source = page_source_;
      }
      std::optional<PageFile> file = source ? source("/icon.png") : std::nullopt;
      GdkPixbuf* full = nullptr;
      if (file) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file->body.data()),
                                    file->body.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
          full = gdk_pixbuf_loader_get_pixbuf(loader);
          if (full != nullptr) g_object_ref(full);
        } else {
          gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
      }
      // Up to 128 pixels: one X request cannot carry a larger one beside the others.
      if (full != nullptr) {
        for (int size : {16, 32, 48, 64, 128}) {
          icons_ =
              g_list_append(icons_, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR));
        }
        g_object_unref(full);
      }
    }
    if (icons_ != nullptr) gtk_window_set_icon_list(window, icons_);
  }

  static void serve(WebKitURISchemeRequest* request, gpointer self) {
    auto* windows = static_cast<GtkWebWindows*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<PageFile> file;
    if (is_own_page(uri)) {
      PageSource source;
      {
        std::lock_guard lock(windows->mutex_);
        source = windows->page_source_;
      }
      if (source) file = source(webkit_uri_scheme_request_get_path(request));
    }
    if (!file) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(file->body));
    const auto size = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, file->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!file->content_security_policy.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  file->content_security_policy.c_str());
    }
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Only the program's own pages load: a link, a form or a script that leads elsewhere stops.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_page(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* ui = static_cast<UiWindow*>(data);
    GtkWebWindows* self = ui->owner;
    // The page's scripts run: a subscription asked for now holds the events that come before
    // its answer.
    start_listening(*ui);
    std::string origin = origin_of(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(ui->view)));
    Json request;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      request = parse_page_call(text);
      g_free(text);
    }
    std::function<void(PageCall)> handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->page_call_handler_;
    }
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string() ||
        !handler) {
      webkit_script_message_reply_return_error_message(reply, "invalid page call");
      return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto answered = std::make_shared<std::once_flag>();
    GtkLoop* loop = &self->loop_;
    auto answer = [reply, context, answered, loop](bool ok, std::string text) {
      std::call_once(*answered, [&] {
        loop->on_ui([reply, context, body = page_answer_json(ok, text)] {
          JSCValue* result = jsc_value_new_string(context, body.c_str());
          webkit_script_message_reply_return_value(reply, result);
          g_object_unref(result);
          webkit_script_message_reply_unref(reply);
          g_object_unref(context);
        });
      });
    };
    std::string args = request.contains("args") ? request["args"].dump() : "{}";
    handler(PageCall{ui->label, request["command"], args, answer, origin});
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* ui = static_cast<UiWindow*>(data);
    GtkWebWindows* self = ui->owner;
    const std::string label = ui->label;
    auto handler = self->event_handler();
    if (handler && handler(label, WindowEventKind::kCloseRequested)) return TRUE;
    {
      std::lock_guard lock(self->mutex_);
      self->shadows_.erase(label);
    }
    auto node = self->ui_.extract(label);
    self->load_deferred_pages(label);
    if (!node.empty()) {
      gtk_widget_destroy(node.mapped()->window);
      // Signals still queued for the view may point at it.
      self->closed_.push_back(std::move(node.mapped()));
    }
    if (handler) handler(label, WindowEventKind::kDestroyed);
    return TRUE;
  }

  static gboolean on_focus(UiWindow* ui, bool focused) {
    GtkWebWindows* self = ui->owner;
    {
      std::lock_guard lock(self->mutex_);
      if (auto it = self->shadows_.find(ui->label); it != self->shadows_.end())
        it->second.focused = focused;
    }
    if (auto handler = self->event_handler())
      handler(ui->label, focused ? WindowEventKind::kFocused : WindowEventKind::kBlurred);
    return FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    return on_focus(static_cast<UiWindow*>(data), true);
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    return on_focus(static_cast<UiWindow*>(data), false);
  }

  static gboolean on_configure(GtkWidget* window, GdkEventConfigure* event, gpointer data) {
    auto* ui = static_cast<UiWindow*>(data);
    const double scale = gtk_widget_get_scale_factor(window);
    std::lock_guard lock(ui->owner->mutex_);
    if (auto it = ui->owner->shadows_.find(ui->label); it != ui->owner->shadows_.end()) {
      it->second.bounds = {event->x * scale, event->y * scale, event->width * scale,
                           event->height * scale};
    }
    return FALSE;
  }

  // A WebDriver session drives the main window's view, made for that from the start.
  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto create = +[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
      auto* windows = static_cast<GtkWebWindows*>(self);
      auto it = windows->ui_.find("main");
      if (it == windows->ui_.end()) return nullptr;
      (void)windows->show("main");
      return WEBKIT_WEB_VIEW(it->second->view);
    };
    g_signal_connect(session, "create-web-view", G_CALLBACK(create), self);
  }

  GtkLoop& loop_;
  const bool automation_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<UiWindow>> ui_;  // UI thread only
  std::vector<std::unique_ptr<UiWindow>> closed_;
  std::string coming_up_;     // UI thread only: the shown window the later pages wait for
  guint deferred_limit_ = 0;  // UI thread only
  bool icons_read_ = false;   // UI thread only
  GList* icons_ = nullptr;    // of GdkPixbuf, kept for the run

  std::mutex mutex_;
  std::map<std::string, Shadow> shadows_;
  std::optional<Monitor> monitor_;
  std::vector<Monitor> monitors_;
  std::function<bool(const std::string&, WindowEventKind)> event_handler_;
  std::function<void(PageCall)> page_call_handler_;
  PageSource page_source_;

  std::mutex pointer_mutex_;
  Display* pointer_display_ = nullptr;
};

}  // namespace

std::shared_ptr<WebWindows> make_web_windows(GtkLoop& loop, bool automation) {
  return std::make_shared<GtkWebWindows>(loop, automation);
}

}  // namespace wendrova::platform::linuxdesk
