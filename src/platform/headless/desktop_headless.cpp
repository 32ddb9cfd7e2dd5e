/*
 * Keeps windows, a tray icon, an event loop and a file dialog purely in memory, so the program's
 * desktop calls change records that can be read back and user actions can be played by method
 * calls. Setters and getters work under their object's mutex. Where a user action reaches a
 * program handler, the handler is copied under the mutex and called after it is let go, mostly
 * through on_loop_. Those calls capture locals by reference, so on_loop_ must finish the job
 * before it returns. HeadlessLoop supplies the queue, with run_and_wait as its blocking way in.
 */
#include "platform/headless/desktop_headless.h"

#include <algorithm>
#include <utility>

#include "platform/headless/window_service.h"

namespace wendrova::platform::headless {

// ---------------------------------------------------------------- windows

void HeadlessWindows::fail_create(const std::string& label, std::string error) {
  // Holds for one create of this label: create erases the entry when it reports the error, so a
  // second try can succeed. A second call before that replaces the message.
  std::lock_guard lock(mutex_);
  fail_create_[label] = std::move(error);
}

void HeadlessWindows::set_primary_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}

void HeadlessWindows::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessWindows::set_pointer(std::optional<Point> position) {
  std::lock_guard lock(mutex_);
  pointer_ = position;
}

// The window stays visible in the record but loses the focus, and focus leaves it alone until
// unminimize. An unknown label is ignored.
void HeadlessWindows::minimize(const std::string& label) {
  (void)with_window(label, [](HeadlessWindow& w) {
    w.minimized = true;
    w.focused = false;
  });
}

// Plays the user closing a window: the handler is asked first and may cancel, then the window is
// erased, then the handler hears that it is gone. False means an unknown label or a cancelled
// close; without a handler the window simply closes.
bool HeadlessWindows::request_close(const std::string& label) {
  std::function<bool(const std::string&, WindowEventKind)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return false;
    // Copied so that it can run without the mutex, as a handler may well call back into this
    // class. Both events go to this same copy, even if another handler is set in between.
    handler = event_handler_;
  }
  bool cancelled = false;
  // cancelled is read right after this call, so the job must have run by then.
  if (handler) on_loop_([&] { cancelled = handler(label, WindowEventKind::kCloseRequested); });
  if (cancelled) return false;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  // Sent after the erase, so a handler that asks exists for this label gets false.
  if (handler) on_loop_([&] { handler(label, WindowEventKind::kDestroyed); });
  return true;
}

std::optional<HeadlessWindow> HeadlessWindows::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<EmittedEvent> HeadlessWindows::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Both the window label and the event name must match exactly; the order of emission is kept.
std::vector<EmittedEvent> HeadlessWindows::events_for(const std::string& label,
                                                      const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (e.window == label && e.event == event) out.push_back(e);
  return out;
}

// Plays a call from a page. The handler runs on the calling thread, not through on_loop_, and may
// answer at once or later from elsewhere; the future of the returned promise becomes ready with
// the answer.
std::shared_ptr<std::promise<HeadlessWindows::Reply>> HeadlessWindows::call_page(
    const std::string& label, const std::string& command, const std::string& args_json,
    std::optional<std::string> origin) {
  auto promise = std::make_shared<std::promise<Reply>>();
  std::function<void(PageCall)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = page_call_handler_;
  }
  if (!handler) {
    // Answered at once, since no one else would settle the promise and the caller would wait for
    // good.
    promise->set_value({false, "no page call handler"});
    return promise;
  }
  // Shared by the copies of the reply function, so only the first answer counts. A second
  // set_value on the promise would throw.
  auto answered = std::make_shared<std::once_flag>();
  handler(PageCall{label, command, args_json,
                   [promise, answered](bool ok, std::string body) {
                     std::call_once(*answered, [&] { promise->set_value({ok, std::move(body)}); });
                   },
                   origin.value_or(own_origin())});
  return promise;
}

