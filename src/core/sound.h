// The sounds and the music ducking of a recording, as the settings and the dictation's state in
// Core allow them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "audio/tones.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::core {

struct Core;

// Lowers the default playback device to 30 % while the dictation (of this serial, when given)
// records unpaused, no meeting runs and `duckMusic` is on; at most once until restore_volume.
void duck_volume(shell::AppHandle& app, std::optional<std::uint64_t> expected_serial);
void duck_volume(Core& core, std::optional<std::uint64_t> expected_serial);

// Plays the notes on a thread of their own when the `sounds` setting is on; returns at once.
void play_sound(shell::AppHandle& app, std::span<const audio::Note> notes);

// The end of a dictation: gives the speakers their volume back, then plays the notes.
void restore_volume_and_play(shell::AppHandle& app, std::span<const audio::Note> notes);

}  // namespace wendrova::core
