// The short two-note tones that mark a recording's start, its end and its failures, made by
// the program itself and played on the default playback device.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::audio {

struct Note {
  float frequency = 0.0f;         // Hz
  std::uint32_t duration_ms = 0;  // played without a gap to the next note
};

inline constexpr std::array<Note, 2> kStartTones{{{659.3f, 90}, {880.0f, 180}}};
inline constexpr std::array<Note, 2> kDoneTones{{{880.0f, 90}, {659.3f, 180}}};
inline constexpr std::array<Note, 2> kLowTones{{{329.6f, 90}, {246.9f, 200}}};

inline constexpr float kToneVolume = 0.1f;

// The whole sequence as mono samples at the rate: each note a decaying sine with a faster
// decaying second harmonic, a 4-ms fade-in and a 10-ms fade-out.
std::vector<float> synthesize_tones(std::span<const Note> notes, float rate, float volume);

// Plays the notes and returns once they are over. Every failure ends silently.
void play_tones(std::span<const Note> notes, float volume);

// Plays the notes at kToneVolume on a thread of their own; returns at once.
void play_tones_in_background(std::span<const Note> notes);

}  // namespace wendrova::audio
