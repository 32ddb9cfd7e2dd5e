/*
 * Sets up the shared state and keeps the set of ids being processed, which stops two workers
 * handling one recording together.
 */
#include "core/core.h"

namespace wendrova::core {

// recordings reads install.data_dir, so install must stay declared before it in the class.
Core::Core(api::InstallStore install_store, api::ApiClient client, storage::Settings settings,
           base::Instant now)
    : install(std::move(install_store)),
      api(std::move(client)),
      outbox_wake(std::make_shared<shell::Notify>()),
      recordings(std::make_shared<audio::RecordingIndex>(audio::recordings_dir(install.data_dir))) {
  auto s = state.lock();
  s->settings = std::move(settings);
  s->last_press = now;
}

bool claim_busy_id(Core& core, const std::string& id) {
  auto ids = core.busy.lock();
  return ids->insert(id).second;
}

void release_busy_id(Core& core, const std::string& id) {
  auto ids = core.busy.lock();
  ids->erase(id);
}

}  // namespace wendrova::core
