#include "shell/runtime.h"

#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <vector>

namespace wendrova::shell {

namespace {

constexpr const char* kWorkerName = "wendrova-worker";
constexpr const char* kBlockingName = "wendrova-block";
constexpr const char* kTimerThreadName = "wendrova-timer";

}  // namespace

// ---- Notify ----

Notify::Notify(base::Clock& clock) : clock_(clock) {}

void Notify::notify() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    permit_ = true;
  }
  cv_.notify_all();
}

bool Notify::wait_until(Instant deadline, std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] {
    std::lock_guard<std::mutex> g(mutex_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  clock_.wait_until(cv_, lock, deadline, [&] { return permit_ || stop.stop_requested(); });
  return std::exchange(permit_, false);
}

bool Notify::wait_for(Duration d, std::stop_token stop) {
  return wait_until(base::deadline_after(clock_.now(), d), std::move(stop));
}

// ---- Pool: threads made on demand, each taking jobs in order ----

class Runtime::Pool {
 public:
  struct Job {
    std::function<void()> run;
    std::function<void()> abort;  // called instead of run when the job is dropped
  };

  Pool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds keep_alive)
      : state_(std::make_shared<State>()) {
    state_->thread_name = std::move(thread_name);
    state_->max_threads = max_threads == 0 ? 1 : max_threads;
    state_->keep_alive = keep_alive;
  }

  bool submit(Job job) {
    std::vector<platform::Thread> retired;
    bool accepted = false;
    bool wake = false;
    {
      std::lock_guard<std::mutex> g(state_->mutex);
      retired = std::move(state_->retired);
      if (!state_->closed) {
        state_->queue.push_back(std::move(job));
        accepted = true;
        if (state_->idle >= state_->queue.size()) {
          wake = true;
        } else if (state_->workers.size() < state_->max_threads && !start_worker_locked() &&
                   state_->workers.empty()) {
          // No thread at all to run it: refuse rather than keep it forever.
          job = std::move(state_->queue.back());
          state_->queue.pop_back();
          accepted = false;
        }
      }
    }
    // Woken after the lock is let go: a worker woken under it would only block on it again.
    if (wake) state_->cv.notify_one();
    retired.clear();  // joins finished workers outside the lock
    if (!accepted && job.abort) job.abort();
    return accepted;
  }

  // Refuses new jobs and drops those that have not started.
  void close() {
    std::deque<Job> dropped;
    {
      std::lock_guard<std::mutex> g(state_->mutex);
      state_->closed = true;
      dropped = std::move(state_->queue);
      state_->queue.clear();
    }
    state_->cv.notify_all();
    for (auto& job : dropped) {
      if (job.abort) job.abort();
    }
  }

  // Waits for every worker of a closed pool.
  void join() {
    std::vector<platform::Thread> done;
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      // A worker that shuts its own pool down cannot wait for itself.
      std::size_t self = state_->current_is_worker() ? 1 : 0;
      state_->drained.wait(lock, [&] { return state_->workers.size() <= self; });
      done = std::move(state_->retired);
    }
    done.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable drained;
    std::deque<Job> queue;
    std::list<platform::Thread> workers;
    std::vector<platform::Thread> retired;
    std::size_t idle = 0;
    bool closed = false;
    std::string thread_name;
    std::size_t max_threads = 1;
    std::chrono::milliseconds keep_alive{0};

    bool current_is_worker() const {
      for (const auto& w : workers) {
        if (w.is_current()) return true;
      }
      return false;
    }
  };
  using Slot = std::list<platform::Thread>::iterator;

  bool start_worker_locked() {
    auto slot = state_->workers.emplace(state_->workers.end());
    auto started = platform::start_thread(state_->thread_name, 0,
                                          [state = state_, slot] { worker_loop(state, slot); });
    if (!started) {
      state_->workers.erase(slot);
      return false;
    }
    // The new thread waits for the lock we hold, so its slot is filled before it looks.
    *slot = std::move(*started);
    return true;
  }

  static void worker_loop(const std::shared_ptr<State>& state, Slot slot) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (true) {
      if (!state->queue.empty()) {
        Job job = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        job.run();
        job = Job{};  // captured values die outside the lock
        lock.lock();
        continue;
      }
      if (state->closed) break;
      ++state->idle;
      const auto ready = [&] { return state->closed || !state->queue.empty(); };
      bool woke = true;
      if (state->workers.size() > 1) {
        woke = state->cv.wait_for(lock, state->keep_alive, ready);
      } else {
        // The one worker that stays has no reason to wake before there is work.
        state->cv.wait(lock, ready);
      }
      --state->idle;
      if (!woke && state->workers.size() > 1) break;  // idle too long; one worker stays
    }
    // Joined by whoever takes the lock next; when that never happens the handle dies with the
    // state on this very thread, which detaches it.
    state->retired.push_back(std::move(*slot));
    state->workers.erase(slot);
    state->drained.notify_all();
  }

  std::shared_ptr<State> state_;
};

