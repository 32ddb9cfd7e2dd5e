// Top-level windows with a web page, the monitor they live on, and the tray icon.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendrova::platform {

struct WindowOptions {
  std::string label;
  std::string page;  // a file of the built-in front end, "index.html"
  std::string title;
  double width = 800;  // logical pixels
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool centered = false;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool resizable = true;
  bool focused = true;    // takes the focus when created or shown
  bool focusable = true;  // can receive the keyboard focus at all
  bool all_workspaces = false;
  bool accept_first_mouse = false;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// Whether the point lies in the rectangle (its right and bottom edges outside).
inline bool rect_holds(const Rect& r, const Point& p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

struct Monitor {
  Rect work_area;  // physical pixels, without the task bar
  double scale = 1.0;
  Rect area;  // physical pixels, the whole monitor
};

// kNoteButton: the button of the note above the window's page was pressed.
enum class WindowEventKind { kCloseRequested, kFocused, kBlurred, kDestroyed, kNoteButton };

// The origin the built-in front end is served from unless a backend names its own.
inline constexpr const char* kOwnPageOrigin = "wendrova://localhost";

// A page's call of a native command: its window, name, JSON arguments (as text) and a reply
// that may be given later from any thread (ok with a JSON text, or an error text). origin is
// the calling page's origin as its web view reports it ("wendrova://localhost").
struct PageCall {
  std::string window;
  std::string command;
  std::string args_json;
  std::function<void(bool ok, std::string json_or_error)> reply;
  std::string origin;
};

// A file of the built-in front end as a window's page protocol hands it out.
struct PageFile {
  std::string body;
  std::string mime_type;
  std::string content_security_policy;  // only for an HTML page
};

// Looks up a path of the application's own origin ("/index.html"); none when there is no such
// file. Called on any thread, once per request.
using PageSource = std::function<std::optional<PageFile>(const std::string& path)>;

class Windows {
 public:
  virtual ~Windows() = default;
  virtual std::expected<void, std::string> create(const WindowOptions& options) = 0;
  virtual bool exists(const std::string& label) = 0;
  virtual std::expected<void, std::string> show(const std::string& label) = 0;
  virtual std::expected<void, std::string> hide(const std::string& label) = 0;
  virtual std::expected<void, std::string> focus(const std::string& label) = 0;
  virtual std::expected<void, std::string> unminimize(const std::string& label) = 0;
  virtual std::expected<bool, std::string> is_visible(const std::string& label) = 0;
  virtual std::expected<bool, std::string> is_focused(const std::string& label) = 0;
  virtual std::expected<void, std::string> set_ignore_cursor(const std::string& label,
                                                             bool ignore) = 0;
  virtual std::expected<void, std::string> set_bounds(const std::string& label,
                                                      const Rect& physical) = 0;
  virtual std::expected<Rect, std::string> bounds(const std::string& label) = 0;
  // A short note for the user above a window's page, which the user can close; later notes go
  // under it, and the same text again replaces its own. With a button caption the note has that
  // button, which sends kNoteButton, and stays until the window goes.
  virtual std::expected<void, std::string> show_note(const std::string& label,
                                                     const std::string& text,
                                                     const std::string& button) = 0;
  // Sends an event with a JSON payload to the page of one window.
  virtual std::expected<void, std::string> emit(const std::string& label, const std::string& event,
                                                const std::string& payload_json) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  // The monitor that holds a point of the desktop (physical pixels); none when the desktop does
  // not tell or no monitor holds it.
  virtual std::optional<Monitor> monitor_at(const Point& physical) {
    (void)physical;
    return std::nullopt;
  }
  // The mouse pointer in physical pixels; none when the desktop does not tell.
  virtual std::optional<Point> pointer_position() = 0;
  // Window events; for kCloseRequested the handler returns true to cancel the close.
  virtual void set_event_handler(
      std::function<bool(const std::string& label, WindowEventKind)> handler) = 0;
  virtual void set_page_call_handler(std::function<void(PageCall)> handler) = 0;
  // Where the windows' pages and their files come from.
  virtual void set_page_source(PageSource source) = 0;
  // The origin under which this backend serves the page source; calls from any other origin
  // are not the application's own pages.
  virtual std::string own_origin() const { return kOwnPageOrigin; }
};

// A tray image. png is the application's own drawing; a template image (black on a clear
// ground) is tinted by systems that tint them. Panels that show images as they are get
// shown_png, made to read on dark and on light panels (empty: png), or the icon of the
// installed icon theme named theme_name where there is one.
struct TrayImage {
  std::string png;
  bool is_template = false;
  std::string shown_png;
  std::string theme_name;
};

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The menu opens on left and right click.
  virtual std::expected<void, std::string> create(const std::string& id, const TrayImage& image,
                                                  const std::string& tooltip,
                                                  const std::vector<TrayItem>& menu) = 0;
  virtual bool exists(const std::string& id) = 0;
  virtual std::expected<void, std::string> set_image(const std::string& id,
                                                     const TrayImage& image) = 0;
  // Whether a host shows the icon (a panel's notification area); without one the icon and
  // its menu are nowhere to be seen.
  virtual bool has_host() = 0;
  virtual std::expected<void, std::string> set_tooltip(const std::string& id,
                                                       const std::string& tooltip) = 0;
  virtual std::expected<void, std::string> set_item_text(const std::string& item_id,
                                                         const std::string& text) = 0;
  virtual std::expected<void, std::string> set_item_enabled(const std::string& item_id,
                                                            bool enabled) = 0;
  // Position of an item in the menu, separators counted.
  virtual std::optional<std::size_t> item_index(const std::string& item_id) = 0;
  virtual std::expected<void, std::string> insert_item(std::size_t index, const TrayItem& item) = 0;
  virtual std::expected<void, std::string> remove_item(const std::string& item_id) = 0;
  virtual void set_click_handler(std::function<void(const std::string& item_id)> handler) = 0;
};

}  // namespace wendrova::platform
