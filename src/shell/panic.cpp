/*
 * Reports fatal errors through one process-wide hook and confines them to the task that raised
 * them. panic() reports first and then throws a private exception type, by which run_guarded and
 * the terminate handler recognise an error that was already reported. Other exceptions are
 * reported where they are caught, without a location. The hook slot is shared under a mutex, while
 * the task name and the hook depth belong to each thread.
 */
#include "shell/panic.h"

#include <cstdio>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <cstdlib>
#include <optional>

#include "platform/thread.h"
#include "shell/source_path.h"

namespace wendrova::shell {

namespace {

constexpr const char* kUnknownLocation = "<unknown>";

// Thrown by panic(); the guards know it was reported when it was raised.
class PanicError final : public std::exception {
 public:
  explicit PanicError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

struct HookSlot {
  std::mutex mutex;
  std::shared_ptr<const PanicHook> hook;  // null: the default hook
};

// Never destroyed: a thread may panic while the process is exiting.
HookSlot& hook_slot() {
  static HookSlot* slot = new HookSlot();
  return *slot;
}

// Greater than zero while this thread runs the hook. Being per thread, it does not hold back other
// threads, so the hook can run on several threads at once and must cope with that.
thread_local int t_in_hook = 0;
// The name of the task a worker is running, which says more than the worker's own name.
thread_local std::optional<std::string> t_task_name;

std::string panicking_thread_name() {
  return t_task_name ? *t_task_name : platform::current_thread_name();
}

PanicInfo foreign_panic(std::string thread, std::string message) {
  return PanicInfo{std::move(thread), std::move(message), kUnknownLocation, "", 0};
}

// The message of whatever was thrown, as far as it can be known.
std::string exception_message(const std::exception_ptr& error) {
  // Rethrowing is the way to reach the object behind an exception_ptr; what is not a
  // std::exception has no text to offer.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

[[noreturn]] void on_terminate() noexcept {
  static thread_local bool entered = false;
  // A second entry on the same thread means that reporting itself ended in terminate; aborting
  // here prevents endless recursion.
  if (entered) std::abort();
  entered = true;
  std::exception_ptr error = std::current_exception();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const PanicError&) {
      exit_after_panic();  // already reported when it was raised
    } catch (...) {
    }
    report_panic(foreign_panic(panicking_thread_name(), exception_message(error)));
  } else {
    report_panic(
        foreign_panic(panicking_thread_name(), "terminate called without an active exception"));
  }
  std::abort();
}

}  // namespace

// Cuts a path at the rightmost known folder that starts a path component:
// "/home/u/src/app/src/shell/a.cpp" gives "src/shell/a.cpp". In "/x/mysrc/a.cpp" the match is
// refused because "y" precedes it, so the bare file name "a.cpp" remains.
std::string project_relative_path(std::string_view path) {
  std::size_t from = std::string_view::npos;
  for (std::string_view folder : {"src/", "tests/", "bench/", "fuzz/", "tools/"}) {
    // Walks from right to left past matches inside longer names. The test for 0 keeps at - 1 from
    // wrapping around to a huge position.
    for (std::size_t at = path.rfind(folder); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : path.rfind(folder, at - 1)) {
      if (at == 0 || path[at - 1] == '/' || path[at - 1] == '\\') {
        if (from == std::string_view::npos || at > from) from = at;
        break;
      }
    }
  }
  if (from != std::string_view::npos) return std::string(path.substr(from));
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void default_panic_hook(const PanicInfo& info) {
  // One write, so that two threads panicking together do not mix their lines.
  std::string text =
      "thread '" + info.thread + "' panicked at " + info.location + ":\n" + info.message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void set_panic_hook(PanicHook hook) {
  install_terminate_handler();
  auto& slot = hook_slot();
  std::shared_ptr<const PanicHook> next;
  // An empty function leaves next null, which stands for the default hook. The allocation is done
  // before the lock is taken.
  if (hook) next = std::make_shared<const PanicHook>(std::move(hook));
  std::lock_guard<std::mutex> g(slot.mutex);
  slot.hook = std::move(next);
}

PanicHook take_panic_hook() {
  auto& slot = hook_slot();
  std::shared_ptr<const PanicHook> taken;
  {
    std::lock_guard<std::mutex> g(slot.mutex);
    taken = std::exchange(slot.hook, nullptr);
  }
  if (!taken) return default_panic_hook;
  return *taken;
}

void report_panic(const PanicInfo& info) {
  if (t_in_hook > 0) {
    // The hook itself panicked: say so, but do not run it again.
    std::string text = "thread '" + info.thread + "' panicked while processing a panic at " +
                       info.location + ":\n" + info.message + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return;
  }
  std::shared_ptr<const PanicHook> hook;
  {
    auto& slot = hook_slot();
    std::lock_guard<std::mutex> g(slot.mutex);
    // Copies the pointer and releases the lock before the call. The hook may therefore replace
    // itself without a deadlock, and stays alive if another thread swaps it meanwhile.
    hook = slot.hook;
  }
  ++t_in_hook;
  try {
    if (hook) {
      (*hook)(info);
    } else {
      default_panic_hook(info);
    }
  } catch (...) {
  }
  // Reached even when the hook throws, because the handler above swallows it; otherwise later
  // panics on this thread would never run the hook again.
  --t_in_hook;
}

void panic(std::string message, std::source_location where) {
  install_terminate_handler();
  PanicInfo info;
  info.thread = panicking_thread_name();
  // Copied, not moved, since the exception thrown below still needs the text.
  info.message = message;
  info.file = project_relative_path(where.file_name());
  info.line = where.line();
  info.location =
      info.file + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
  report_panic(info);
  throw PanicError(std::move(message));
}

bool run_guarded(std::string_view thread_name, const std::function<void()>& fn) {
  install_terminate_handler();
  // Guards can nest: inside an inner guard "job" a panic is reported under "job", and afterwards
  // the outer name returns. It is declared before the try block, so the name still holds while the
  // handlers run.
  struct TaskName {
    std::optional<std::string> saved;
    explicit TaskName(std::string_view name) : saved(std::move(t_task_name)) {
      t_task_name = std::string(name);
    }
    ~TaskName() { t_task_name = std::move(saved); }
  } task_name(thread_name);
  try {
    fn();
    return true;
  } catch (const PanicError&) {
    return false;
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being ended by the system must keep unwinding
#endif
  } catch (...) {
    report_panic(
        foreign_panic(std::string(thread_name), exception_message(std::current_exception())));
    return false;
  }
}

int guard_main(const std::function<int()>& body) {
  int code = 0;
  // On failure code was never set by body, so the process ends here instead of returning 0.
  if (!run_guarded(platform::current_thread_name(), [&] { code = body(); })) exit_after_panic();
  return code;
}

void exit_after_panic() {
  // Needed first because _Exit need not write out buffered output.
  std::fflush(nullptr);
  std::_Exit(kPanicExitCode);
}

void install_terminate_handler() {
  static std::once_flag once;
  // Set once per process, so a handler that other code installs later is not overwritten by the
  // next panic or guard.
  std::call_once(once, [] { std::set_terminate(on_terminate); });
}

}  // namespace wendrova::shell
