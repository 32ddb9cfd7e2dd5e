// The headless desktop: windows that keep their state and the events sent to them, the tray,
// the main thread's event loop and the file dialog with scripted answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/window.h"

namespace wendrova::platform::headless {

class WindowService;

struct EmittedEvent {
  std::string window;
  std::string event;
  std::string payload_json;
};

struct HeadlessWindow {
  WindowOptions options;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool ignore_cursor = false;
  Rect bounds;
};

class HeadlessWindows : public Windows {
 public:
  // The next creation of this label fails.
  void fail_create(const std::string& label, std::string error);
  void set_primary_monitor(std::optional<Monitor> monitor);
  // The monitors that monitor_at finds points on (none at first: it finds nothing).
  void set_monitors(std::vector<Monitor> monitors);
  // Where the mouse pointer is; none: the desktop does not tell.
  void set_pointer(std::optional<Point> position);
  void minimize(const std::string& label);
  // Asks to close a window as its close button would; returns true when it was closed.
  bool request_close(const std::string& label);
  std::optional<HeadlessWindow> window(const std::string& label) const;
  std::vector<EmittedEvent> events() const;
  // The notes shown above each window's page, oldest first.
  std::vector<std::pair<std::string, std::string>> notes() const;
  // The button of the window's last note that has one, "" when none has; pressing it as the user
  // would.
  std::string note_button(const std::string& label) const;
  void press_note_button(const std::string& label);
  std::vector<EmittedEvent> events_for(const std::string& label, const std::string& event) const;
  // A page command as the page would send it; the reply arrives through the returned future.
  struct Reply {
    bool ok = false;
    std::string json_or_error;
  };
  // Runs user actions on the event loop's thread, as a desktop delivers them.
  std::function<void(const std::function<void()>&)> on_loop_ = [](const auto& job) { job(); };

  // origin: the calling page's origin; none is a page of the backend's own origin.
  std::shared_ptr<std::promise<Reply>> call_page(const std::string& label,
                                                 const std::string& command,
                                                 const std::string& args_json,
                                                 std::optional<std::string> origin = std::nullopt);

  std::expected<void, std::string> create(const WindowOptions& options) override;
  bool exists(const std::string& label) override;
  std::expected<void, std::string> show(const std::string& label) override;
  std::expected<void, std::string> hide(const std::string& label) override;
  std::expected<void, std::string> focus(const std::string& label) override;
  std::expected<void, std::string> unminimize(const std::string& label) override;
  std::expected<bool, std::string> is_visible(const std::string& label) override;
  std::expected<bool, std::string> is_focused(const std::string& label) override;
  std::expected<void, std::string> set_ignore_cursor(const std::string& label,
                                                     bool ignore) override;
  std::expected<void, std::string> set_bounds(const std::string& label,
                                              const Rect& physical) override;
  std::expected<Rect, std::string> bounds(const std::string& label) override;
  std::expected<void, std::string> emit(const std::string& label, const std::string& event,
                                        const std::string& payload_json) override;
  std::expected<void, std::string> show_note(const std::string& label, const std::string& text,
                                             const std::string& button) override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<Monitor> monitor_at(const Point& physical) override;
  std::optional<Point> pointer_position() override;
  void set_event_handler(
      std::function<bool(const std::string& label, WindowEventKind)> handler) override;
  void set_page_call_handler(std::function<void(PageCall)> handler) override;
  void set_page_source(PageSource source) override;
  // A file as the window's page protocol serves it; none without a source or such a file.
  std::optional<PageFile> page_file(const std::string& path) const;
  // A page's command, delivered to the handler on the event loop's thread; the call's reply may
  // come later from any thread.
  void deliver_page_call(PageCall call);
  // Shows the windows in a browser from now on; events sent to a window reach it there too.
  void set_window_service(std::unique_ptr<WindowService> service);
  HeadlessWindows();
  ~HeadlessWindows() override;

