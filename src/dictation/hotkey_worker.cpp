#include "dictation/hotkey_worker.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "bar/bar.h"
#include "core/core.h"
#include "dictation/context.h"
#include "dictation/dictation.h"
#include "dictation/paste.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "shell/panic.h"

namespace wendrova::dictation {
namespace {

using std::chrono::milliseconds;

// A release this soon after the press latches the dictation; a later one ends it.
constexpr milliseconds kTapLimit{400};
constexpr milliseconds kAfterUndo{120};

// An unbounded first-in-first-out channel with one consumer; it lives as long as the process.
struct JobChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<HotkeyJob> jobs;
};

void hotkey_worker(JobChannel& channel) {
  while (true) {
    HotkeyJob job;
    {
      std::unique_lock lock(channel.mutex);
      channel.cv.wait(lock, [&] { return !channel.jobs.empty(); });
      job = std::move(channel.jobs.front());
      channel.jobs.pop_front();
    }
    shell::run_guarded("hotkey-worker", job);
  }
}

JobChannel& hotkey_channel() {
  // Never destroyed: the detached worker may still wait on it while the process ends.
  static JobChannel* channel = [] {
    auto* made = new JobChannel;
    std::thread([made] { hotkey_worker(*made); }).detach();
    return made;
  }();
  return *channel;
}

std::optional<platform::Shortcut> dictation_hotkey(const core::CoreState& state) {
  if (!state.hotkey || state.hotkey_paused) return std::nullopt;
  return state.hotkey->shortcut;
}

HotkeyJob job_for(shell::AppHandle& app, void (*operation)(shell::AppHandle&)) {
  return [handle = app, operation]() mutable { operation(handle); };
}

void start_job(shell::AppHandle& app) { start_dictation(app); }
void finish_job(shell::AppHandle& app) { finish_dictation(app, false); }
void discard_job(shell::AppHandle& app) { discard_dictation(app); }
void use_original_job(shell::AppHandle& app) { use_original(app); }

void original_to_clipboard(shell::AppHandle& app, const std::string& original) {
  auto stroke = set_hand_paste_text(original);
  bar::show_notice(app, "info",
                   clipboard_notice("Original", stroke.value_or(platform::PasteKeys::kCtrlV)), 0);
}

}  // namespace

void send_hotkey_job(HotkeyJob job) {
  auto& channel = hotkey_channel();
  {
    std::lock_guard lock(channel.mutex);
    channel.jobs.push_back(std::move(job));
  }
  channel.cv.notify_one();
}

void on_hotkey(shell::AppHandle& app, const platform::Shortcut& shortcut,
               platform::KeyState key_state, std::optional<std::chrono::milliseconds> held) {
  auto& core = app.state<core::Core>();
  const bool pressed = key_state == platform::KeyState::kPressed;
  std::optional<platform::Shortcut> main;
  {
    auto state = core.state.lock();
    main = dictation_hotkey(*state);
  }
  if (main) {
    auto second = core::second_hotkey(*main);
    if (second && shortcut == *second) {
      if (pressed) send_hotkey_job(job_for(app, use_original_job));
      return;
    }
  }
  if (shortcut == kEscapeShortcut) {
    if (pressed) send_hotkey_job(job_for(app, discard_job));
    return;
  }

  std::optional<HotkeyJob> job;
  {
    auto state = core.state.lock();
    const base::Instant now = base::default_clock().now();
    if (pressed) {
      if (state->dictation_state == core::DictationState::kIdle) {
        state->last_press = now;
        state->hold = core::Hold::kHeld;
        job = job_for(app, start_job);
      } else if (state->dictation_state == core::DictationState::kRecording &&
                 state->hold != core::Hold::kHeld) {
        state->hold = core::Hold::kNone;
        job = job_for(app, finish_job);
      }
    } else if (state->hold == core::Hold::kHeld) {
      // A busy machine handles the release late; the key's own time stamps say how long it
      // was really held.
      const base::Duration down = held ? base::Duration(*held) : now - state->last_press;
      if (down < kTapLimit) {
        state->hold = core::Hold::kLatched;
      } else {
        state->hold = core::Hold::kNone;
        job = job_for(app, finish_job);
      }
    }
  }
  if (job) send_hotkey_job(std::move(*job));
}

void tap_hotkey(shell::AppHandle& app) {
  std::optional<platform::Shortcut> main;
  {
    auto state = app.state<core::Core>().state.lock();
    main = dictation_hotkey(*state);
  }
  // Any shortcut but Escape and the Original key counts as the dictation key.
  const platform::Shortcut key = main.value_or(platform::Shortcut{0, "F13"});
  on_hotkey(app, key, platform::KeyState::kPressed);
  on_hotkey(app, key, platform::KeyState::kReleased);
}

void offer_original(shell::AppHandle& app, std::uint64_t serial, std::string original,
                    std::optional<std::uint32_t> pasted_into) {
  if (!pasted_into) pasted_into = foreground_process();
  std::optional<platform::Shortcut> second, previous;
  {
    auto state = app.state<core::Core>().state.lock();
    if (auto main = dictation_hotkey(*state)) second = core::second_hotkey(*main);
    if (state->original_offer) previous = state->original_offer->hotkey;
    state->original_offer = core::OriginalOffer{serial, std::move(original), pasted_into, second};
  }
  // A newer offer replaces the old one; a hot key they share simply stays registered.
  auto& hotkeys = platform::hotkeys();
  if (previous && previous != second) (void)hotkeys.unregister_shortcut(*previous);
  if (second && previous != second) (void)hotkeys.register_shortcut(*second);
}

void use_original(shell::AppHandle& app) {
  std::string text;
  std::uint64_t serial = 0;
  std::optional<std::uint32_t> start_process, pasted_into;
  {
    auto state = app.state<core::Core>().state.lock();
    if (!state->original_offer) return;
    text = state->original_offer->text;
    serial = state->original_offer->serial;
    pasted_into = state->original_offer->pasted_into;
    start_process = state->target_process;
  }
  core::release_original_hotkey(app, serial);
  bar::reset_bar(app);
  // The paste sleeps and waits for the clipboard, so it gets a thread of its own.
  std::thread(paste_original, app, std::move(text), start_process, pasted_into).detach();
}

void paste_original(shell::AppHandle app, std::string original,
                    std::optional<std::uint32_t> start_process,
                    std::optional<std::uint32_t> pasted_into) {
  shell::run_guarded("paste-original", [&] {
    if (is_own_window_in_front(start_process)) return original_to_clipboard(app, original);
    // Ctrl+Z goes to whatever is in front: only the program that got the paste may receive
    // it, and never a terminal (known by its window or its program), where it would suspend
    // the running program.
    auto front = platform::foreground().current();
    const bool same_target = pasted_into && front && front->process_id == *pasted_into;
    const bool terminal =
        !platform::keys().window_keys().undo ||
        (front && front->image_path && is_terminal_app(program_name(*front->image_path)));
    if (!same_target || terminal) return original_to_clipboard(app, original);
    if (!send_ctrl_key('z')) return original_to_clipboard(app, original);
    sleep_on_clock(kAfterUndo);
    (void)paste_text(original, true);
  });
}

}  // namespace wendrova::dictation
