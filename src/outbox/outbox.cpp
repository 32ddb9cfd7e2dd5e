#include "outbox/outbox.h"

#include <chrono>
#include <filesystem>
#include <limits>
#include <vector>

#include "account/account.h"
#include "archive/upload.h"
#include "audio/recordings.h"
#include "bar/bar.h"
#include "base/utf8.h"
#include "core/core.h"
#include "core/outbox_wake.h"
#include "dictation/paste.h"
#include "dictation/send.h"
#include "meetings/meeting_control.h"
#include "meetings/protocol_delivery.h"
#include "shell/app.h"
#include "storage/archive_state.h"
#include "text/history.h"

namespace wendrova::outbox {
namespace {

using audio::RecordingKind;
using audio::RecordingState;

bool has_ended_marker(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(folder / audio::kEndedMarker, ec));
}

// Takes a Meta or the index's summary of one.
template <class Record>
bool is_due(const std::filesystem::path& folder, const Record& meta, std::uint64_t now) {
  if (meta.failed || meta.next_try > now) return false;
  if (meta.kind == RecordingKind::kMeeting) return meta.state != RecordingState::kDone;
  // A dictation without a state was recorded whole and waits like a pending one; the main
  // window lists it as waiting too. One whose end could not be written (a full disk) left
  // its marker instead.
  if (meta.state == RecordingState::kRecording) return has_ended_marker(folder);
  return !meta.state || *meta.state == RecordingState::kPending;
}

// A meeting whose recording is over: its state says so, or the "ended" marker that closing it
// leaves is there and the send about to run turns it pending.
bool meeting_ended(const std::filesystem::path& folder, const audio::Meta& meta) {
  if (meta.kind != RecordingKind::kMeeting) return false;
  if (meta.state != RecordingState::kRecording) return true;
  return has_ended_marker(folder);
}

bool dictation_idle(core::Core& core) {
  return core.state.lock()->dictation_state == core::DictationState::kIdle;
}

// entered: the text is in the history already.
void announce_late(shell::AppHandle& app, const std::filesystem::path& folder, bool entered) {
  auto meta = audio::read_meta(folder);
  if (!meta) return;
  auto& core = app.state<core::Core>();
  const std::uint64_t serial = core.state.lock()->serial;
  if (meta->kind == RecordingKind::kMeeting) {
    if (dictation_idle(core))
      bar::show_notice(app, "info", "Das Meeting-Protokoll ist fertig", serial);
    return;
  }
  std::string text = meta->text.value_or("");
  if (base::trim(text).empty()) return;
  if (entered) {
    if (dictation_idle(core))
      bar::show_notice(app, "info", "Diktat nachgeholt, es steht im Verlauf", serial);
    return;
  }
  shell::AppHandle handle = app;
  app.runtime().spawn("late-dictation",
                      [handle, text, serial] { deliver_late_dictation(handle, text, serial); });
}

// The archive's upload pass: once a minute, at once after a cycle that sent something or after
// a change that asks for a resend, and 15 minutes after a failed pass. Its failures are never
// shown.
void archive_step(core::Core& core, OutboxState& state, std::uint64_t now) {
  storage::ArchiveStore handle{core.install.records, std::string(storage::kArchiveRecord)};
  bool found;
  {
    auto lock = storage::lock_archive_state(handle);
    found = storage::load_archive_state(handle).has_value();
  }
  if (!found) {
    state.next_archive_pass = now + kArchivePassMs;
    return;
  }
  auto recordings = audio::list_recordings(audio::recordings_dir(core.install.data_dir));
  auto uploaded = archive::upload_pending(handle, recordings, core.api, core.install);
  state.next_archive_pass = now + (uploaded ? kArchivePassMs : kArchiveRetryMs);
}

}  // namespace

