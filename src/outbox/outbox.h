// outbox: keeps stored recordings of every kind moving; the file mode. Uses the features and below.
// The outbox: the background task that keeps stored recordings moving, announces texts that
// arrived late and clears out old audio.
#pragma once

#include <cstdint>
#include <string>

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::outbox {

inline constexpr std::uint64_t kOutboxCycleMs = 5'000;
inline constexpr std::uint64_t kCleanupIntervalMs = 3'600'000;
inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::uint64_t kArchivePassMs = 60'000;
inline constexpr std::uint64_t kArchiveRetryMs = 900'000;
inline constexpr std::uint64_t kMailOutIntervalMs = 30'000;

// State the worker keeps across cycles (Unix ms).
struct OutboxState {
  std::uint64_t last_cleanup = 0;
  std::uint64_t next_archive_pass = 0;
  std::uint64_t next_mail_out = 0;
};

// The worker loop; runs until the runtime stops.
void outbox_worker(shell::AppHandle app);
// One cycle at time now; returns whether the main window's view changed.
bool outbox_cycle(shell::AppHandle& app, OutboxState& state, std::uint64_t now);

// Waits 2 s, then tells the user that an interrupted recording will be sent.
void announce_resumed_recording(shell::AppHandle app);
// Puts a late text on the clipboard and says so while no dictation runs.
void deliver_late_dictation(shell::AppHandle app, std::string text, std::uint64_t serial);
// Removes old finished recordings (a dictation's folder, a meeting's audio) and forgets the
// keys of expired protocol links.
void clean_old_recordings(shell::AppHandle& app, std::uint64_t now);

}  // namespace wendrova::outbox