 private:
  std::expected<void, std::string> with_window(const std::string& label,
                                               const std::function<void(HeadlessWindow&)>& f);
  mutable std::mutex mutex_;
  std::map<std::string, HeadlessWindow> windows_;
  std::map<std::string, std::string> fail_create_;
  std::optional<Monitor> monitor_ = Monitor{{0, 0, 1920, 1040}, 1.0, {0, 0, 1920, 1080}};
  std::vector<Monitor> monitors_;
  std::optional<Point> pointer_;
  std::vector<EmittedEvent> events_;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::map<std::string, std::string> note_buttons_;
  std::function<bool(const std::string&, WindowEventKind)> event_handler_;
  std::function<void(PageCall)> page_call_handler_;
  PageSource page_source_;
  std::unique_ptr<WindowService> service_;
};

class HeadlessTray : public Tray {
 public:
  struct Icon {
    std::string id;
    std::string image;  // the drawing as the application gave it
    std::string tooltip;
    TrayImage full;  // every form the application gave
  };
  void fail_create(std::string error);
  // Whether a panel shows the icon (true unless set).
  void set_host(bool present);
  std::optional<Icon> icon() const;
  std::vector<TrayItem> menu() const;
  // A click on a menu item, delivered on the event loop's thread (this call waits for it).
  void click(const std::string& item_id);
  std::function<void(const std::function<void()>&)> on_loop_ = [](const auto& job) { job(); };

  std::expected<void, std::string> create(const std::string& id, const TrayImage& image,
                                          const std::string& tooltip,
                                          const std::vector<TrayItem>& menu) override;
  bool exists(const std::string& id) override;
  std::expected<void, std::string> set_image(const std::string& id,
                                             const TrayImage& image) override;
  bool has_host() override;
  std::expected<void, std::string> set_tooltip(const std::string& id,
                                               const std::string& tooltip) override;
  std::expected<void, std::string> set_item_text(const std::string& item_id,
                                                 const std::string& text) override;
  std::expected<void, std::string> set_item_enabled(const std::string& item_id,
                                                    bool enabled) override;
  std::optional<std::size_t> item_index(const std::string& item_id) override;
  std::expected<void, std::string> insert_item(std::size_t index, const TrayItem& item) override;
  std::expected<void, std::string> remove_item(const std::string& item_id) override;
  void set_click_handler(std::function<void(const std::string& item_id)> handler) override;

 private:
  mutable std::mutex mutex_;
  std::optional<Icon> icon_;
  std::vector<TrayItem> menu_;
  // Items that exist but are not in the menu keep their text here.
  std::map<std::string, TrayItem> detached_;
  std::optional<std::string> fail_create_;
  std::function<void(const std::string&)> click_handler_;
  bool host_ = true;
};

class HeadlessLoop : public EventLoop {
 public:
  int run() override;
  void quit(int code) override;
  std::expected<void, std::string> post(std::function<void()> job) override;
  bool on_main_thread() override;
  bool running() const;
  // Runs job on the loop's thread and waits for it; runs it here when the loop is not running
  // or this is the loop's thread.
  void run_and_wait(const std::function<void()>& job);
  // Waits until every job posted so far has run (from a thread other than the loop's).
  bool drain(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::optional<int> exit_code_;
  bool running_ = false;
  bool ended_ = false;
  std::thread::id main_;
  std::uint64_t posted_ = 0, done_ = 0;
};

class HeadlessDialogs : public Dialogs {
 public:
  struct Request {
    std::string title;
    std::vector<FileFilter> filters;
    std::string owner_window;
  };
  // The answer of the next file dialogs, in order; an empty queue answers "cancelled".
  void answer_next(std::optional<std::string> path);
  std::vector<Request> requests() const;
  std::optional<std::string> pick_file(const std::string& title,
                                       const std::vector<FileFilter>& filters,
                                       const std::string& owner_window) override;

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<Request> requests_;
};

}  // namespace wendrova::platform::headless
