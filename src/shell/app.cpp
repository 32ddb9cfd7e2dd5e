/*
 * Connects services, window events, page calls and quit signals to one shared AppInner and runs
 * the application's event loop over it. Builder collects the callbacks and services; build moves
 * them into the AppInner, starts the services and then installs the window and page-call handlers.
 * run posts the set-up hook as a loop job, delivers what was held back meanwhile and reports
 * ready; after the loop it reports the exit, shuts the runtime down and restarts if asked. Exit
 * requests pass through request_exit, where the run-event handler can refuse them.
 */
#include "shell/app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include "base/path_text.h"
#include "platform/page_wire.h"
#include "shell/panic.h"
#include "shell/runtime.h"

namespace wendrova::shell {

// Shared by the handles. The window, page-call and quit-signal callbacks hold it weakly and do
// nothing much once it is gone; jobs posted to the loop hold it strongly, so it lives until they
// have run.
struct AppInner {
  std::vector<std::pair<std::type_index, std::any>> states;
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  std::function<void(AppHandle&, const std::string&, WindowEvent&)> window_handler;
  std::function<bool(AppHandle&, Invoke&)> invoke_handler;
  PageAccess page_access;
  std::function<void(AppHandle&, RunEvent&)> run_handler;
  std::unique_ptr<Runtime> runtime;
  std::vector<std::unique_ptr<Service>> services;
  // Guards quit_signal_handler, which one thread may set while the signal callback copies it.
  std::mutex mutex;
  std::function<void(AppHandle)> quit_signal_handler;
  // Set once an exit is accepted, so that windows destroyed during the shutdown do not post
  // another exit request.
  std::atomic<bool> exiting = false;
  // Read by run after the loop has ended; setting it starts nothing by itself.
  std::atomic<bool> restart = false;
  // Jobs that came in while the set-up hook ran, delivered after it.
  std::mutex setup_mutex;
  // Guarded by setup_mutex together with after_setup. It stays true while the queue is being
  // drained, not just while the hook runs.
  bool in_setup = false;
  std::deque<std::function<void()>> after_setup;
};

// ---------------------------------------------------------------- reply

struct Reply::State {
  std::function<void(bool, std::string)> send;
  // The first of ok, fail_json and the destructor uses this flag up; later answers are dropped
  // silently.
  std::once_flag once;
  // A call whose last reply goes away unanswered (a task that never ran, a body that forgot)
  // still gets its one answer.
  ~State() {
    std::call_once(once, [&] { send(false, base::to_compact_json(base::Json(kDroppedReply))); });
  }
};

Reply::Reply(std::function<void(bool ok, std::string json_or_error)> send)
    : state_(std::make_shared<State>()) {
  // Copies of a Reply share this state, so an answer through one copy counts for them all.
  state_->send = std::move(send);
}

void Reply::ok(const base::Json& value) const {
  std::call_once(state_->once, [&] { state_->send(true, base::to_compact_json(value)); });
}

// The message becomes a JSON string, so the page gets valid JSON for errors too.
void Reply::fail(const std::string& message) const { fail_json(base::Json(message)); }

void Reply::fail_json(const base::Json& value) const {
  std::call_once(state_->once, [&] { state_->send(false, base::to_compact_json(value)); });
}

// ---------------------------------------------------------------- handle

std::any* AppHandle::find_state(std::type_index type) const {
  if (!inner_) return nullptr;
  // A linear search by exact type. The list is not changed after build fills it, so the returned
  // pointer holds as long as the AppInner does.
  for (auto& [t, value] : inner_->states)
    if (t == type) return &value;
  return nullptr;
}

void AppHandle::missing_state(const char* type) {
  panic(std::string("state not managed for type ") + type);
}

platform::Windows& AppHandle::windows() const { return platform::windows(); }
platform::Tray& AppHandle::tray() const { return platform::tray(); }
platform::HotKeys& AppHandle::hotkeys() const { return platform::hotkeys(); }
Runtime& AppHandle::runtime() const { return *inner_->runtime; }

std::expected<void, std::string> AppHandle::emit_to(const std::string& label,
                                                    const std::string& event,
                                                    const base::Json& payload) const {
  return platform::windows().emit(label, event, base::to_compact_json(payload));
}

std::expected<void, std::string> AppHandle::run_on_main(std::function<void()> job) const {
  return platform::loop().post(std::move(job));
}

namespace {

// Asks the run-event handler, then ends the loop unless the request was prevented.
void request_exit(const std::shared_ptr<AppInner>& inner, std::optional<int> code) {
  AppHandle handle(inner);
  RunEvent event{RunEventKind::kExitRequested, code, false};
  if (inner->run_handler) inner->run_handler(handle, event);
  if (event.prevent_exit) return;
  // Set before the loop is told to quit, so a window destroyed from here on finds it set. A
  // request without a code ends with 0.
  inner->exiting = true;
  platform::loop().quit(code.value_or(0));
}

}  // namespace

void AppHandle::exit(int code) const {
  auto inner = inner_;
  // The run-event handler is to be asked on the main thread. There it is asked at once, before
  // exit returns; from another thread the request is posted and exit returns without waiting.
  if (platform::loop().on_main_thread()) {
    request_exit(inner, code);
    return;
  }
  auto posted = platform::loop().post([inner, code] { request_exit(inner, code); });
  // When the loop takes no more jobs, it is told to quit directly, and the handler gets no chance
  // to prevent that.
  if (!posted) platform::loop().quit(code);
}

void AppHandle::restart() const {
  // The flag must be set before exit, which may handle the request at once. The new start comes
  // only after run has left the loop and shut the runtime down.
  inner_->restart = true;
  exit(0);
}

void AppHandle::set_quit_signal_handler(std::function<void(AppHandle)> handler) const {
  std::lock_guard lock(inner_->mutex);
  inner_->quit_signal_handler = std::move(handler);
}

// ---------------------------------------------------------------- builder

Builder::Builder() = default;

Builder& Builder::service(std::unique_ptr<Service> service) {
  // Order matters: build starts the services in the order they were added and stops at the first
  // failure.
  services_.push_back(std::move(service));
  return *this;
}

Builder& Builder::setup(std::function<std::expected<void, std::string>(AppHandle&)> hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(
    std::function<void(AppHandle&, const std::string& label, WindowEvent&)> handler) {
  window_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(std::function<bool(AppHandle&, Invoke&)> handler) {
  // The handler returns false for a command it does not know, and the page then gets a "not found"
  // error.
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::page_access(PageAccess check) {
  // Without a check, all shell operations are refused.
  page_access_ = std::move(check);
  return *this;
}

namespace {

// The shell's own operations that a page reaches, each only where the access list grants it:
// subscribing to a window's events (the page bridge keeps the subscription) and sending one.
void run_shell_operation(const AppInner& inner, const platform::PageCall& call,
                         const Reply& reply) {
  // The caller has already matched the prefix, so the substring starts within the command's text.
  const std::string operation = call.command.substr(platform::kShellOperationPrefix.size());
  // A foreign origin is not refused here; the access check is told of it and decides.
  const bool own_page = call.origin == platform::windows().own_origin();
  if (!inner.page_access || !inner.page_access(call.window, operation, own_page)) {
    return reply.fail("Operation " + operation + " not allowed on window `" + call.window +
                      "` from origin `" + call.origin + "`");
  }
  // Empty arguments count as an empty object. Text that does not parse, or is not an object,
  // leaves event null and ends in the error about the event name.
  auto args = base::parse_json_strict(call.args_json.empty() ? "{}" : call.args_json);
  const base::Json* event = nullptr;
  if (args && args->is_object()) {
    if (auto it = args->find("event"); it != args->end() && it->is_string()) event = &*it;
  }
  if (event == nullptr) return reply.fail("Operation " + operation + " needs an event name");
  if (operation == "listen" || operation == "unlisten") return reply.ok(nullptr);
  // args is an object here, since the event was found in it. An event without a payload is sent
  // with a default JSON value.
  const std::string payload = base::to_compact_json(args->value("payload", base::Json()));
  if (operation == "emit") {
    // Errors are ignored, so a window that does not exist does not keep the other from getting the
    // event.
    for (const char* label : {kMainWindowLabel, kBarWindowLabel}) {
      (void)platform::windows().emit(label, event->get<std::string>(), payload);
    }
    return reply.ok(nullptr);
  }
  if (operation == "emit_to") {
    auto target = args->find("target");
    if (target == args->end() || !target->is_string()) {
      return reply.fail("Operation emit_to needs a target window");
    }
    // Unlike emit, this names one window, so the page learns when sending to it failed.
    auto sent =
        platform::windows().emit(target->get<std::string>(), event->get<std::string>(), payload);
    if (!sent) return reply.fail(sent.error());
    return reply.ok(nullptr);
  }
  reply.fail("Operation " + operation + " not found");
}

}  // namespace

// The builder's parts are moved out, so a builder serves for one build.
std::expected<App, std::string> Builder::build() {
  auto inner = std::make_shared<AppInner>();
  inner->states = std::move(states_);
  inner->setup = std::move(setup_);
  inner->window_handler = std::move(window_handler_);
  inner->invoke_handler = std::move(invoke_handler_);
  inner->page_access = std::move(page_access_);
  // Must exist before the services start, because their handle gives access to it.
  inner->runtime = std::make_unique<Runtime>();
  inner->services = std::move(services_);

  AppHandle handle(inner);
  for (auto& service : inner->services) {
    // A service may end the process here, as the single-instance one does, or make build fail with
    // its name before the error. The window and page-call handlers are not yet installed at this
    // point.
    auto started = service->start(handle);
    if (!started) return std::unexpected(service->name() + ": " + started.error());
  }

  // The platform keeps the handlers below. A strong pointer in them would keep the AppInner alive
  // as long as they are installed.
  std::weak_ptr<AppInner> weak = inner;
  platform::windows().set_event_handler([weak](const std::string& label,
                                               platform::WindowEventKind kind) {
    auto inner = weak.lock();
    if (!inner) return false;
    AppHandle handle(inner);
    WindowEvent event{kind, false};
    if (inner->window_handler) inner->window_handler(handle, label, event);
    if (kind == platform::WindowEventKind::kDestroyed) {
      // The last window gone: an exit request without a code, which the handler may prevent.
      bool any_left = platform::windows().exists("main") || platform::windows().exists("overlay");
      // The request is posted, not made here, so this callback can return to the window code
      // before the run-event handler is asked.
      if (!any_left && !inner->exiting) {
        (void)platform::loop().post([inner] { request_exit(inner, std::nullopt); });
      }
    }
    // Only a close request can be cancelled; prevent_close set for another kind of event has no
    // effect.
    return kind == platform::WindowEventKind::kCloseRequested && event.prevent_close;
  });

  platform::windows().set_page_call_handler([weak](platform::PageCall call) {
    auto inner = weak.lock();
    // Made before the checks so that each early return can answer through it. If nobody answers,
    // dropping the last copy does.
    Reply reply(call.reply);
    if (!inner) {
      reply.fail("application ended");
      return;
    }
    // The shell's own operations are the access list's to grant; none reaches the commands.
    if (call.command.starts_with(platform::kShellOperationPrefix)) {
      run_shell_operation(*inner, call, reply);
      return;
    }
    // Only the application's own pages in its own two windows reach the commands: a page that
    // navigated elsewhere, or a window the program did not make, gets nothing.
    if (call.window != kMainWindowLabel && call.window != kBarWindowLabel) {
      reply.fail("Command " + call.command + " not allowed from window `" + call.window + "`");
      return;
    }
    if (call.origin != platform::windows().own_origin()) {
      reply.fail("Command " + call.command + " not allowed from origin `" + call.origin + "`");
      return;
    }
    auto args = base::parse_json_strict(call.args_json.empty() ? "{}" : call.args_json);
    if (!args) {
      reply.fail("invalid args for command " + call.command + ": " + args.error());
      return;
    }
    AppHandle handle(inner);
    // Carries a copy of the reply, so the handler may keep it and answer after this callback has
    // returned.
    Invoke invoke{call.window, call.command, std::move(*args), reply};
    bool taken = inner->invoke_handler && inner->invoke_handler(handle, invoke);
    if (!taken) reply.fail("Command " + call.command + " not found");
  });

  return App(inner);
}

void AppHandle::after_setup(std::function<void()> job) const {
  {
    std::lock_guard lock(inner_->setup_mutex);
    // The queue is used until run has drained it. At other times the job runs right here, on the
    // caller's thread and before after_setup returns.
    if (inner_->in_setup) {
      inner_->after_setup.push_back(std::move(job));
      return;
    }
  }
  // Called with the mutex released, because the job may call after_setup itself.
  job();
}

// ---------------------------------------------------------------- run

int App::run(std::function<void(AppHandle&, RunEvent&)> on_run_event) {
  // Set before the loop runs, since the jobs posted below read it without a lock.
  inner_->run_handler = std::move(on_run_event);
  auto inner = inner_;

  platform::on_quit_signal([weak = std::weak_ptr<AppInner>(inner)] {
    auto inner = weak.lock();
    if (!inner) return;
    std::function<void(AppHandle)> handler;
    {
      std::lock_guard lock(inner->mutex);
      // Copied so that the mutex is not held while the handler runs; the handler itself runs later
      // as a loop job.
      handler = inner->quit_signal_handler;
    }
    (void)platform::loop().post([inner, handler] {
      AppHandle handle(inner);
      if (handler)
        handler(handle);
      else
        handle.exit(0);
    });
  });

  (void)platform::loop().post([inner] {
    AppHandle handle(inner);
    {
      std::lock_guard lock(inner->setup_mutex);
      // Set before the hook starts, so that events arriving while it runs are queued.
      inner->in_setup = true;
    }
    if (inner->setup) {
      auto result = inner->setup(handle);
      if (!result) panic("Failed to setup app: " + result.error());
    }
    // Jobs run in the order they came. If A and B are queued and A adds C, C goes behind B,
    // because in_setup is still true.
    while (true) {
      std::function<void()> job;
      {
        std::lock_guard lock(inner->setup_mutex);
        if (inner->after_setup.empty()) {
          // Cleared under the same lock that found the queue empty. Otherwise a job could be
          // queued after the last look and never run.
          inner->in_setup = false;
          break;
        }
        job = std::move(inner->after_setup.front());
        inner->after_setup.pop_front();
      }
      job();
    }
    // Sent after the hook and the held-back jobs, so the handler finds the set-up complete.
    RunEvent ready{RunEventKind::kReady, std::nullopt, false};
    if (inner->run_handler) inner->run_handler(handle, ready);
  });

  int code = guard_main([] { return platform::loop().run(); });
  AppHandle handle(inner);
  RunEvent exit_event{RunEventKind::kExit, code, false};
  // The exit event goes out while the runtime is still up, so the handler can use it.
  if (inner->run_handler) inner->run_handler(handle, exit_event);
  inner->runtime->shutdown();
  if (inner->restart) {
    // Comes last, after the runtime's shutdown. A failed restart is only printed; the exit code
    // stays that of the loop.
    if (auto restarted = platform::installer().restart(); !restarted) {
      std::fprintf(stderr, "restart: %s\n", restarted.error().c_str());
    }
  }
  return code;
}

// ---------------------------------------------------------------- services

namespace {

std::string working_folder() {
  std::error_code ec;
  // With the error code, a missing or unreadable folder gives an empty path and no exception.
  return base::utf8_from_path(std::filesystem::current_path(ec));
}

// Lets one process per app id go on. The process that gets the id keeps the callback, which
// receives the arguments and working folder of later starts; a later process ends inside start.
class SingleInstanceService : public Service {
 public:
  SingleInstanceService(
      std::string app_id,
      std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second,
      std::vector<std::string> args)
      : app_id_(std::move(app_id)), on_second_(std::move(on_second)), args_(std::move(args)) {}

  std::string name() const override { return "single-instance"; }

  std::expected<void, std::string> start(AppHandle& app) override {
    AppHandle handle = app;
    auto first = platform::single_instance().acquire(
        app_id_, args_, working_folder(),
        [handle, callback = on_second_](std::vector<std::string> args, std::string dir) mutable {
          if (callback) callback(handle, std::move(args), std::move(dir));
        });
    if (!first) return std::unexpected(first.error());
    if (!*first) {
      // _Exit flushes no streams and runs no destructors or exit handlers, so buffered output must
      // be written first. The status is 0, since handing over is a normal end.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    return {};
  }

 private:
  std::string app_id_;
  std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second_;
  std::vector<std::string> args_;
};

// Passes hot-key events to the application's handler by way of after_setup, so strokes made while
// the set-up hook runs wait for the state it prepares.
class GlobalHotKeyService : public Service {
 public:
  using Handler = std::function<void(AppHandle&, const platform::Shortcut&, platform::KeyState,
                                     std::optional<std::chrono::milliseconds>)>;
  explicit GlobalHotKeyService(Handler handler) : handler_(std::move(handler)) {}

  std::string name() const override { return "global-shortcut"; }

  std::expected<void, std::string> start(AppHandle& app) override {
    AppHandle handle = app;
    platform::hotkeys().set_timed_handler(
        [handle, handler = handler_](const platform::Shortcut& s, platform::KeyState k,
                                     std::optional<std::chrono::milliseconds> held) mutable {
          if (!handler) return;
          // The job may run long after this callback has returned, so it holds the handle, handler
          // and event data by value.
          handle.after_setup(
              [handle, handler, s, k, held]() mutable { handler(handle, s, k, held); });
        });
    return {};
  }

 private:
  Handler handler_;
};

}  // namespace

std::unique_ptr<Service> single_instance_service(
    std::string app_id,
    std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second,
    std::vector<std::string> args) {
  return std::make_unique<SingleInstanceService>(std::move(app_id), std::move(on_second),
                                                 std::move(args));
}

// Needs no App, so it can be asked before one is built. It sends the same working folder as the
// single-instance service does.
bool hand_over_to_running_instance(const std::string& app_id,
                                   const std::vector<std::string>& args) {
  return platform::hand_over_to_running_instance(app_id, args, working_folder());
}

std::unique_ptr<Service> global_hotkey_service(
    std::function<void(AppHandle&, const platform::Shortcut&, platform::KeyState,
                       std::optional<std::chrono::milliseconds>)>
        handler) {
  return std::make_unique<GlobalHotKeyService>(std::move(handler));
}

}  // namespace wendrova::shell