// Checks the scripted failure before the duplicate label, and changes no window when either
// applies.
std::expected<void, std::string> HeadlessWindows::create(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (auto it = fail_create_.find(options.label); it != fail_create_.end()) {
    std::string error = it->second;
    fail_create_.erase(it);
    return std::unexpected(error);
  }
  if (windows_.contains(options.label))
    return std::unexpected("a window with the label `" + options.label + "` already exists");
  HeadlessWindow w;
  w.options = options;
  w.visible = options.visible;
  // A window that starts hidden or cannot take the focus does not get it, even when the options
  // ask for it.
  w.focused = options.visible && options.focused && options.focusable;
  // Options give the size in logical units, while bounds are physical. At scale 1.5 a 400 by 300
  // window becomes 600 by 450; with no monitor the scale is 1.
  double scale = monitor_ ? monitor_->scale : 1.0;
  w.bounds = {0, 0, options.width * scale, options.height * scale};
  if (options.centered && monitor_) {
    // Half of the space left over in the work area goes on each side, and the area's own origin is
    // added. A 600 wide window in a work area from 0 to 1920 gets x = 660.
    w.bounds.x = monitor_->work_area.x + (monitor_->work_area.width - w.bounds.width) / 2;
    w.bounds.y = monitor_->work_area.y + (monitor_->work_area.height - w.bounds.height) / 2;
  }
  // Clears the others before the new window is stored, so at most one window has the focus.
  if (w.focused)
    for (auto& [_, other] : windows_) other.focused = false;
  windows_[options.label] = w;
  return {};
}

// Finds the window and applies f under the mutex, which the short setters and getters share. f
// must stay brief and touch only the window it is given, since the lock is held while it runs.
std::expected<void, std::string> HeadlessWindows::with_window(
    const std::string& label, const std::function<void(HeadlessWindow&)>& f) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found: " + label);
  f(it->second);
  return {};
}

bool HeadlessWindows::exists(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::expected<void, std::string> HeadlessWindows::show(const std::string& label) {
  return with_window(label, [](HeadlessWindow& w) { w.visible = true; });
}

// A hidden window cannot keep the focus. show does not give it back; that takes a call to focus.
std::expected<void, std::string> HeadlessWindows::hide(const std::string& label) {
  return with_window(label, [](HeadlessWindow& w) {
    w.visible = false;
    w.focused = false;
  });
}

// Does not go through with_window because it changes the other windows as well.
std::expected<void, std::string> HeadlessWindows::focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found: " + label);
  // Reported as success with nothing changed: the window exists, but cannot take the focus now,
  // and the window that has it keeps it.
  if (!it->second.options.focusable || !it->second.visible || it->second.minimized) return {};
  for (auto& [_, other] : windows_) other.focused = false;
  it->second.focused = true;
  return {};
}

std::expected<void, std::string> HeadlessWindows::unminimize(const std::string& label) {
  return with_window(label, [](HeadlessWindow& w) { w.minimized = false; });
}

std::expected<bool, std::string> HeadlessWindows::is_visible(const std::string& label) {
  // Filled in by the callback. When the window is missing the callback does not run, and the error
  // is returned in place of this starting value.
  bool visible = false;
  auto r = with_window(label, [&](HeadlessWindow& w) { visible = w.visible; });
  if (!r) return std::unexpected(r.error());
  return visible;
}

std::expected<bool, std::string> HeadlessWindows::is_focused(const std::string& label) {
  bool focused = false;
  auto r = with_window(label, [&](HeadlessWindow& w) { focused = w.focused; });
  if (!r) return std::unexpected(r.error());
  return focused;
}

std::expected<void, std::string> HeadlessWindows::set_ignore_cursor(const std::string& label,
                                                                    bool ignore) {
  return with_window(label, [&](HeadlessWindow& w) { w.ignore_cursor = ignore; });
}

std::expected<void, std::string> HeadlessWindows::set_bounds(const std::string& label,
                                                             const Rect& physical) {
  return with_window(label, [&](HeadlessWindow& w) { w.bounds = physical; });
}

std::expected<Rect, std::string> HeadlessWindows::bounds(const std::string& label) {
  Rect r;
  auto found = with_window(label, [&](HeadlessWindow& w) { r = w.bounds; });
  if (!found) return std::unexpected(found.error());
  return r;
}

