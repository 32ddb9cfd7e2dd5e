/*
 * Wakes the outbox worker, optionally noting a pass it should run, and lifts the retry waits of
 * unfinished recordings.
 */
#include "core/outbox_wake.h"

#include "audio/recordings.h"
#include "core/core.h"
#include "shell/app.h"

namespace wendrova::core {

void wake_outbox(shell::AppHandle& app) { app.state<Core>().outbox_wake->notify(); }

void wake_outbox(shell::AppHandle& app, OutboxWork work) {
  auto& core = app.state<Core>();
  // The bit is set before the notify so the woken worker can find it. Earlier asks survive:
  // kShares followed by kArchive leaves 3.
  core.outbox_asks.fetch_or(static_cast<unsigned>(work));
  core.outbox_wake->notify();
}

void clear_retry_waits(shell::AppHandle& app) {
  auto& core = app.state<Core>();
  const auto waiting = core.recordings->list_unfinished([](const audio::RecordingSummary& r) {
    return r.state != audio::RecordingState::kDone && r.next_try != 0;
  });
  for (const auto& recording : waiting) {
    with_claimed(core, recording.id, [&] {
      // Read again under the claim: a send may have finished meanwhile.
      auto meta = audio::read_meta(recording.folder);
      // Leaves only the lambda, so with_claimed still releases the id.
      if (!meta || meta->state == audio::RecordingState::kDone || meta->next_try == 0) return;
      meta->next_try = 0;
      (void)audio::write_meta(recording.folder, *meta);
    });
  }
  wake_outbox(app);
}

}  // namespace wendrova::core
