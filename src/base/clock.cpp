/*
 * Supplies the computer's clocks and a hand-moved one behind the same interface, plus two
 * process-wide pointers for the default clock and the boot tick. Waits use the caller's lock and
 * condition variable. ManualClock guards its times and its set of waiting variables with its own
 * mutex, taken inside the caller's lock; moving time wakes the registered variables without the
 * caller's lock, which is why its waits also poll.
 */
#include "base/clock.h"

#include <atomic>

namespace wendrova::base {

namespace {

// A manual-clock waiter can miss the wake-up of an advance that lands between its deadline
// check and its wait; it re-checks after this much real time at the latest.
constexpr auto kManualPoll = std::chrono::milliseconds(5);

std::atomic<BootTick> g_boot_tick{nullptr};

class SystemClock final : public Clock {
 public:
  std::uint64_t wall_ms() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A wall clock set before 1970 reads as 0 instead of wrapping to a huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  Instant now() override { return std::chrono::steady_clock::now(); }
  std::uint64_t boot_ms() override {
    if (BootTick tick = g_boot_tick.load(std::memory_order_acquire)) return tick();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  Instant deadline, const std::function<bool()>& pred) override {
    // No limit means a plain wait, which returns only once pred() is true.
    if (deadline == Instant::max()) {
      cv.wait(lock, [&] { return pred(); });
      return true;
    }
    return cv.wait_until(lock, deadline, [&] { return pred(); });
  }
};

std::atomic<Clock*> g_default_clock{nullptr};

}  // namespace

Instant deadline_after(Instant start, Duration d) {
  if (d <= Duration::zero()) return start;
  // The comparison is rearranged so that the sum is not formed when it would overflow; d is
  // positive here, so max - d is in range.
  if (start > Instant::max() - d) return Instant::max();
  return start + d;
}

Clock& system_clock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: threads may outlive main
  return *clock;
}

Clock& default_clock() {
  Clock* clock = g_default_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : system_clock();
}

void set_boot_tick(BootTick tick) { g_boot_tick.store(tick, std::memory_order_release); }

void set_default_clock(Clock* clock) { g_default_clock.store(clock, std::memory_order_release); }

ManualClock::ManualClock(std::uint64_t wall_ms, std::uint64_t boot_ms)
    : now_(Instant(std::chrono::hours(1))), wall_ms_(wall_ms), boot_ms_(boot_ms) {}

std::uint64_t ManualClock::wall_ms() {
  std::lock_guard<std::mutex> g(mutex_);
  return wall_ms_;
}

Instant ManualClock::now() {
  std::lock_guard<std::mutex> g(mutex_);
  return now_;
}

std::uint64_t ManualClock::boot_ms() {
  std::lock_guard<std::mutex> g(mutex_);
  return boot_ms_;
}

bool ManualClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                             Instant deadline, const std::function<bool()>& pred) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // A multiset, because several threads may wait on the same variable and each adds its own
    // entry.
    waiting_.insert(&cv);
  }
  // A destructor does the removal, so it happens on each return and also when pred() throws.
  struct Unregister {
    ManualClock& clock;
    std::condition_variable_any* cv;
    ~Unregister() {
      std::lock_guard<std::mutex> g(clock.mutex_);
      // Erasing through an iterator removes one entry; erasing by value would drop those of other
      // threads on the same variable.
      clock.waiting_.erase(clock.waiting_.find(cv));
    }
  } unregister{*this, &cv};

  while (!pred()) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (deadline != Instant::max()) {
        if (now_ >= deadline) return pred();
        if (auto_advance_) {
          // Wall and boot time move by whole milliseconds while now_ lands exactly on the
          // deadline: 2.5 ms left adds 2 to both. The next pass tests pred() again and then
          // returns its value.
          auto step = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_);
          wall_ms_ += static_cast<std::uint64_t>(step.count());
          boot_ms_ += static_cast<std::uint64_t>(step.count());
          now_ = deadline;
          wake_all_locked();
          continue;
        }
      }
    }
    // Releases the caller's lock while sleeping; the clock's own mutex is already free, so advance
    // can run.
    cv.wait_for(lock, kManualPoll);
  }
  return true;
}

void ManualClock::advance(Duration d) {
  // A negative step is ignored; converted to unsigned below, it would throw the wall and boot
  // times far ahead.
  if (d < Duration::zero()) return;
  std::lock_guard<std::mutex> g(mutex_);
  now_ = deadline_after(now_, d);
  auto ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  wall_ms_ += ms;
  boot_ms_ += ms;
  wake_all_locked();
}

void ManualClock::suspend(Duration d) {
  if (d < Duration::zero()) return;
  std::lock_guard<std::mutex> g(mutex_);
  auto ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  wall_ms_ += ms;
  boot_ms_ += ms;
  // No deadline came nearer, but a predicate that looks at wall or boot time may now be true.
  wake_all_locked();
}

void ManualClock::set_wall_ms(std::uint64_t wall_ms) {
  std::lock_guard<std::mutex> g(mutex_);
  wall_ms_ = wall_ms;
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard<std::mutex> g(mutex_);
  auto_advance_ = on;
  // Threads already waiting re-check at once and, when it was switched on, jump to their
  // deadlines.
  wake_all_locked();
}

std::size_t ManualClock::waiters() {
  std::lock_guard<std::mutex> g(mutex_);
  return waiting_.size();
}

// The caller holds mutex_, which keeps the set unchanged during the walk.
void ManualClock::wake_all_locked() {
  for (auto* cv : waiting_) cv->notify_all();
}

}  // namespace wendrova::base