std::expected<void, std::string> HeadlessWindows::emit(const std::string& label,
                                                       const std::string& event,
                                                       const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected("window not found: " + label);
  // Recorded before it is passed on and under the same lock, so the record and the service see
  // events in the same order. An event for an unknown window is neither recorded nor delivered.
  events_.push_back({label, event, payload_json});
  if (service_) service_->deliver(label, event, payload_json);
  return {};
}

std::expected<void, std::string> HeadlessWindows::show_note(const std::string& label,
                                                            const std::string& text,
                                                            const std::string& button) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected("window not found: " + label);
  notes_.emplace_back(label, text);
  // A note with a button stays beside later ones.
  if (!button.empty()) note_buttons_[label] = button;
  return {};
}

// An empty string means that no note with a button was shown for this label.
std::string HeadlessWindows::note_button(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = note_buttons_.find(label);
  return it == note_buttons_.end() ? std::string() : it->second;
}

// Does nothing unless a note with a button was shown for the label. The button stays afterwards,
// so it can be pressed again.
void HeadlessWindows::press_note_button(const std::string& label) {
  std::function<bool(const std::string&, WindowEventKind)> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = note_buttons_.find(label);
    if (it == note_buttons_.end() || it->second.empty()) return;
    handler = event_handler_;
  }
  if (handler) on_loop_([&] { handler(label, WindowEventKind::kNoteButton); });
}

std::vector<std::pair<std::string, std::string>> HeadlessWindows::notes() const {
  std::lock_guard lock(mutex_);
  return notes_;
}

std::optional<Monitor> HeadlessWindows::primary_monitor() {
  std::lock_guard lock(mutex_);
  return monitor_;
}

// Takes the first monitor in list order that holds the point, which decides the case of
// overlapping areas. It searches the list from set_monitors, not the one from set_primary_monitor.
std::optional<Monitor> HeadlessWindows::monitor_at(const Point& physical) {
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_) {
    if (rect_holds(m.area, physical)) return m;
  }
  return std::nullopt;
}

std::optional<Point> HeadlessWindows::pointer_position() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

void HeadlessWindows::set_event_handler(
    std::function<bool(const std::string& label, WindowEventKind)> handler) {
  std::lock_guard lock(mutex_);
  event_handler_ = std::move(handler);
}

void HeadlessWindows::set_page_call_handler(std::function<void(PageCall)> handler) {
  std::lock_guard lock(mutex_);
  page_call_handler_ = std::move(handler);
}

void HeadlessWindows::set_page_source(PageSource source) {
  std::lock_guard lock(mutex_);
  page_source_ = std::move(source);
}

// The way in for calls that already carry their own reply function. Unlike call_page it runs the
// handler through on_loop_.
void HeadlessWindows::deliver_page_call(PageCall call) {
  std::function<void(PageCall)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = page_call_handler_;
  }
  if (!handler) {
    // The body is a JSON string with its own quotes.
    call.reply(false, "\"no page call handler\"");
    return;
  }
  // call is moved out of this function's parameter by reference, so the job has to run before this
  // function returns.
  on_loop_([&] { handler(std::move(call)); });
}

void HeadlessWindows::set_window_service(std::unique_ptr<WindowService> service) {
  std::lock_guard lock(mutex_);
  service_ = std::move(service);
}

// Both are defined here, where window_service.h is included, because building and destroying the
// members can need the full WindowService type.
HeadlessWindows::HeadlessWindows() = default;
HeadlessWindows::~HeadlessWindows() = default;

std::optional<PageFile> HeadlessWindows::page_file(const std::string& path) const {
  // Copied so that the source, which is the program's code, runs without the mutex.
  PageSource source;
  {
    std::lock_guard lock(mutex_);
    source = page_source_;
  }
  if (!source) return std::nullopt;
  return source(path);
}

// ---------------------------------------------------------------- tray

void HeadlessTray::fail_create(std::string error) {
  std::lock_guard lock(mutex_);
  fail_create_ = std::move(error);
}

std::optional<HeadlessTray::Icon> HeadlessTray::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

std::vector<TrayItem> HeadlessTray::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

