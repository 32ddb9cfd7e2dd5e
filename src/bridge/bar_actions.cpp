/*
 * Carries out a bar or tray action on whichever recording runs, a meeting taking precedence over a
 * dictation. It first copies what it needs from the shared state under the lock, then branches on
 * the action text; the calls into dictation, meetings and the bar come after the lock is released.
 * The offer actions share one atomic time, where zero means that no offer is open.
 */
#include "bridge/bar_actions.h"

#include "audio/capture.h"
#include "bar/bar.h"
#include "core/core.h"
#include "core/windows.h"
#include "dictation/dictation.h"
#include "dictation/recording_bar.h"
#include "meetings/call_offer.h"
#include "meetings/meeting_control.h"
#include "platform/platform.h"
#include "shell/app.h"

namespace wendrova::bridge {

void run_bar_action(shell::AppHandle& app, const std::string& action,
                    const std::optional<std::string>& id) {
  auto& core = app.state<core::Core>();
  core::DictationState dictation_state;
  std::optional<std::string> current_id;
  bool meeting = false;
  {
    auto state = core.state.lock();
    dictation_state = state->dictation_state;
    meeting = state->meeting.has_value();
    if (meeting) {
      current_id = bar::file_name_text(state->meeting->folder);
    } else if (state->dictation && dictation_state == core::DictationState::kRecording) {
      current_id = bar::file_name_text(state->dictation->folder);
    }
  }

  if (action == "pause" || action == "resume") {
    const bool pause = action == "pause";
    bool dictation_paused = false;
    std::uint64_t serial = 0;
    bool meeting_paused = false;
    {
      // The state is read again here, as it may have changed since the first lock was released.
      auto state = core.state.lock();
      if (state->meeting) {
        state->meeting->capture.pause->exchange(pause);
        meeting_paused = state->dictation_state == core::DictationState::kIdle;
      } else if (state->dictation && state->dictation_state == core::DictationState::kRecording) {
        if (pause) {
          audio::pause_capture(state->dictation->capture);
        } else {
          audio::resume_capture(state->dictation->capture);
        }
        dictation_paused = true;
        // Taken under the same lock as the capture change, so both belong to the same recording.
        serial = state->serial;
      } else {
        return;
      }
    }
    if (dictation_paused) dictation::set_dictation_pause(app, pause, serial);
    if (meeting_paused) bar::show_meeting_bar(app);
    core::refresh_tray(app);
  } else if (action == "finish") {
    if (dictation_state == core::DictationState::kRecording && !meeting) {
      dictation::finish_dictation(app, false);
    } else if (meeting) {
      meetings::finish_meeting(app, std::nullopt);
    }
  } else if (action == "discard") {
    // The id must equal the running recording's folder name, so a late press meant for an earlier
    // recording cannot discard the current one.
    if (!id || id->empty() || !current_id || *id != *current_id) return;
    if (meeting) {
      meetings::discard_meeting(app);
    } else {
      dictation::discard_dictation(app);
    }
  } else if (action == "offer-no") {
    std::uint64_t shown = bar::offer_shown_at().load();
    // Clears the offer only if its time is still the one just read; an offer that replaced it
    // meanwhile stays open.
    if (shown != 0 && bar::offer_shown_at().compare_exchange_strong(shown, 0)) bar::reset_bar(app);
  } else if (action == "offer-start") {
    // Taking the time and zeroing it in one step lets only one of several presses start a meeting.
    const std::uint64_t shown = bar::offer_shown_at().exchange(0);
    if (!meeting && shown != 0) {
      if (auto started = meetings::start_meeting(app); !started) {
        bar::show_notice(app, "error", started.error(), 0);
      }
    }
  } else if (action == "offer-notice") {
    if (bar::offer_shown_at().load() != 0) {
      (void)platform::clipboard().set_text(meetings::meeting_notice(app));
      bar::show_bar(app, meetings::show_call_offer(true));
    }
  }
}

}  // namespace wendrova::bridge
