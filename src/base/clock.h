// Time as the program sees it: wall clock, a monotonic clock, a tick that counts sleep, and the
// one waiting primitive every wait goes through, so tests can swap in a manual clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace wendrova::base {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// start + d, saturating at Instant::max() so a huge time limit never overflows.
Instant deadline_after(Instant start, Duration d);

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in milliseconds.
  virtual std::uint64_t wall_ms() = 0;
  // Monotonic; does not move while the computer sleeps.
  virtual Instant now() = 0;
  // Milliseconds since boot, including time the computer slept.
  virtual std::uint64_t boot_ms() = 0;
  // Waits on cv (lock held on entry and on return) until pred() is true or the deadline has
  // passed on this clock; returns pred()'s final value. Instant::max() waits without limit.
  virtual bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          Instant deadline, const std::function<bool()>& pred) = 0;

  bool wait_for(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Duration d,
                const std::function<bool()>& pred) {
    return wait_until(cv, lock, deadline_after(now(), d), pred);
  }
};

// The real clocks of the computer.
Clock& system_clock();

// The system clock's boot tick (milliseconds since boot, sleep included) comes from the
// platform layer, which installs it with its backend; until then the monotonic clock stands in.
using BootTick = std::uint64_t (*)();
void set_boot_tick(BootTick tick);

// The clock code uses when it is not handed one: system_clock() unless a test installed another.
Clock& default_clock();
// nullptr puts system_clock() back. The clock must outlive every user.
void set_default_clock(Clock* clock);

// A clock for tests: time moves only when the test says so.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::uint64_t wall_ms = 1'700'000'000'000,
                       std::uint64_t boot_ms = 3'600'000);

  std::uint64_t wall_ms() override;
  Instant now() override;
  std::uint64_t boot_ms() override;
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  Instant deadline, const std::function<bool()>& pred) override;

  // Moves all three clocks forward and wakes every waiter so it re-checks its deadline.
  void advance(Duration d);
  // The computer slept for d: wall and boot time move, the monotonic clock does not.
  void suspend(Duration d);
  void set_wall_ms(std::uint64_t wall_ms);
  // When on, a wait whose predicate is false moves time straight to its deadline, so minutes of
  // program time pass at once. Waits without a deadline still wait for their predicate.
  void set_auto_advance(bool on);
  // Number of threads waiting on this clock right now (lets a test wait until a worker sleeps).
  std::size_t waiters();

 private:
  void wake_all_locked();

  std::mutex mutex_;
  Instant now_;
  std::uint64_t wall_ms_;
  std::uint64_t boot_ms_;
  bool auto_advance_ = false;
  std::multiset<std::condition_variable_any*> waiting_;
};

}  // namespace wendrova::base
