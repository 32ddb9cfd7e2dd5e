// dictation: hot key to paste, sending a recording, completion, context. Uses bar and below.
// The life of one dictation until its recording ends: its folder and Meta, the capture, the
// application it was made in, Escape, the tones, the lowered speakers, the bar, and the watcher
// that ends it after 14 min 50 s of audio or 5 minutes of pause. Finishing hands the recording
// to the completion; discarding throws it away.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "core/core.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::dictation {

inline constexpr const char* kDuringMeetingText = "Während des Meetings geht kein Diktat.";
inline constexpr double kMaxRecordedSeconds = 890.0;
inline constexpr std::uint64_t kPauseLimitMs = 300'000;

// Everything finish hands over to the completion of a dictation.
struct FinishedDictation {
  core::ActiveDictation dictation;
  std::optional<core::ContextJob> context;
  std::string category;
  std::optional<std::string> tone;
  std::uint64_t serial = 0;
  bool formulate = false;
  bool by_pause_limit = false;
};

// The completion that turns a finished recording into text. It must set the dictation state
// back to Idle when it is done.
using CompletionTask = std::function<void(shell::AppHandle app, FinishedDictation finished)>;
// Replaces the completion (complete_dictation) by another one; nullptr puts it back. Tests of
// the recording spine use it to look at what finishing hands over.
void set_completion_task(CompletionTask task);

// Run on the hot-key worker; finish and discard also from the bar and the tray. Every outcome
// is shown to the user.
void start_dictation(shell::AppHandle& app);
void finish_dictation(shell::AppHandle& app, bool by_pause_limit);
void discard_dictation(shell::AppHandle& app);

// What the watcher remembers between its rounds.
struct WatchMemory {
  bool first = true;
  std::optional<std::string> notice;
  bool paused = false;
  bool paused_after_sleep = false;
  std::optional<std::uint64_t> paused_since;  // Unix ms
};

struct WatchStep {
  enum class End { kNone, kFinish, kFinishByPauseLimit };
  End end = End::kNone;
  bool refresh = false;               // bar and tray need the new state
  std::optional<bool> pause_changed;  // the capture was paused (true) or resumed (false)
};

// One round of the watcher on a snapshot of the capture, at now (Unix ms).
WatchStep watch_round(WatchMemory& memory, const audio::CaptureStatus& status, bool paused,
                      std::uint64_t now_ms);

// The watcher task of one dictation: a round every second while that dictation records.
void watch_dictation(shell::AppHandle app, std::uint64_t serial);

}  // namespace wendrova::dictation
