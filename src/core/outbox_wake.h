// The outbox's wake-up, which every feature that stores something to send asks for. The worker
// itself (the cycle and its passes) stands above the features.
#pragma once

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::core {

void wake_outbox(shell::AppHandle& app);
// Passes that someone waits for and that therefore run in the next cycle, whatever their pace.
enum class OutboxWork : unsigned { kShares = 1, kArchive = 2 };
// Wakes the worker, whose next cycle runs that pass.
void wake_outbox(shell::AppHandle& app, OutboxWork work);
// Makes every waiting recording due at once (a refused one stays refused).
void clear_retry_waits(shell::AppHandle& app);

}  // namespace wendrova::core
