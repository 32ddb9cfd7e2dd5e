// The headless backend: an in-process desktop that tests script and read. It behaves like a
// real desktop wherever the program relies on it (a hidden window reports itself hidden, a
// taken shortcut cannot be registered, a failing rename fails).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/audio_headless.h"
#include "platform/headless/input_headless.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace wendrova::platform::headless {

class WindowService;

// Files on the real file system, with failures that a test can plan. With
// WENDROVA_HEADLESS_KILL_AT=n in the environment the process ends abruptly (SIGKILL) at the
// n-th change of the file system: a create, a write (after half of its bytes), a sync, a
// rename, a new folder, a copy or a removal. A test sees so what a kill at each step leaves.
// WENDROVA_HEADLESS_CHANGES=file keeps the number of changes so far in that file.
class HeadlessFiles : public Files {
 public:
  HeadlessFiles();
  ~HeadlessFiles() override;
  HeadlessFiles(const HeadlessFiles&) = delete;
  HeadlessFiles& operator=(const HeadlessFiles&) = delete;
  // The changes of the file system made through this object so far.
  std::uint64_t changes() const { return changes_.load(); }
  // Counts one change; ends the process when it is the chosen one.
  void change();
  bool next_change_kills() const;

  enum class Op {
    kCreateNew,
    kCreateTruncate,
    kOpenRead,
    kRename,
    kSyncDir,
    kCreateDirs,
    kLock,
    kCopy,
    kSetModified,
    kRemove,
    kFreeSpace,
    kOpenReadWrite,
    kOpenAppend,
    kWrite  // a write into an open file (write_all, write_at), by the path it was opened with
  };
  // The next `times` calls of op whose (first) path contains path_part fail with errno `code`.
  void fail(Op op, const std::string& path_part, int code, int times = 1);
  // The failure planned for the next write into the file opened at path, if any.
  std::optional<base::OsError> planned_write_failure(const Path& path);
  // free_space answers this number instead of the real one.
  void set_free_space(std::optional<std::uint64_t> bytes);

  std::expected<std::unique_ptr<File>, base::OsError> create_new(const Path& path) override;
  std::expected<std::unique_ptr<File>, base::OsError> create_truncate(const Path& path) override;
  std::expected<std::unique_ptr<File>, base::OsError> open_read(const Path& path) override;
  std::expected<std::unique_ptr<File>, base::OsError> open_read_write(const Path& path) override;
  std::expected<std::unique_ptr<File>, base::OsError> open_append(const Path& path) override;
  std::expected<void, base::OsError> rename_replace(const Path& from, const Path& to) override;
  std::expected<void, base::OsError> sync_dir(const Path& dir) override;
  std::expected<void, base::OsError> create_dirs(const Path& dir) override;
  std::expected<std::unique_ptr<FileLock>, base::OsError> lock(const Path& path, LockKind kind,
                                                               bool wait) override;
  std::expected<std::uint64_t, base::OsError> copy_file(const Path& from, const Path& to) override;
  std::expected<void, base::OsError> set_modified_ms(const Path& path,
                                                     std::uint64_t unix_ms) override;
  std::expected<std::uint64_t, base::OsError> modified_ms(const Path& path) override;
  std::expected<Path, base::OsError> canonical(const Path& path) override;
  std::expected<std::uint64_t, base::OsError> free_space(const Path& path) override;
  std::expected<void, base::OsError> remove_file(const Path& path) override;

 private:
  std::optional<base::OsError> planned_failure(Op op, const Path& path);
  std::expected<std::unique_ptr<File>, base::OsError> counted(
      std::expected<std::unique_ptr<File>, base::OsError> file, const Path& path);
  struct Failure {
    Op op;
    std::string path_part;
    int code;
    int times;
  };
  std::unique_ptr<Files> real_ = posix::make_files();
  std::atomic<std::uint64_t> changes_{0};
  std::uint64_t kill_at_ = 0;
  std::unique_ptr<File> changes_file_;  // where the count is kept, when asked for
  std::mutex changes_mutex_;
  std::uint64_t told_ = 0;  // the highest count written to changes_fd_
  std::mutex mutex_;
  std::vector<Failure> failures_;
  std::optional<std::uint64_t> free_space_;
};

class HeadlessSystem : public System {
 public:
  // Overrides of the real environment; std::nullopt hides a variable.
  void set_env(const std::string& name, std::optional<std::string> value);
  void set_locale(std::string name);
  bool kept_awake() const;

  std::optional<std::string> env(const std::string& name) override;
  std::uint32_t process_id() override;
  bool process_running(std::uint32_t pid) override;
  std::string locale_name() override;
  std::string os_version() override;
  void keep_awake(bool on) override;
  std::optional<std::string> default_local_data_dir() override;
  // As a desktop finds it, from this environment (XDG_DOWNLOAD_DIR first).
  std::optional<std::string> downloads_dir() override;

 private:
  std::unique_ptr<System> real_ = posix::make_system();  // the process itself: id, others
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> env_;
  std::string locale_ = "de-DE";
  bool awake_ = false;
};

// A reversible per-user transform, with the two failures a test needs.
class HeadlessProtector : public Protector {
 public:
  enum class Mode { kWorking, kBroken };
  void set_mode(Mode mode);
  // While set, protecting a plain text that contains this part fails.
  void fail_for(std::optional<std::string> plain_part);

  std::expected<std::string, std::string> protect(const std::string& plain) override;
  std::expected<std::string, std::string> unprotect(const std::string& sealed) override;

 private:
  std::mutex mutex_;
  Mode mode_ = Mode::kWorking;
  std::optional<std::string> fail_for_;
};