bool outbox_cycle(shell::AppHandle& app, OutboxState& state, std::uint64_t now) {
  auto& core = app.state<core::Core>();
  const unsigned asked = core.outbox_asks.exchange(0);
  auto asked_for = [asked](core::OutboxWork work) {
    return (asked & static_cast<unsigned>(work)) != 0;
  };
  bool changed = false;
  const auto due = core.recordings->list_sendable(
      [now](const auto& r) { return r.history_pending || is_due(r.folder, r, now); });
  for (const auto& recording : due) {
    if (!core::claim_busy_id(core, recording.id)) continue;
    // The list is as old as the cycle: the dictation's own completion may have sent and
    // delivered it since, and announcing it again would add a second history entry.
    auto fresh = audio::read_meta(recording.folder);
    // Pasted before the program ended: only its history entry is missing.
    if (fresh && fresh->history_pending) {
      if (dictation::write_pending_history(app, recording.folder)) changed = true;
      core::release_busy_id(core, recording.id);
      continue;
    }
    if (!fresh || !is_due(recording.folder, *fresh, now)) {
      core::release_busy_id(core, recording.id);
      continue;
    }
    // A finished meeting is summed up with its team's template; ask the server for the team
    // first, since the cache alone may be empty or stale (offline end, fresh start).
    if (meeting_ended(recording.folder, *fresh)) (void)account::fetch_team_policy(app, now);
    bool entered = false;
    auto result = dictation::process_recording(app, recording.folder, [&](const audio::Meta& meta) {
      entered = dictation::enter_in_history(app, meta);
    });
    core::release_busy_id(core, recording.id);
    if (!(result && *result == dictation::SendOutcome::nothing_sent)) changed = true;
    if (result && *result == dictation::SendOutcome::finished)
      announce_late(app, recording.folder, entered);
  }
  if (now - state.last_cleanup > kCleanupIntervalMs) {
    clean_old_recordings(app, now);
    state.last_cleanup = now;
  }
  if (changed || asked_for(core::OutboxWork::kArchive) || now >= state.next_archive_pass) {
    archive_step(core, state, now);
  }
  bool shared = false;
  if (changed || asked_for(core::OutboxWork::kShares) || now >= state.next_mail_out) {
    state.next_mail_out = now + kMailOutIntervalMs;
    shared = meetings::run_share_pass(app, now);
  }
  if (changed || shared) (void)app.emit_to("main", "changed", base::Json());
  return changed || shared;
}

void outbox_worker(shell::AppHandle app) {
  OutboxState state;
  auto& runtime = app.runtime();
  auto wake = app.state<core::Core>().outbox_wake;
  while (!runtime.stopping()) {
    outbox_cycle(app, state, runtime.clock().wall_ms());
    wake->wait_for(std::chrono::milliseconds(kOutboxCycleMs), runtime.stop_token());
  }
}

void clean_old_recordings(shell::AppHandle& app, std::uint64_t now) {
  auto& core = app.state<core::Core>();
  std::uint64_t days = core.state.lock()->settings.archive_days;
  std::uint64_t limit = days * kDayMs;
  // Old enough: ended at least the limit ago, where an end in the future counts as now. So
  // without a limit every done recording is old enough, and a limit longer than the time
  // since the epoch leaves them all.
  std::vector<audio::RecordingSummary> old;
  if (limit == 0) {
    old = core.recordings->list_done_ended_by(std::numeric_limits<std::uint64_t>::max());
  } else if (limit <= now) {
    old = core.recordings->list_done_ended_by(now - limit);
  }
  for (const auto& meta : old) {
    core::with_claimed(core, meta.id, [&] {
      if (meta.kind == RecordingKind::kMeeting) {
        audio::delete_recording_audio(meta.folder);
        auto fresh = audio::read_meta(meta.folder);
        if (!fresh) return;
        fresh->audio_deleted = true;
        (void)audio::write_meta(meta.folder, *fresh);
      } else {
        std::error_code ec;
        std::filesystem::remove_all(meta.folder, ec);
      }
    });
  }
  std::vector<std::filesystem::path> meetings;
  for (const auto& meeting : core.recordings->list_meetings()) meetings.push_back(meeting.folder);
  meetings::forget_expired_share_keys(meetings, now);
}

void announce_resumed_recording(shell::AppHandle app) {
  if (!app.runtime().sleep_for(std::chrono::seconds(2), app.runtime().stop_token())) return;
  bar::show_notice(app, "info", "Eine unterbrochene Aufnahme wird nachgeholt", 0);
}

void deliver_late_dictation(shell::AppHandle app, std::string text, std::uint64_t serial) {
  auto written =
      app.runtime().spawn_blocking([text] { return dictation::set_hand_paste_text(text); }).get();
  if (!written || !*written) return;
  if (!dictation_idle(app.state<core::Core>())) return;
  bar::show_notice(app, "info",
                   "Diktat nachgeholt. " + dictation::clipboard_notice("Text", **written), serial);
}

}  // namespace wendrova::outbox