// ---- Timers: one thread keeps the deadlines and hands each run to the task pool ----

namespace {

struct TimerCore {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::map<std::pair<Instant, std::uint64_t>, std::shared_ptr<Timer::State>> queue;
  std::uint64_t generation = 0;
  std::uint64_t next_id = 0;
  bool stopped = false;
};

}  // namespace

struct Timer::State {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> running{false};
  Duration interval{};
  std::function<void()> fn;
  std::string name;
  std::weak_ptr<TimerCore> core;
  // Guarded by the core's mutex.
  std::uint64_t id = 0;
  Instant due{};
};

void Timer::cancel() {
  if (!state_) return;
  state_->cancelled = true;
  if (auto core = state_->core.lock()) {
    {
      std::lock_guard<std::mutex> g(core->mutex);
      auto found = core->queue.find({state_->due, state_->id});
      if (found != core->queue.end() && found->second == state_) core->queue.erase(found);
      ++core->generation;
    }
    core->cv.notify_all();
  }
}

bool Timer::active() const { return state_ && !state_->cancelled && !state_->finished; }

struct Runtime::Timers {
  std::shared_ptr<TimerCore> core = std::make_shared<TimerCore>();
  platform::Thread thread;  // started with the first timer

  void loop(Runtime& runtime) {
    std::unique_lock<std::mutex> lock(core->mutex);
    while (!core->stopped) {
      Instant next = core->queue.empty() ? Instant::max() : core->queue.begin()->first.first;
      std::uint64_t seen = core->generation;
      runtime.clock_.wait_until(core->cv, lock, next,
                                [&] { return core->stopped || core->generation != seen; });
      if (core->stopped) break;
      Instant now = runtime.clock_.now();
      while (!core->queue.empty() && core->queue.begin()->first.first <= now) {
        auto node = core->queue.extract(core->queue.begin());
        std::shared_ptr<Timer::State> timer = node.mapped();
        if (timer->cancelled) continue;
        fire(runtime, timer);
        if (timer->interval > Duration::zero()) {
          // Ticks missed while the clock jumped are skipped, not made up in a burst.
          Instant due = base::deadline_after(node.key().first, timer->interval);
          if (due <= now) due = base::deadline_after(now, timer->interval);
          timer->due = due;
          core->queue.emplace(std::pair{due, timer->id}, timer);
        } else {
          timer->finished = true;
        }
      }
    }
  }

  // A periodic run still going when the next is due lets that tick pass.
  static void fire(Runtime& runtime, const std::shared_ptr<Timer::State>& timer) {
    if (timer->running.exchange(true)) return;
    bool spawned = runtime.spawn(timer->name, [timer] {
      struct Done {
        Timer::State& state;
        ~Done() { state.running = false; }
      } done{*timer};
      timer->fn();
    });
    if (!spawned) timer->running = false;
  }

