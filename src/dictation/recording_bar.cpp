/*
 * Feeds the bar from the dictation state in Core. Each refresh hands show_bar_with a callback that
 * locks the state and builds the label, clock and folder id, or gives nothing when no dictation
 * records. A pause or resume first switches the Escape shortcut and the speaker volume, then
 * refreshes the bar.
 */
#include "dictation/recording_bar.h"

#include "api/client.h"
#include "audio/capture.h"
#include "audio/volume.h"
#include "bar/bar.h"
#include "core/core.h"
#include "core/sound.h"
#include "dictation/context.h"
#include "dictation/hotkey_worker.h"
#include "platform/platform.h"
#include "shell/app.h"

namespace wendrova::dictation {

std::string listening_label(std::string_view category) {
  auto label = category_label(category);
  if (!label) return "Hört zu";
  return "Hört zu \u00b7 " + std::string(*label);
}

void refresh_dictation_bar(shell::AppHandle& app) {
  bar::show_bar_with(app, [&app]() -> std::optional<bar::BarState> {
    bar::BarState bar;
    auto state = app.state<core::Core>().state.lock();
    if (!state->dictation || state->dictation_state != core::DictationState::kRecording) {
      return std::nullopt;
    }
    const auto& dictation = *state->dictation;
    const audio::CaptureStatus status = audio::capture_status(dictation.capture);
    const bool paused = dictation.capture.paused();
    // A pause outranks a capture notice; the category label shows only when neither applies.
    if (paused) {
      bar.label = bar::sleep_pause_label(status.paused_after_sleep);
    } else if (status.notice) {
      bar.label = *status.notice;
    } else {
      bar.label = listening_label(state->category);
    }
    bar.kind = "rec";
    bar.started_at = bar::clock_start(api::now_millis(), status.seconds);
    bar.paused = paused;
    bar.id = bar::file_name_text(dictation.folder);
    return bar;
  });
}

void set_dictation_pause(shell::AppHandle& app, bool pause, std::uint64_t serial) {
  auto& hotkeys = platform::hotkeys();
  // While paused, Escape and the normal volume are given back; resuming takes both again.
  if (pause) {
    (void)hotkeys.unregister_shortcut(kEscapeShortcut);
    audio::restore_volume();
  } else {
    (void)hotkeys.register_shortcut(kEscapeShortcut);
    core::duck_volume(app, serial);
  }
  refresh_dictation_bar(app);
}

}  // namespace wendrova::dictation
