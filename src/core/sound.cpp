#include "core/sound.h"

#include "audio/volume.h"
#include "core/core.h"
#include "shell/app.h"

namespace wendrova::core {

void duck_volume(shell::AppHandle& app, std::optional<std::uint64_t> expected_serial) {
  duck_volume(app.state<Core>(), expected_serial);
}

namespace {

// Whether this dictation still calls for lowered speakers; read under the main lock.
bool wants_ducking(Core& core, std::optional<std::uint64_t> expected_serial) {
  auto state = core.state.lock();
  if (state->dictation_state != DictationState::kRecording) return false;
  if (state->meeting) return false;
  if (expected_serial && *expected_serial != state->serial) return false;
  if (!state->dictation) return false;
  if (state->dictation->capture.paused()) return false;
  return state->settings.duck_music;
}

}  // namespace

void duck_volume(Core& core, std::optional<std::uint64_t> expected_serial) {
  // The sound server and volume.json are talked to without the main lock, which a press waits
  // for. A finish or pause that came in meanwhile gave back a volume not yet lowered, so the
  // check is made again afterwards and the lowering undone.
  if (!wants_ducking(core, expected_serial)) return;
  audio::duck_output_volume();
  if (!wants_ducking(core, expected_serial)) audio::restore_volume();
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
