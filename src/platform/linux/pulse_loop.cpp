/*
 * Runs a PulseAudio threaded mainloop and keeps one context on it, replacing that context when it
 * has failed. Callers hold a Lock while they ask for the context, start an operation and wait for
 * its result. Waiting releases the mainloop lock, so the loop thread can run callbacks, which
 * change state and call signal() to wake the waiter. Each wait ends on success, on a time limit or
 * on the loss of the context it began with.
 */
#include "platform/linux/pulse_loop.h"

#include <sys/time.h>

namespace wendrova::platform::linuxdesk {
namespace {

constexpr const char* kClientName = "Wendrova";

// True for null, failed and terminated contexts; one that is still connecting is not dead.
bool context_dead(pa_context* context) {
  return context == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
}

struct Alarm {
  PulseLoop* loop;
  bool rang = false;
};

void on_alarm(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* alarm = static_cast<Alarm*>(userdata);
  alarm->rang = true;
  alarm->loop->signal();
}

void on_context_state(pa_context*, void* userdata) { static_cast<PulseLoop*>(userdata)->signal(); }

}  // namespace

// On the loop thread the lock is already held during callbacks, so taking it is skipped and the
// destructor releases nothing.
PulseLoop::Lock::Lock(PulseLoop& loop)
    : mainloop_(loop.mainloop_), locked_(!pa_threaded_mainloop_in_thread(loop.mainloop_)) {
  if (locked_) pa_threaded_mainloop_lock(mainloop_);
}

PulseLoop::Lock::~Lock() {
  if (locked_) pa_threaded_mainloop_unlock(mainloop_);
}

std::expected<std::shared_ptr<PulseLoop>, std::string> PulseLoop::open() {
  std::shared_ptr<PulseLoop> loop(new PulseLoop());
  loop->mainloop_ = pa_threaded_mainloop_new();
  if (loop->mainloop_ == nullptr) return std::unexpected(std::string(kNoSoundServer));
  pa_threaded_mainloop_set_name(loop->mainloop_, "pulse-loop");
  if (pa_threaded_mainloop_start(loop->mainloop_) < 0) {
    return std::unexpected(std::string(kNoSoundServer));
  }
  // Declared after loop, so an error return releases the lock before the destructor stops the
  // thread.
  Lock lock(*loop);
  if (auto connected = loop->connect(); !connected) return std::unexpected(connected.error());
  return loop;
}

PulseLoop::~PulseLoop() {
  if (mainloop_ == nullptr) return;
  {
    // The lock must be released before the stop below, which joins the loop thread and would
    // deadlock if that thread were waiting for it.
    Lock lock(*this);
    drop_context();
  }
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
}

void PulseLoop::drop_context() {
  if (context_ == nullptr) return;
  // Cleared first, so the state change caused by disconnecting no longer calls back into this
  // object.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

std::expected<void, std::string> PulseLoop::connect() {
  drop_context();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), kClientName);
  if (context_ == nullptr) return std::unexpected(std::string(kNoSoundServer));
  pa_context_set_state_callback(context_, on_context_state, this);
  // Never start a server of our own: the user's session owns the sound server.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    drop_context();
    return std::unexpected(std::string(kNoSoundServer));
  }
  pa_context* context = context_;
  const bool settled = wait_for([context] {
    const auto state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled || pa_context_get_state(context_) != PA_CONTEXT_READY) {
    drop_context();
    return std::unexpected(std::string(kNoSoundServer));
  }
  // Counts only connections that became ready; failed attempts leave it unchanged.
  ++connections_;
  return {};
}

std::expected<pa_context*, std::string> PulseLoop::context() {
  if (!context_dead(context_) && pa_context_get_state(context_) != PA_CONTEXT_READY) {
    // Another thread is connecting (its wait lets us in): wait for its outcome.
    pa_context* connecting = context_;
    (void)wait_for([connecting] {
      const auto state = pa_context_get_state(connecting);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
  }
  if (context_dead(context_)) {
    // A restarted sound server (a session restart, a crash) takes a new connection.
    if (in_loop_thread()) return std::unexpected(std::string(kNoSoundServer));
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
  }
  // Still connecting after the time limit: report silence and leave the attempt running.
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    return std::unexpected(std::string(kSoundServerSilent));
  }
  return context_;
}

// Call with the lock held. On the loop thread only the immediate check is made, since blocking
// there would stop the events being waited for.
bool PulseLoop::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (done()) return true;
  if (in_loop_thread()) return false;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  Alarm alarm{this};
  struct timeval when;
  pa_gettimeofday(&when);
  // Milliseconds become microseconds: a limit of 1500 adds 1,500,000.
  pa_timeval_add(&when, static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC);
  pa_time_event* event = api->time_new(api, &when, on_alarm, &alarm);
  // A context that is still connecting counts as alive here; one that failed ends the wait.
  // The reference keeps it valid while another thread replaces it during the wait.
  pa_context* context = context_ != nullptr ? pa_context_ref(context_) : nullptr;
  bool result = false;
  for (;;) {
    // Tested before the alarm, so a result that arrives together with the timeout still counts.
    // Looping also covers wakeups meant for other waiters.
    if (done()) {
      result = true;
      break;
    }
    if (alarm.rang || context == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      break;
    }
    pa_threaded_mainloop_wait(mainloop_);
  }
  // The event points at alarm on this stack, so it must be freed before returning.
  api->time_free(event);
  if (context != nullptr) pa_context_unref(context);
  return result;
}

// Takes over the caller's reference to op. An operation that ends without setting finished yields
// false.
bool PulseLoop::await(pa_operation* op, const bool& finished) {
  if (op == nullptr) return false;
  const bool answered =
      wait_for([&] { return finished || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  // Cancelling after a timeout keeps a late reply from calling back with the caller's expired
  // data.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  return answered && finished;
}

void PulseLoop::signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

bool PulseLoop::in_loop_thread() const { return pa_threaded_mainloop_in_thread(mainloop_) != 0; }

}  // namespace wendrova::platform::linuxdesk