  void stop_and_join() {
    platform::Thread stopped_thread;
    {
      std::lock_guard<std::mutex> g(core->mutex);
      core->stopped = true;
      for (auto& [key, timer] : core->queue) timer->cancelled = true;
      core->queue.clear();
      ++core->generation;
      stopped_thread = std::move(thread);
    }
    core->cv.notify_all();
    stopped_thread.join();
  }
};

// ---- Runtime ----

Runtime::Runtime(base::Clock& clock) : Runtime(clock, Options{}) {}

Runtime::Runtime(base::Clock& clock, Options options)
    : clock_(clock),
      options_(options),
      tasks_(std::make_unique<Pool>(kWorkerName, options.max_workers, options.keep_alive)),
      blocking_(std::make_unique<Pool>(kBlockingName, options.max_blocking, options.keep_alive)),
      timers_(std::make_unique<Timers>()) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::string name, std::function<void()> fn) {
  if (stop_.stop_requested()) return false;
  return tasks_->submit(
      {[name = std::move(name), fn = std::move(fn)] { run_guarded(name, fn); }, nullptr});
}

void Runtime::submit_blocking(std::function<void()> job, std::function<void()> abort) {
  if (stop_.stop_requested()) {
    abort();
    return;
  }
  blocking_->submit({std::move(job), std::move(abort)});
}

bool Runtime::sleep_for(Duration d, std::stop_token stop) {
  return sleep_until(base::deadline_after(clock_.now(), d), std::move(stop));
}

bool Runtime::sleep_until(Instant deadline, std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] {
    std::lock_guard<std::mutex> g(sleep_mutex_);
    sleep_cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(sleep_mutex_);
  bool stopped = clock_.wait_until(sleep_cv_, lock, deadline,
                                   [&] { return stop.stop_requested() || stop_.stop_requested(); });
  return !stopped;
}

Timer Runtime::after(Duration d, std::function<void()> fn, std::string name) {
  return add_timer(d, Duration::zero(), std::move(fn), std::move(name));
}

Timer Runtime::every(Duration interval, std::function<void()> fn, std::string name) {
  // A period of zero would spin; the shortest one is a millisecond.
  interval = std::max<Duration>(interval, std::chrono::milliseconds(1));
  return add_timer(interval, interval, std::move(fn), std::move(name));
}

Timer Runtime::add_timer(Duration first, Duration interval, std::function<void()> fn,
                         std::string name) {
  auto timer = std::make_shared<Timer::State>();
  timer->interval = interval;
  timer->fn = std::move(fn);
  timer->name = std::move(name);
  timer->core = timers_->core;
  auto& core = *timers_->core;
  {
    std::lock_guard<std::mutex> g(core.mutex);
    if (core.stopped || stop_.stop_requested()) {
      timer->finished = true;
      return Timer(timer);
    }
    if (!timers_->thread.joinable()) {
      auto started = spawn_thread(kTimerThreadName, [this] { timers_->loop(*this); });
      if (!started) {
        timer->finished = true;
        return Timer(timer);
      }
      timers_->thread = std::move(*started);
    }
    timer->id = core.next_id++;
    timer->due = base::deadline_after(clock_.now(), first);
    core.queue.emplace(std::pair{timer->due, timer->id}, timer);
    ++core.generation;
  }
  core.cv.notify_all();
  return Timer(timer);
}

std::expected<platform::Thread, std::string> Runtime::spawn_thread(std::string name,
                                                                   std::function<void()> fn,
                                                                   std::size_t stack_size) {
  std::string guard_name = name;
  return platform::start_thread(
      std::move(name), stack_size,
      [guard_name = std::move(guard_name), fn = std::move(fn)] { run_guarded(guard_name, fn); });
}

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    // Closed before the stop wakes anyone, so no waiting task slips onto a freed worker.
    tasks_->close();
    blocking_->close();
    stop_.request_stop();
    { std::lock_guard<std::mutex> g(sleep_mutex_); }
    sleep_cv_.notify_all();
    timers_->stop_and_join();
    tasks_->join();
    blocking_->join();
  });
}

}  // namespace wendrova::shell