class HeadlessKeyboard : public KeyboardLayout {
 public:
  enum class Layout { kUs, kGerman };
  void set_layout(Layout layout);
  std::uint32_t key_at_scan(std::uint32_t scan_code) override;
  std::uint32_t char_of_key(std::uint32_t virtual_key) override;

 private:
  std::mutex mutex_;
  Layout layout_ = Layout::kUs;
};

class HeadlessHotKeys : public HotKeys {
 public:
  // Another program holds this shortcut.
  void set_taken(const Shortcut& shortcut, bool taken);
  // Delivers a press or release of a registered shortcut on the calling thread; false when it
  // is not registered (a real desktop would not deliver it). at: when the key went down or up
  // by the sender's own steady clock, as a desktop stamps its key events; a release stamped
  // after a stamped press says how long the key was held, however late either is handled.
  bool press(const Shortcut& shortcut, std::optional<std::chrono::milliseconds> at = {});
  bool release(const Shortcut& shortcut, std::optional<std::chrono::milliseconds> at = {});
  // Every register and unregister, in order: "register control+alt+Space", ...
  std::vector<std::string> calls() const;
  std::vector<Shortcut> registered() const;

  void set_handler(std::function<void(const Shortcut&, KeyState)> handler) override;
  void set_timed_handler(HotKeyHandler handler) override;
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;
  bool is_registered(const Shortcut& shortcut) override;

 private:
  bool deliver(const Shortcut& shortcut, KeyState state,
               std::optional<std::chrono::milliseconds> at);
  mutable std::mutex mutex_;
  HotKeyHandler handler_;
  // The stamped presses of the keys that are down.
  std::vector<std::pair<Shortcut, std::chrono::milliseconds>> pressed_at_;
  std::vector<Shortcut> registered_;
  std::vector<Shortcut> taken_;
  std::vector<std::string> calls_;
};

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

class HeadlessAutostart : public Autostart {
 public:
  void set_failing(bool query_fails, bool enable_fails);
  std::expected<bool, std::string> is_enabled(const std::string& name) override;
  std::expected<void, std::string> enable(const std::string& name,
                                          const std::vector<std::string>& args) override;
  std::expected<void, std::string> disable(const std::string& name) override;
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> enabled_;
  bool query_fails_ = false, enable_fails_ = false;
  std::vector<std::string> calls_;
};

class HeadlessUrls : public UrlOpener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> open_folder(const std::string& folder) override;
  std::expected<void, std::string> reveal_file(const std::string& file) override;
  std::vector<std::string> opened() const;
  // The folders opened and the files revealed, in order.
  std::vector<std::string> folders() const;
  std::vector<std::string> revealed() const;
  // The next opener calls fail with this text, as a desktop without a handler does.
  void fail_next(std::optional<std::string> error);
  // Called with every URL the program opens (a test plays the browser).
  void on_open(std::function<void(const std::string&)> browser);

 private:
  std::optional<std::string> planned_failure();
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> folders_;
  std::vector<std::string> revealed_;
  std::optional<std::string> fail_;
  std::function<void(const std::string&)> browser_;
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

// Records the packages it is given and the restarts asked for instead of doing them; a test
// can make the next installs fail.
class HeadlessInstaller : public Installer {
 public:
  void fail_next(InstallError error, int times = 1);
  std::vector<std::string> installed() const;
  int restarts() const;

  PackageKind package_kind() override;
  // Keeps the package's bytes for the test to look at.
  std::expected<void, InstallError> install(const std::filesystem::path& package) override;
  std::expected<void, std::string> restart() override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> installed_;
  std::optional<InstallError> failure_;
  int failures_left_ = 0;
  int restarts_ = 0;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  std::string name() const override { return "headless"; }
  Files& files() override { return files_; }
  System& system() override { return system_; }
  Protector& protector() override { return protector_; }
  KeyboardLayout& keyboard() override { return keyboard_; }
  HotKeys& hotkeys() override { return hotkeys_; }
  Windows& windows() override { return windows_; }
  Tray& tray() override { return tray_; }
  EventLoop& loop() override { return loop_; }
  SingleInstance& single_instance() override { return *single_instance_; }
  Autostart& autostart() override { return autostart_; }
  UrlOpener& urls() override { return urls_; }
  Dialogs& dialogs() override { return dialogs_; }
  Clipboard& clipboard() override { return clipboard_; }
  KeyInjector& keys() override { return keys_; }
  Foreground& foreground() override { return foreground_; }
  Audio& audio() override { return audio_; }
  Volume& volume() override { return volume_; }
  Installer& installer() override { return installer_; }

  HeadlessFiles files_;
  HeadlessSystem system_;
  HeadlessProtector protector_;
  HeadlessKeyboard keyboard_;
  HeadlessHotKeys hotkeys_;
  HeadlessWindows windows_;
  HeadlessTray tray_;
  HeadlessLoop loop_;
  std::unique_ptr<SingleInstance> single_instance_;
  HeadlessAutostart autostart_;
  HeadlessUrls urls_;
  HeadlessDialogs dialogs_;
  HeadlessClipboard clipboard_;
  HeadlessKeys keys_;
  HeadlessForeground foreground_;
  HeadlessAudio audio_;
  HeadlessVolume volume_;
  HeadlessInstaller installer_;
};

// Creates a fresh headless backend, installs it and returns it.
HeadlessBackend& install();

// Text form of a shortcut for logs: "control+alt+Space".
std::string shortcut_text(const Shortcut& shortcut);

}  // namespace wendrova::platform::headless
