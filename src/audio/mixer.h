// The meeting mix: the user's microphone through an echo-aware gate and an automatic gain,
// plus the computer's sound, under a soft clipper.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace wendrova::audio {

// State between calls; one per meeting. The start values are the regime of a quiet computer:
// the gate is open and the automatic gain works from the first block.
struct MeetingMixer {
  std::deque<float> system_queue;      // computer sound received but not mixed yet
  std::deque<float> coupling_history;  // microphone minus computer level (dB), active blocks
  float coupling = -30.0f;             // typical echo level relative to the computer's sound
  float peak = -100.0f;                // peak hold of the computer-sound level (dB)
  std::uint32_t quiet_blocks = 30;     // consecutive blocks without computer sound
  float gate = 1.0f;
  float noise_floor = -70.0f;
  float speech_level = -26.0f;
  float gain = 0.0f;     // automatic gain (dB)
  float applied = 1.0f;  // linear microphone factor at the end of the last block
};

struct MeetingMix {
  std::vector<float> mic;     // the microphone as mixed (or a silent stand-in)
  std::vector<float> system;  // the computer's sound aligned to it; empty without one
  std::vector<float> mix;
};

// system is none when no computer-sound stream is open, empty when it delivered nothing.
MeetingMix mix_meeting_audio(MeetingMixer& mixer, std::vector<float> mic,
                             const std::optional<std::vector<float>>& system);

// |x| above 0.7 is bent smoothly towards 1.0; the result never exceeds full scale.
float soft_clip(float x);

}  // namespace wendrova::audio
