// shell: the application framework and its runtime. May use platform and base.
// The desktop application framework: a builder with services, shared state, a set-up hook,
// window-event and command handlers; a handle for everything that runs later; the event loop
// on the main thread with its run events.
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "platform/platform.h"

namespace wendrova::shell {

class Runtime;
class AppHandle;

// The two windows whose pages may call commands.
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kBarWindowLabel = "overlay";

// The answer of a call that was dropped without one.
inline constexpr const char* kDroppedReply = "Der Befehl wurde abgebrochen.";

// The answer to one page command; may be given from any thread, once (later ones are dropped).
// A call that is dropped unanswered is answered with kDroppedReply.
class Reply {
 public:
  explicit Reply(std::function<void(bool ok, std::string json_or_error)> send);
  void ok(const base::Json& value) const;
  void fail(const std::string& message) const;
  // A failure whose payload is JSON (an object with a message, say).
  void fail_json(const base::Json& value) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string window;
  std::string command;
  base::Json args;
  Reply reply;
};

struct WindowEvent {
  platform::WindowEventKind kind;
  // For a close request: set to keep the window.
  bool prevent_close = false;
};

enum class RunEventKind { kReady, kExitRequested, kExit };

struct RunEvent {
  RunEventKind kind;
  // kExitRequested: the code of an explicit exit, none when the last window closed.
  std::optional<int> code;
  // kExitRequested: set by the handler to keep running.
  bool prevent_exit = false;
};

// A service started when the application is built, in the order of registration.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  // Fails the build with a text; a second start of a single-instance service ends the
  // process here.
  virtual std::expected<void, std::string> start(AppHandle& app) = 0;
};

struct AppInner;

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}

  // Shared state by type; asking for a type that was not registered is a fatal error.
  template <class T>
  T& state() const {
    auto* found = find_state(std::type_index(typeid(T)));
    if (found == nullptr) missing_state(typeid(T).name());
    return *std::any_cast<std::shared_ptr<T>&>(*found);
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    auto* found = find_state(std::type_index(typeid(T)));
    if (found == nullptr) return nullptr;
    return std::any_cast<std::shared_ptr<T>&>(*found);
  }

  platform::Windows& windows() const;
  platform::Tray& tray() const;
  platform::HotKeys& hotkeys() const;
  Runtime& runtime() const;

  // Sends an event with a JSON payload to one window's page.
  std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                           const base::Json& payload) const;
  // Runs a job on the main thread; fails once the loop has ended.
  std::expected<void, std::string> run_on_main(std::function<void()> job) const;
  // An orderly exit with a code: the run-event handler sees the request, then the exit.
  void exit(int code) const;
  // An orderly exit with code 0 after which the program starts anew with the arguments of this
  // start (the platform installer's restart). Returns at once.
  void restart() const;
  // The handler for SIGTERM/SIGINT; an exit with code 0 unless set.
  void set_quit_signal_handler(std::function<void(AppHandle)> handler) const;
  bool valid() const { return inner_ != nullptr; }
  // Runs the job now on the calling thread; while the set-up hook runs, it runs right after the
  // hook instead, on the main thread and in the order given. Input from a backend's own thread
  // goes through here, so nothing acts on the application before it is set up.
  void after_setup(std::function<void()> job) const;

 private:
  std::any* find_state(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* type);
  std::shared_ptr<AppInner> inner_;
};

// Whether a page of that window may call one of the shell's own operations ("listen",
// "unlisten", "emit", "emit_to", or any other name a page tries); own_page: the page is one of
// the program's own, not one from elsewhere.
using PageAccess =
    std::function<bool(const std::string& window, const std::string& operation, bool own_page)>;

class App;

class Builder {
 public:
  Builder();
  Builder& service(std::unique_ptr<Service> service);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.emplace_back(std::type_index(typeid(T)), std::any(std::move(value)));
    return *this;
  }
  Builder& setup(std::function<std::expected<void, std::string>(AppHandle&)> hook);
  Builder& on_window_event(
      std::function<void(AppHandle&, const std::string& label, WindowEvent&)> handler);
  // Returns true when it took the call; a call it did not take is answered with
  // "Command {name} not found".
  Builder& invoke_handler(std::function<bool(AppHandle&, Invoke&)> handler);
  // The access list of the shell's own operations; without one, pages may call none of them.
  Builder& page_access(PageAccess check);
  // Starts the services in order; a failure is returned.
  std::expected<App, std::string> build();

 private:
  std::vector<std::unique_ptr<Service>> services_;
  std::vector<std::pair<std::type_index, std::any>> states_;
  std::function<std::expected<void, std::string>(AppHandle&)> setup_;
  std::function<void(AppHandle&, const std::string&, WindowEvent&)> window_handler_;
  std::function<bool(AppHandle&, Invoke&)> invoke_handler_;
  PageAccess page_access_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
  AppHandle handle() const { return AppHandle(inner_); }
  // Runs the event loop on the calling thread: the set-up hook first (its failure is fatal),
  // then events until an exit that is not prevented. Returns the exit code.
  int run(std::function<void(AppHandle&, RunEvent&)> on_run_event);

 private:
  std::shared_ptr<AppInner> inner_;
};

// --- services ---------------------------------------------------------------------------

// Only one desktop instance per user: a second start hands its arguments to on_second (on the
// main thread of the first) and ends with exit code 0.
std::unique_ptr<Service> single_instance_service(
    std::string app_id,
    std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second,
    std::vector<std::string> args);
// The service's hand-over alone, for a start that has opened nothing of the desktop yet: true
// when the instance that runs took args and this process's working folder.
bool hand_over_to_running_instance(const std::string& app_id, const std::vector<std::string>& args);

// Delivers every registered shortcut's press and release to the handler.
// On a release it gives how long the key was held by the desktop's time stamps, where it has
// them.
std::unique_ptr<Service> global_hotkey_service(
    std::function<void(AppHandle&, const platform::Shortcut&, platform::KeyState,
                       std::optional<std::chrono::milliseconds>)>
        handler);

}  // namespace wendrova::shell
