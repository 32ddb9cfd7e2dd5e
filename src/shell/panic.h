// Fatal errors ("panics") of the program's own code: the process-wide hook that sees each one,
// guards that end only the failing task or thread, and the main thread's exit code 101.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace wendrova::shell {

inline constexpr int kPanicExitCode = 101;

struct PanicInfo {
  std::string thread;
  std::string message;
  // "<file>:<line>:<column>", or "<unknown>" for a foreign exception.
  std::string location;
  // The parts of location, for reports: the source path and its line (0 when unknown).
  std::string file;
  std::uint32_t line = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Prints "thread '<name>' panicked at <location>:\n<message>\n" to standard error. It is the hook
// in place until someone installs another.
void default_panic_hook(const PanicInfo& info);

// Replaces the hook; an empty function puts the default hook back.
void set_panic_hook(PanicHook hook);
// Removes the current hook and returns it (the default hook when none was set), so a new hook
// can hand each panic on to it.
PanicHook take_panic_hook();

// Runs the current hook once for this panic. A panic raised inside the hook does not run the
// hook again; whatever the hook throws is swallowed.
void report_panic(const PanicInfo& info);

// Raises a fatal error in the current thread: reports it at once (the stack is still intact),
// then unwinds to the nearest guard. Uncaught, it ends the process with exit code 101.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Runs fn; anything escaping it is reported as a panic of thread_name (unless panic() reported it
// already) and false is returned, so only this task or thread ends.
bool run_guarded(std::string_view thread_name, const std::function<void()>& fn);

// The main thread's guard: returns body's exit code; a panic in it ends the process with 101
// after the hook ran.
int guard_main(const std::function<int()>& body);

// Flushes the standard streams and ends the process with 101 without running static
// destructors, which other threads may still be using.
[[noreturn]] void exit_after_panic();

// Makes std::terminate report its exception as a panic first (installed by the functions above;
// idempotent). A panic that escaped every guard then ends with 101, anything else aborts.
void install_terminate_handler();

// A value behind a mutex that breaks when a holder's scope is left by an exception: taking a
// broken one is a fatal error, so nobody works on half-changed state.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // For waiting on a condition variable while holding the value.
    std::unique_lock<std::mutex>& unique_lock() { return lock_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Lock lock(std::source_location where = std::source_location::current()) {
    Lock held(*this);
    if (poisoned_) {
      held.owner_ = nullptr;  // the value is not touched again
      held.lock_.unlock();
      panic("a lock whose holder panicked was taken", where);
    }
    return held;
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> g(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace wendrova::shell