// Plays the user's click. An unknown or disabled item does nothing, and an item taken out by
// remove_item counts as unknown.
void HeadlessTray::click(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(menu_.begin(), menu_.end(),
                           [&](const TrayItem& i) { return i.id == item_id; });
    if (it == menu_.end() || !it->enabled) return;
    handler = click_handler_;
  }
  if (handler) on_loop_([&] { handler(item_id); });
}

void HeadlessTray::set_host(bool present) {
  std::lock_guard lock(mutex_);
  host_ = present;
}

bool HeadlessTray::has_host() {
  std::lock_guard lock(mutex_);
  return host_;
}

// A scripted failure is used up by one call. Both errors leave an earlier icon and menu as they
// were; success replaces them together.
std::expected<void, std::string> HeadlessTray::create(const std::string& id, const TrayImage& image,
                                                      const std::string& tooltip,
                                                      const std::vector<TrayItem>& menu) {
  std::lock_guard lock(mutex_);
  if (fail_create_) {
    std::string error = *fail_create_;
    fail_create_.reset();
    return std::unexpected(error);
  }
  if (image.png.empty()) return std::unexpected(std::string("tray image is empty"));
  icon_ = Icon{id, image.png, tooltip, image};
  menu_ = menu;
  return {};
}

bool HeadlessTray::exists(const std::string& id) {
  std::lock_guard lock(mutex_);
  return icon_ && icon_->id == id;
}

std::expected<void, std::string> HeadlessTray::set_image(const std::string& id,
                                                         const TrayImage& image) {
  std::lock_guard lock(mutex_);
  if (!icon_ || icon_->id != id) return std::unexpected("tray icon not found: " + id);
  // image holds the PNG bytes alone and full the whole TrayImage; they are changed together so
  // that they agree.
  icon_->image = image.png;
  icon_->full = image;
  return {};
}

std::expected<void, std::string> HeadlessTray::set_tooltip(const std::string& id,
                                                           const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  if (!icon_ || icon_->id != id) return std::unexpected("tray icon not found: " + id);
  icon_->tooltip = tooltip;
  return {};
}

std::expected<void, std::string> HeadlessTray::set_item_text(const std::string& item_id,
                                                             const std::string& text) {
  std::lock_guard lock(mutex_);
  for (auto& item : menu_) {
    if (item.id == item_id) {
      item.text = text;
      return {};
    }
  }
  // An item taken out of the menu can still get a new text, as remove_item keeps a copy of it
  // under its id.
  if (auto it = detached_.find(item_id); it != detached_.end()) {
    it->second.text = text;
    return {};
  }
  return std::unexpected("menu item not found: " + item_id);
}

std::expected<void, std::string> HeadlessTray::set_item_enabled(const std::string& item_id,
                                                                bool enabled) {
  std::lock_guard lock(mutex_);
  for (auto& item : menu_) {
    if (item.id == item_id) {
      item.enabled = enabled;
      return {};
    }
  }
  return std::unexpected("menu item not found: " + item_id);
}

// The position holds only until the next insert or remove, which shift the items behind it.
std::optional<std::size_t> HeadlessTray::item_index(const std::string& item_id) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < menu_.size(); ++i)
    if (menu_[i].id == item_id) return i;
  return std::nullopt;
}

std::expected<void, std::string> HeadlessTray::insert_item(std::size_t index,
                                                           const TrayItem& item) {
  std::lock_guard lock(mutex_);
  // An index equal to the size appends: with 3 items, 3 is accepted and 4 refused. The test comes
  // first, so a refused insert leaves the item detached.
  if (index > menu_.size()) return std::unexpected(std::string("menu position out of range"));
  TrayItem placed = item;
  if (auto it = detached_.find(item.id); it != detached_.end()) detached_.erase(it);
  menu_.insert(menu_.begin() + static_cast<std::ptrdiff_t>(index), placed);
  return {};
}

