/*
 * Polls which applications are recording and decides when to offer a recording, withdraw the offer
 * or report that a call has ended. Each round of watch_call_apps gathers the program's state, the
 * microphone's users and the time, and passes them to call_watch_pass. That function touches
 * nothing but the CallWatch it is given and returns a step, which the loop then carries out. The
 * CallWatch lives in the one watch task and needs no lock.
 */
#include "meetings/call_watch.h"

#include <chrono>
#include <utility>

#include "bar/bar.h"
#include "base/utf8.h"
#include "core/core.h"
#include "meetings/call_offer.h"
#include "meetings/call_programs.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "shell/runtime.h"

namespace wendrova::meetings {
namespace {

using std::chrono::seconds;

constexpr seconds kPassCycle{3};
constexpr seconds kCallForgotten{90};
// Times are compared in whole seconds, cut off: 5.9 s counts as 5 and is not enough. With a pass
// every 3 s, a call seen at 0, 3 and 6 s is offered on about the third sighting.
constexpr seconds kOfferAfter{6};
constexpr seconds kWithdrawAfter{8};
constexpr seconds kCallOverAfter{20};

// Whole seconds from `from` to `to`; negative when the clock seems to run backwards.
seconds elapsed(base::Instant from, base::Instant to) {
  return std::chrono::duration_cast<seconds>(to - from);
}

Busy read_busy(core::Core& core, bool& detect) {
  auto state = core.state.lock();
  // Read under the same lock as the busy state, so both belong to one moment.
  detect = state->settings.detect_meetings;
  if (state->meeting) return Busy::kMeeting;
  if (state->dictation_state != core::DictationState::kIdle || state->original_offer) {
    return Busy::kOther;
  }
  return Busy::kFree;
}

void withdraw_offer(shell::AppHandle& app) {
  auto& token = bar::offer_shown_at();
  std::uint64_t shown = token.load();
  // A token already used or cleared by a newer bar is left alone, and so is the bar.
  if (shown != 0 && token.compare_exchange_strong(shown, 0)) bar::reset_bar(app);
}

}  // namespace

std::optional<std::string> call_app_among(const std::vector<std::string>& names) {
  bool browser = false;
  for (const auto& name : names) {
    auto found = call_app_name(name);
    if (!found) continue;
    // Another call program wins over a browser wherever it stands in the list: Chrome followed by
    // Zoom gives Zoom.
    if (*found != kBrowserApp) return found;
    browser = true;
  }
  if (browser) return std::string(kBrowserApp);
  return std::nullopt;
}

std::optional<std::string> call_app_using_mic() {
  auto apps = platform::audio().recording_applications();
  // A failed query counts as no call in this pass; the time limits in call_watch_pass bridge a
  // short failure.
  if (!apps) return std::nullopt;
  return call_app_among(*apps);
}

CallWatchStep call_watch_pass(CallWatch& watch, Busy busy, bool detect, base::Instant now,
                              const std::optional<std::string>& found) {
  CallWatchStep step;
  if (!detect) {
    // Forgets everything, so a call still running when detection is switched on again counts as
    // new.
    watch = CallWatch{};
    return step;
  }
  if (found) {
    // A shorter gap belongs to the same call: one that vanishes for 60 s and returns keeps its
    // start and its handled mark, and is not offered twice.
    if (!watch.last_seen || elapsed(*watch.last_seen, now) >= kCallForgotten) {
      watch.handled = false;
      watch.since = now;
    }
    watch.app = *found;
    watch.last_seen = now;
  } else if (watch.last_seen && elapsed(*watch.last_seen, now) >= kCallForgotten) {
    watch.since.reset();
    watch.handled = false;
    watch.last_seen.reset();
  }

  if (busy == Busy::kMeeting) {
    // A call that coincides with a meeting is never offered afterwards.
    watch.handled = true;
    watch.offer_open = false;
    if (found) {
      watch.seen_in_meeting = true;
      // The call came back after its end was reported, so the report is taken back. An unset
      // call_over leaves the shared flag as it is.
      if (watch.ended_flag_set) {
        step.call_over = false;
        watch.ended_flag_set = false;
      }
    } else if (watch.seen_in_meeting && !watch.ended_flag_set && watch.last_seen &&
               elapsed(*watch.last_seen, now) >= kCallOverAfter) {
      step.call_over = true;
      watch.ended_flag_set = true;
    }
    return step;
  }

  watch.seen_in_meeting = false;
  watch.ended_flag_set = false;
  const bool fresh =
      found.has_value() || (watch.last_seen && elapsed(*watch.last_seen, now) < kWithdrawAfter);
  // Offers and withdrawals wait while something else occupies the program, but the call's start
  // time stands, so a due offer follows in the first free pass.
  if (busy == Busy::kOther) return step;

  if (watch.offer_open && !fresh) {
    watch.offer_open = false;
    step.withdraw = true;
  } else if (found && !watch.handled && watch.since && elapsed(*watch.since, now) >= kOfferAfter) {
    step.offer = watch.app;
    watch.offer_open = true;
    // Set together with the offer, so a call is offered once even if the user declines.
    watch.handled = true;
  }
  return step;
}

void watch_call_apps(shell::AppHandle app) {
  auto& core = app.state<core::Core>();
  auto& runtime = app.runtime();
  CallWatch watch;
  while (runtime.sleep_for(kPassCycle)) {
    bool detect = false;
    const Busy busy = read_busy(core, detect);
    std::optional<std::string> found;
    if (detect) found = call_app_using_mic();
    const base::Instant now = runtime.clock().now();
    CallWatchStep step = call_watch_pass(watch, busy, detect, now, found);
    if (step.call_over) core.state.lock()->call_over = *step.call_over;
    if (step.withdraw) withdraw_offer(app);
    if (step.offer) {
      // Runs as its own task, because offer_meeting waits for the calendar and would hold up the
      // passes.
      shell::AppHandle handle = app;
      (void)runtime.spawn("call-offer",
                          [handle, name = std::move(*step.offer)] { offer_meeting(handle, name); });
    }
  }
}

void start_call_watch(shell::AppHandle& app) {
  shell::AppHandle handle = app;
  (void)app.runtime().spawn("call-watch", [handle] { watch_call_apps(handle); });
}

}  // namespace wendrova::meetings
