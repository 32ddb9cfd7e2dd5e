#include "core/sound.h"

#include "audio/volume.h"
#include "core/core.h"
#include "shell/app.h"

namespace wendrova::core {

void duck_volume(shell::AppHandle& app, std::optional<std::uint64_t> expected_serial) {
  duck_volume(app.state<Core>(), expected_serial);
}

void duck_volume(Core& core, std::optional<std::uint64_t> expected_serial) {
  // The state stays locked while the volume is lowered, so the dictation cannot end between
  // the check and the lowering.
  auto state = core.state.lock();
  if (state->dictation_state != DictationState::kRecording) return;
  if (state->meeting) return;
  if (expected_serial && *expected_serial != state->serial) return;
  if (!state->dictation) return;
  if (state->dictation->capture.paused()) return;
  if (!state->settings.duck_music) return;
  audio::duck_output_volume();
}

void play_sound(shell::AppHandle& app, std::span<const audio::Note> notes) {
  bool sounds = false;
  {
    auto state = app.state<Core>().state.lock();
    sounds = state->settings.sounds;
  }
  if (sounds) audio::play_tones_in_background(notes);
}

void restore_volume_and_play(shell::AppHandle& app, std::span<const audio::Note> notes) {
  audio::restore_volume();
  play_sound(app, notes);
}

}  // namespace wendrova::core
