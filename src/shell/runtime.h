// The async runtime: a growing worker pool for tasks, a blocking pool, sleeps and timers on an
// injectable clock, one-permit notifications and the stop that ends everything at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "platform/thread.h"
#include "shell/panic.h"

namespace wendrova::shell {

using base::Duration;
using base::Instant;

// Error of blocking work that could not run or did not finish.
inline constexpr const char* kWorkAborted = "Die Hintergrundarbeit wurde abgebrochen.";

// A wake-up with one permit. notify() with no waiter stores the permit; several notifies before
// a wait count as one. notify() never blocks. Share it through std::shared_ptr.
class Notify {
 public:
  explicit Notify(base::Clock& clock = base::default_clock());
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify();
  // True when notified (the permit is used up), false at the deadline or when stop is requested.
  bool wait_until(Instant deadline, std::stop_token stop = {});
  bool wait_for(Duration d, std::stop_token stop = {});

 private:
  base::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

// A timer made by Runtime::after or Runtime::every. Dropping the handle leaves the timer running;
// cancel() stops it (a run already under way finishes).
class Timer {
 public:
  Timer() = default;
  void cancel();
  bool active() const;

  struct State;

 private:
  friend class Runtime;
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  struct Options {
    // Task workers are made on demand: a task that finds every worker busy gets a new one, up to
    // max_workers; beyond that tasks wait in order.
    std::size_t max_workers = 64;
    std::size_t max_blocking = 128;
    // Idle workers beyond the first end after this long (real time).
    std::chrono::milliseconds keep_alive{10'000};
  };

  explicit Runtime(base::Clock& clock = base::default_clock());
  Runtime(base::Clock& clock, Options options);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  base::Clock& clock() { return clock_; }
  // Requested by shutdown(); long-running tasks watch it.
  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stopping() const { return stop_.stop_requested(); }

  // Runs fn as a task on a worker. An exception ends only this task, after the panic hook ran.
  // False (fn dropped) after shutdown or when no worker thread could be started.
  bool spawn(std::string name, std::function<void()> fn);

  // Runs fn on the blocking pool. The result is fn's value, or an error when fn panicked or was
  // dropped by shutdown before it ran.
  template <class F, class R = std::invoke_result_t<F&>>
  std::future<std::expected<R, std::string>> spawn_blocking(F fn) {
    auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
    auto future = promise->get_future();
    auto settled = std::make_shared<std::atomic<bool>>(false);
    auto settle = [promise, settled](std::expected<R, std::string> value) {
      if (!settled->exchange(true)) promise->set_value(std::move(value));
    };
    auto job = [fn = std::move(fn), settle]() mutable {
      std::expected<R, std::string> out = std::unexpected(std::string(kWorkAborted));
      run_guarded(platform::current_thread_name(), [&] {
        if constexpr (std::is_void_v<R>) {
          fn();
          out = {};
        } else {
          out = fn();
        }
      });
      settle(std::move(out));
    };
    // The abort callback gives the future its error when the job never runs.
    submit_blocking(std::move(job), [settle] { settle(std::unexpected(kWorkAborted)); });
    return future;
  }

  // Sleeps on the runtime's clock; true after the full time, false when stop or the runtime's
  // own stop was requested first.
  bool sleep_for(Duration d, std::stop_token stop = {});
  bool sleep_until(Instant deadline, std::stop_token stop = {});

  // Runs fn once after d, or every interval (the first run one interval from now; a run that is
  // still going when the next is due skips that tick). Each run is a task named name.
  Timer after(Duration d, std::function<void()> fn, std::string name = "timer");
  Timer every(Duration interval, std::function<void()> fn, std::string name = "timer");

  // Starts a dedicated named thread whose body runs guarded (a panic ends only the thread).
  // stack_size 0 takes the system's default. Not owned by the runtime: the caller joins it.
  static std::expected<platform::Thread, std::string> spawn_thread(std::string name,
                                                                   std::function<void()> fn,
                                                                   std::size_t stack_size = 0);

  // Requests stop (waking every sleeper), drops tasks that have not started and joins every
  // worker, timer and blocking thread. Idempotent.
  void shutdown();

 private:
  class Pool;
  struct Timers;

  void submit_blocking(std::function<void()> job, std::function<void()> abort);
  Timer add_timer(Duration first, Duration interval, std::function<void()> fn, std::string name);

  base::Clock& clock_;
  Options options_;
  std::stop_source stop_;
  std::mutex sleep_mutex_;
  std::condition_variable_any sleep_cv_;
  std::unique_ptr<Pool> tasks_;
  std::unique_ptr<Pool> blocking_;
  std::unique_ptr<Timers> timers_;
  std::once_flag shutdown_once_;
};

}  // namespace wendrova::shell
