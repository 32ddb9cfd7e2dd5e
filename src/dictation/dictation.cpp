/*
 * Carries one dictation from the hot key to the end of its recording. start_dictation creates the
 * folder and the capture, puts them into the core state and sets off the context thread, the
 * ducking thread and the watcher. finish_dictation and discard_dictation act while the state is
 * kRecording and leave that state under the same lock, so of several callers one wins and the
 * others return. They move the capture out of the state and deal with it after the lock is
 * released. Background work carries the serial of its dictation to tell whether it is still the
 * current one.
 */
#include "dictation/dictation.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "api/client.h"
#include "api/region.h"
#include "audio/recordings.h"
#include "audio/tones.h"
#include "audio/volume.h"
#include "bar/bar.h"
#include "core/sound.h"
#include "core/windows.h"
#include "dictation/completion.h"
#include "dictation/context.h"
#include "dictation/hotkey_worker.h"
#include "dictation/paste.h"
#include "dictation/recording_bar.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "shell/panic.h"
#include "shell/runtime.h"
#include "text/cleanup.h"

namespace wendrova::dictation {
namespace {

using std::chrono::milliseconds;

// Counted from start_ducking, which is called after the start tones are set off.
constexpr milliseconds kDuckDelay{300};
// Also the precision of the watcher's limits: a recording can run about one cycle past them.
constexpr milliseconds kWatchCycle{1'000};

// Guards g_completion, where an empty function stands for complete_dictation.
std::mutex g_completion_mutex;
CompletionTask g_completion;

// Freezes the settings at the start, so later changes to language or vocabulary do not touch this
// recording. The context is not part of it: its thread starts after this record is written, and
// its result travels as a ContextJob.
audio::Meta start_meta(core::Core& core, const std::string& id, const storage::Settings& settings) {
  const auto rules = text::parse_fixups(settings.fixups);
  audio::Meta meta;
  meta.id = id;
  meta.kind = audio::RecordingKind::kDictation;
  meta.state = audio::RecordingState::kRecording;
  meta.created_at = api::now_millis();
  meta.language = settings.language;
  meta.smooth = settings.smooth;
  meta.words = text::vocabulary_hints(rules);
  meta.domains = settings.domains;
  meta.node = api::swiss::dictate_base(core.api.base, core.install, api::detect_swiss_region(),
                                       settings.swiss);
  return meta;
}

// Folder, meta.json and the capture; the error is the text the user sees.
std::expected<audio::CaptureHandle, std::string> begin_recording(
    const std::filesystem::path& folder, const audio::Meta& meta) {
  // The record goes to disk before the capture starts. An error at either step may leave a folder
  // behind, which start_dictation removes.
  if (auto made = audio::create_recording(folder, meta); !made) {
    return std::unexpected(made.error());
  }
  return audio::start_capture(folder, false);
}

// The thread holds its own copies of handle, tone and serial, because it runs on after this
// function has returned. It writes through the same result pointer that the returned job carries,
// which is how the completion gets at the context.
core::ContextJob start_context_thread(shell::AppHandle& app, std::string tone,
                                      std::uint64_t serial) {
  core::ContextJob job;
  job.thread = std::thread([handle = app, tone = std::move(tone), serial, result = job.result] {
    shell::run_guarded("dictation-context",
                       [&] { *result = detect_app_context(handle, tone, serial); });
  });
  return job;
}

// The thread is detached and nobody waits for it. The dictation may be over when the delay ends,
// so the serial says which one the ducking was meant for.
void start_ducking(shell::AppHandle& app, std::uint64_t serial) {
  std::thread([handle = app, serial]() mutable {
    shell::run_guarded("dictation-duck", [&] {
      sleep_on_clock(kDuckDelay);
      core::duck_volume(handle, serial);
    });
  }).detach();
}

void complete(shell::AppHandle& app, FinishedDictation finished) {
  CompletionTask task;
  {
    std::lock_guard lock(g_completion_mutex);
    // Copied out and called after the lock is released, so a completion may take long or call
    // set_completion_task itself without blocking on this mutex.
    task = g_completion;
  }
  if (task) {
    task(app, std::move(finished));
  } else {
    complete_dictation(app, std::move(finished));
  }
}

// With formulate and "chat" this gives "Formuliert: Chat …"; with "other", which has no label,
// "Formuliert …".
std::string work_label(bool formulate, const std::string& category) {
  if (!formulate) return "Schreibt \u2026";
  auto label = category_label(category);
  if (!label) return "Formuliert \u2026";
  return "Formuliert: " + std::string(*label) + " \u2026";
}

}  // namespace

void set_completion_task(CompletionTask task) {
  std::lock_guard lock(g_completion_mutex);
  g_completion = std::move(task);
}

void start_dictation(shell::AppHandle& app) {
  auto& core = app.state<core::Core>();
  std::uint64_t s = 0;
  storage::Settings settings;
  bool during_meeting = false;
  {
    auto state = core.state.lock();
    // A start while another dictation records or is being worked on is ignored.
    if (state->dictation_state != core::DictationState::kIdle) return;
    during_meeting = state->meeting.has_value();
    // The start is refused, so the hold of the hot key must not stay behind as if a dictation were
    // running.
    if (during_meeting) state->hold = core::Hold::kNone;
    s = state->serial;
    settings = state->settings;
  }
  if (during_meeting) return bar::show_notice(app, "info", kDuringMeetingText, 0);
  // Kept local until the outcome is known. A failed start stores it too, so its error notice has a
  // number that no earlier dictation used.
  const std::uint64_t serial = s + 1;

  const std::string id = audio::new_recording_id(api::now_millis());
  const std::filesystem::path folder = audio::recordings_dir() / id;
  const audio::Meta meta = start_meta(core, id, settings);
  auto capture = begin_recording(folder, meta);
  if (!capture) {
    audio::remove_recording_folder(folder);
    {
      auto state = core.state.lock();
      state->hold = core::Hold::kNone;
      state->serial = serial;
    }
    core::play_sound(app, audio::kLowTones);
    bar::show_notice(app, "error", capture.error(), serial);
    return;
  }

  std::optional<std::uint32_t> start_process = foreground_process();
  // One of this application's own windows does not count as the target.
  if (start_process == platform::system().process_id()) start_process.reset();

  std::optional<core::ActiveDictation> stale;
  std::optional<core::ContextJob> stale_context;
  {
    auto state = core.state.lock();
    // Whatever an earlier dictation left here is moved into locals and destroyed further down, so
    // its destructors do not run under the state lock.
    stale = std::exchange(state->dictation, core::ActiveDictation{folder, std::move(*capture)});
    state->category = "other";
    state->formulate = false;
    state->target_process = start_process;
    // The thread is started while the lock is held. Its publish_category needs the same lock and
    // so waits until the new serial and kRecording are set; otherwise it could see the old values
    // and drop the category.
    stale_context =
        std::exchange(state->context_thread, start_context_thread(app, settings.tone, serial));
    state->dictation_state = core::DictationState::kRecording;
    state->serial = serial;
  }
  stale.reset();
  stale_context.reset();

  core::release_original_hotkey(app, s);
  (void)platform::hotkeys().register_shortcut(kEscapeShortcut);
  core::play_sound(app, audio::kStartTones);
  start_ducking(app, serial);
  refresh_dictation_bar(app);
  core::refresh_tray(app);
  shell::AppHandle handle = app;
  (void)app.runtime().spawn("dictation-watch",
                            [handle, serial] { watch_dictation(handle, serial); });
}

void finish_dictation(shell::AppHandle& app, bool by_pause_limit) {
  FinishedDictation finished;
  std::optional<core::ActiveDictation> dictation;
  {
    auto state = app.state<core::Core>().state.lock();
    // The watcher, the hot key, the bar and the tray can ask for the end at the same moment; the
    // first to get the lock moves the state on and the rest stop here.
    if (state->dictation_state != core::DictationState::kRecording) return;
    state->dictation_state = core::DictationState::kWorking;
    state->hold = core::Hold::kNone;
    // Uses the category published so far. If the context thread has not got that far, it is still
    // "other", and the tone comes from the setting or is none.
    finished.tone = tone_for(state->settings.tone, state->category);
    dictation = std::exchange(state->dictation, std::nullopt);
    finished.context = std::exchange(state->context_thread, std::nullopt);
    finished.serial = state->serial;
    finished.formulate = state->formulate;
    finished.category = state->category;
  }
  finished.by_pause_limit = by_pause_limit;

  (void)platform::hotkeys().unregister_shortcut(kEscapeShortcut);
  core::restore_volume_and_play(app, audio::kDoneTones);
  core::refresh_tray(app);
  bar::show_bar_text(app, "work", work_label(finished.formulate, finished.category));
  if (!dictation) return;
  finished.dictation = std::move(*dictation);
  complete(app, std::move(finished));
}

void discard_dictation(shell::AppHandle& app) {
  std::optional<core::ActiveDictation> dictation;
  std::optional<core::ContextJob> context;
  {
    auto state = app.state<core::Core>().state.lock();
    if (state->dictation_state != core::DictationState::kRecording) return;
    // Goes straight to idle, so a new dictation can start while the old folder is still being
    // deleted. The two do not collide, as a new recording gets a folder of its own.
    state->dictation_state = core::DictationState::kIdle;
    state->hold = core::Hold::kNone;
    context = std::exchange(state->context_thread, std::nullopt);
    dictation = std::exchange(state->dictation, std::nullopt);
  }
  context.reset();  // the context thread ends by itself
  (void)platform::hotkeys().unregister_shortcut(kEscapeShortcut);
  if (dictation) {
    // The marker goes first, so a crash before the folder is gone cannot bring it back.
    audio::mark_discarded(dictation->folder);
    // The detached thread shares ownership, which keeps the capture alive until it has been
    // stopped and its folder removed.
    auto shared = std::make_shared<core::ActiveDictation>(std::move(*dictation));
    std::thread([shared] {
      shell::run_guarded("dictation-discard",
                         [&] { audio::discard_capture(shared->capture, shared->folder); });
    }).detach();
  }
  core::refresh_tray(app);
  bar::reset_bar(app);
  core::restore_volume_and_play(app, audio::kLowTones);
}

WatchStep watch_round(WatchMemory& memory, const audio::CaptureStatus& status, bool paused,
                      std::uint64_t now_ms) {
  WatchStep step;
  // A capture error ends in a normal finish, so what was recorded up to then still goes to the
  // completion.
  if (status.error || status.seconds >= kMaxRecordedSeconds) {
    step.end = WatchStep::End::kFinish;
    return step;
  }
  if (paused) {
    if (!memory.paused_since) memory.paused_since = now_ms;
    // The Unix clock can be set back. Without the first test the unsigned difference would wrap to
    // a huge number and end the dictation at once. A pause noted at 1,000,000 ends it at
    // 1,300,000.
    if (now_ms >= *memory.paused_since && now_ms - *memory.paused_since >= kPauseLimitMs) {
      step.end = WatchStep::End::kFinishByPauseLimit;
      return step;
    }
  } else {
    // Resuming starts the count afresh; pauses are not added up.
    memory.paused_since.reset();
  }
  const bool changed = memory.notice != status.notice || memory.paused != paused ||
                       memory.paused_after_sleep != status.paused_after_sleep;
  if (!memory.first && !changed) return step;
  // The first round has nothing to compare with, so it asks for a refresh but reports no change of
  // pause.
  if (!memory.first && memory.paused != paused) step.pause_changed = paused;
  step.refresh = true;
  memory.first = false;
  memory.notice = status.notice;
  memory.paused = paused;
  memory.paused_after_sleep = status.paused_after_sleep;
  return step;
}

void watch_dictation(shell::AppHandle app, std::uint64_t serial) {
  auto& runtime = app.runtime();
  auto& core = app.state<core::Core>();
  WatchMemory memory;
  // A false result from the sleep ends the task without touching the dictation.
  while (runtime.sleep_for(kWatchCycle)) {
    audio::CaptureStatus status;
    bool paused = false;
    {
      auto state = core.state.lock();
      // Finished, discarded or replaced by a newer dictation: this watcher has nothing left to
      // watch.
      if (state->serial != serial || state->dictation_state != core::DictationState::kRecording ||
          !state->dictation) {
        return;
      }
      status = audio::capture_status(state->dictation->capture);
      paused = state->dictation->capture.paused();
    }
    const WatchStep step = watch_round(memory, status, paused, api::now_millis());
    if (step.end != WatchStep::End::kNone) {
      // Called without the lock, because finish_dictation takes it. It checks the state again, so
      // an end that came in between is harmless.
      return finish_dictation(app, step.end == WatchStep::End::kFinishByPauseLimit);
    }
    if (step.pause_changed) {
      // During a pause Escape goes back to the other applications and the speakers return to their
      // volume; resuming takes both again.
      if (*step.pause_changed) {
        (void)platform::hotkeys().unregister_shortcut(kEscapeShortcut);
        audio::restore_volume();
      } else {
        (void)platform::hotkeys().register_shortcut(kEscapeShortcut);
        core::duck_volume(app, serial);
      }
    }
    if (step.refresh) {
      refresh_dictation_bar(app);
      core::refresh_tray(app);
    }
  }
}

}  // namespace wendrova::dictation
