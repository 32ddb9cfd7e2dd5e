/*
 * Runs the single meeting recording from start to end around one optional slot in the core state,
 * read and changed under its lock. Starting creates the folder with its meta, opens the capture
 * and takes the slot only if nothing else got there first; a watcher task then polls the capture
 * once a second. Finishing and discarding both empty the slot first and leave the slow part,
 * stopping the capture, to a task that shares ownership of the meeting. The ended marker or the
 * removal of the folder comes only after that stop.
 */
#include "meetings/meeting_control.h"

#include <chrono>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "account/account.h"
#include "api/client.h"
#include "api/region.h"
#include "audio/capture.h"
#include "audio/tones.h"
#include "bar/bar.h"
#include "core/core.h"
#include "core/outbox_wake.h"
#include "core/sound.h"
#include "core/windows.h"
#include "meetings/current_event.h"
#include "meetings/meeting_event.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "text/cleanup.h"

namespace wendrova::meetings {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWatchCycle{1'000};
constexpr std::uint64_t kOutboxWakeEvery = 5;
// 600 tries with pauses of 200 ms bound the wait for the claim to about two minutes.
constexpr int kRemoveClaimTries = 600;
constexpr milliseconds kRemoveClaimPause{200};

// Best effort: the marker's absence only means the views show less.
void write_marker(const std::filesystem::path& folder, std::string_view name,
                  const std::string& text) {
  auto file = platform::files().create_truncate(folder / name);
  if (file) (void)(*file)->write_all(text);
}

void emit_changed(shell::AppHandle& app) {
  (void)app.emit_to(core::kMainWindow, "changed", base::Json());
}

std::string language_part(const std::string& language) {
  // "de-DE" gives "de"; without a hyphen find returns npos and the whole string is kept.
  return language.substr(0, language.find('-'));
}

// Equal apart from the moving clock.
bool same_bar(const std::optional<bar::BarState>& a, const std::optional<bar::BarState>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  bar::BarState left = *a;
  left.started_at = b->started_at;
  return left == *b;
}

bool dictation_idle(core::Core& core) {
  return core.state.lock()->dictation_state == core::DictationState::kIdle;
}

void close_meeting(shell::AppHandle app, std::shared_ptr<core::RunningMeeting> meeting) {
  // The marker waits for the stop to return, even a failed one, since it tells readers that the
  // recording is over. The outbox is woken after that, so that it finds the marker.
  auto stopped = app.runtime().spawn_blocking(
      [meeting] { return audio::stop_capture(meeting->capture).has_value(); });
  stopped.wait();
  write_marker(meeting->folder, audio::kEndedMarker, std::to_string(api::now_millis()));
  core::wake_outbox(app);
  emit_changed(app);
}

void remove_discarded_meeting(shell::AppHandle app, std::shared_ptr<core::RunningMeeting> meeting) {
  auto stopped = app.runtime().spawn_blocking(
      [meeting] { return audio::stop_capture(meeting->capture).has_value(); });
  stopped.wait();
  auto& core = app.state<core::Core>();
  const std::string id = bar::file_name_text(meeting->folder);
  bool claimed = false;
  // The outbox holds the id while it sends a batch of this folder; waiting for it keeps the
  // folder from vanishing under the upload.
  for (int i = 0; i < kRemoveClaimTries; ++i) {
    if (core::claim_busy_id(core, id)) {
      claimed = true;
      break;
    }
    if (!app.runtime().sleep_for(kRemoveClaimPause)) break;
  }
  audio::remove_recording_folder(meeting->folder);
  // Releasing without having claimed would free the id under its real holder.
  if (claimed) core::release_busy_id(core, id);
  emit_changed(app);
}

// Ends when the runtime stops, the slot is empty or another meeting holds it. The start time tells
// meetings apart, so a watcher left over from a finished meeting does not follow the next one.
void watch_meeting(shell::AppHandle app, std::uint64_t started) {
  auto& core = app.state<core::Core>();
  std::optional<bar::BarState> shown;
  for (std::uint64_t pass = 1;; ++pass) {
    if (!app.runtime().sleep_for(kWatchCycle)) return;
    audio::CaptureStatus status;
    {
      // The block drops the state lock before the calls below that take it again, such as
      // finish_meeting and dictation_idle.
      auto state = core.state.lock();
      if (!state->meeting || state->meeting->started != started) return;
      status = audio::capture_status(state->meeting->capture);
    }
    if (status.error) return finish_meeting(app, status.error);
    auto now_shown = bar::meeting_bar_state(app);
    // During a dictation the bar is left alone and shown keeps its old value, so the change stays
    // pending and is drawn in the first idle pass.
    if (!same_bar(now_shown, shown) && dictation_idle(core)) {
      bar::show_meeting_bar(app);
      core::refresh_tray(app);
      shown = std::move(now_shown);
    }
    if (pass % kOutboxWakeEvery == 0) core::wake_outbox(app);
  }
}

// Takes the slot out under the lock, so that finish and discard act once per meeting.
std::shared_ptr<core::RunningMeeting> take_meeting(core::Core& core) {
  auto state = core.state.lock();
  if (!state->meeting) return nullptr;
  auto meeting = std::make_shared<core::RunningMeeting>(std::move(*state->meeting));
  state->meeting.reset();
  return meeting;
}

}  // namespace

audio::Meta meeting_start_meta(core::Core& core, const std::string& id,
                               const storage::Settings& settings, std::uint64_t now) {
  audio::Meta meta;
  meta.id = id;
  meta.kind = audio::RecordingKind::kMeeting;
  meta.state = audio::RecordingState::kRecording;
  meta.created_at = now;
  meta.language = language_part(settings.language);
  meta.smooth = true;
  meta.words = text::vocabulary_hints(text::parse_fixups(settings.fixups));
  meta.node = api::swiss::dictate_base(core.api.base, core.install, api::detect_swiss_region(),
                                       settings.swiss);
  if (!settings.meeting_template.empty()) {
    meta.template_name = settings.meeting_template;
  } else {
    meta.template_name = account::team_meeting_template();
  }
  // Comes from the cache alone, without a fetch, so it can be empty when the cache is old;
  // start_meeting then starts the background lookup.
  meta.event = current_event(now);
  return meta;
}

std::expected<void, std::string> start_meeting(shell::AppHandle& app) {
  auto& core = app.state<core::Core>();
  storage::Settings settings;
  {
    auto state = core.state.lock();
    if (state->dictation_state != core::DictationState::kIdle) {
      return std::unexpected(kDictationRunning);
    }
    // Copied so that the slow steps below run without the state lock.
    settings = state->settings;
  }
  const std::uint64_t now = api::now_millis();
  const std::string id = audio::new_recording_id(now);
  const std::filesystem::path folder = audio::recordings_dir() / id;
  const audio::Meta meta = meeting_start_meta(core, id, settings, now);
  if (auto made = audio::create_recording(folder, meta); !made) {
    audio::remove_recording_folder(folder);
    return std::unexpected(made.error());
  }
  // Only a missing event in a stale cache is worth a fetch; with a fresh cache, no event means
  // that none fits. The task gets now, so the event is matched to the meeting's start and not to
  // the moment the fetch returns.
  if (!meta.event && calendar_stale(now)) {
    shell::AppHandle handle = app;
    (void)app.runtime().spawn("meeting-event", [handle, folder, now]() mutable {
      write_meeting_event(handle.state<core::Core>(), folder, now);
    });
  }
  auto capture = audio::start_capture(folder, true);
  if (!capture) {
    audio::remove_recording_folder(folder);
    return std::unexpected(capture.error());
  }

  // A dictation or another meeting may have started while the streams opened; the slot is
  // only taken when the program is still free, never overwritten.
  std::optional<std::string> refused;
  {
    auto state = core.state.lock();
    if (state->dictation_state != core::DictationState::kIdle) {
      refused = kDictationRunning;
    } else if (state->meeting) {
      refused = kMeetingStillRunning;
    } else {
      // The capture is moved only in this branch; the refused path still owns it and discards it
      // together with its folder.
      state->meeting = core::RunningMeeting{folder, now, std::move(*capture)};
      // A flag left from an earlier meeting must not mark the new one as over.
      state->call_over = false;
    }
  }
  if (refused) {
    audio::discard_capture(*capture, folder);
    return std::unexpected(*refused);
  }

  core::refresh_tray(app);
  core::play_sound(app, audio::kStartTones);
  bar::show_meeting_bar(app);
  shell::AppHandle handle = app;
  (void)app.runtime().spawn("meeting-watch", [handle, now] { watch_meeting(handle, now); });
  emit_changed(app);
  return {};
}

void finish_meeting(shell::AppHandle& app, std::optional<std::string> error) {
  auto meeting = take_meeting(app.state<core::Core>());
  if (!meeting) return;
  core::refresh_tray(app);
  if (error) {
    // Written before the closing task starts, so the change event that task sends finds the reason
    // in the folder; stopped_text in the views reads it.
    write_marker(meeting->folder, audio::kStoppedMarker, *error);
    core::play_sound(app, audio::kLowTones);
    bar::show_notice(app, "error", *error, 0);
    core::show_main_window(app, "meetings");
  } else {
    core::play_sound(app, audio::kDoneTones);
    bar::show_notice(app, "info", kMeetingSaved, 0);
  }
  shell::AppHandle handle = app;
  (void)app.runtime().spawn("meeting-close", [handle, meeting] { close_meeting(handle, meeting); });
}

void discard_meeting(shell::AppHandle& app) {
  auto meeting = take_meeting(app.state<core::Core>());
  if (!meeting) return;
  // Marked at once, because the folder itself can stay for a while, until the capture has stopped
  // and the outbox has let go.
  audio::mark_discarded(meeting->folder);
  core::refresh_tray(app);
  core::play_sound(app, audio::kLowTones);
  bar::show_notice(app, "info", kMeetingDiscarded, 0);
  shell::AppHandle handle = app;
  (void)app.runtime().spawn("meeting-remove",
                            [handle, meeting] { remove_discarded_meeting(handle, meeting); });
}

std::expected<bool, std::string> toggle_meeting(shell::AppHandle& app) {
  if (meeting_running(app)) {
    finish_meeting(app, std::nullopt);
    return false;
  }
  if (auto started = start_meeting(app); !started) return std::unexpected(started.error());
  return true;
}

bool meeting_running(shell::AppHandle& app) {
  return app.state<core::Core>().state.lock()->meeting.has_value();
}

}  // namespace wendrova::meetings