std::expected<void, std::string> HeadlessTray::remove_item(const std::string& item_id) {
  std::lock_guard lock(mutex_);
  auto it =
      std::find_if(menu_.begin(), menu_.end(), [&](const TrayItem& i) { return i.id == item_id; });
  if (it == menu_.end()) return std::unexpected("menu item not found: " + item_id);
  // Copied before the erase, which ends the iterator's use. The copy is what set_item_text finds
  // while the item is out of the menu.
  detached_[item_id] = *it;
  menu_.erase(it);
  return {};
}

void HeadlessTray::set_click_handler(std::function<void(const std::string& item_id)> handler) {
  std::lock_guard lock(mutex_);
  click_handler_ = std::move(handler);
}

// ---------------------------------------------------------------- event loop

int HeadlessLoop::run() {
  std::unique_lock lock(mutex_);
  main_ = std::this_thread::get_id();
  running_ = true;
  for (;;) {
    cv_.wait(lock, [&] { return !jobs_.empty() || exit_code_.has_value(); });
    // A quit alone does not end the loop: jobs accepted so far run first, as do those that they
    // post in turn.
    if (exit_code_ && jobs_.empty()) break;
    if (exit_code_) {
      // Jobs posted before the quit still run, in order.
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // The job runs unlocked, so it can post more work or call quit itself.
    lock.unlock();
    job();
    lock.lock();
    // Counted after the job has returned, so drain waits for finished work and not just for jobs
    // taken off the queue.
    ++done_;
    lock.unlock();
    cv_.notify_all();
    lock.lock();
  }
  running_ = false;
  // Set under the same hold of the lock as the last look at the queue. No post can slip in
  // between, so each job that post accepted has been run.
  ended_ = true;
  cv_.notify_all();
  return *exit_code_;
}

// The waiters are woken once the lock is let go: woken under it, the loop would only block on
// the lock again, one more wake-up for every job.
void HeadlessLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins; later calls to quit do not change what run returns.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

// Accepted before run starts as well; such jobs wait in the queue. Once the loop has ended the job
// is refused and not run.
std::expected<void, std::string> HeadlessLoop::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return std::unexpected(std::string("the event loop has ended"));
    jobs_.push_back(std::move(job));
    ++posted_;
  }
  cv_.notify_all();
  return {};
}

bool HeadlessLoop::on_main_thread() {
  std::lock_guard lock(mutex_);
  // running_ is tested too, because main_ keeps the thread's id after run has returned.
  return running_ && std::this_thread::get_id() == main_;
}

bool HeadlessLoop::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Runs job exactly once and returns after it is done, on whichever thread fits: the loop's when it
// runs, the caller's when it does not.
void HeadlessLoop::run_and_wait(const std::function<void()>& job) {
  // On the main thread, waiting for a posted job would never end, because the loop could not reach
  // it until this call returned.
  if (!running() || on_main_thread()) {
    job();
    return;
  }
  // Shared with the posted job, so the promise outlives set_value even when the waiter wakes and
  // leaves this function first.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // job can be captured by reference since this function does not return before it has run.
  if (!post([&job, done] {
        job();
        done->set_value();
      })) {
    // The loop ended between the test above and the post, so the job was refused and runs here
    // instead.
    job();
    return;
  }
  future.wait();
}

bool HeadlessLoop::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Fixed at the call, so jobs posted later do not lengthen the wait. With 5 posted and 3 done it
  // waits for the count to reach 5. False means that the limit passed first.
  std::uint64_t target = posted_;
  return cv_.wait_for(lock, limit, [&] { return done_ >= target || ended_; });
}

// ---------------------------------------------------------------- dialogs

void HeadlessDialogs::answer_next(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(path));
}

std::vector<HeadlessDialogs::Request> HeadlessDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Answers at once from the scripted queue, oldest first, and records the request even when no
// answer is ready. An empty queue gives the same result as a scripted none: no file picked.
std::optional<std::string> HeadlessDialogs::pick_file(const std::string& title,
                                                      const std::vector<FileFilter>& filters,
                                                      const std::string& owner_window) {
  std::lock_guard lock(mutex_);
  requests_.push_back({title, filters, owner_window});
  if (answers_.empty()) return std::nullopt;
  auto answer = answers_.front();
  answers_.pop_front();
  return answer;
}

}  // namespace wendrova::platform::headless
