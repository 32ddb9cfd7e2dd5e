/*
 * Saves in an order that can be undone: the hot key is registered first, then the file is written,
 * and the microphone and live settings change only after both succeeded.
 */
#include "core/save_settings.h"

#include <string_view>
#include <utility>

#include "audio/devices.h"
#include "core/core.h"
#include "core/hotkey.h"
#include "shell/app.h"
#include "storage/data_dir.h"

namespace wendrova::core {
namespace {

constexpr std::string_view kSaveFailed = "Konnte nicht speichern.";

}  // namespace

std::optional<std::string> save_settings(shell::AppHandle& app, storage::Settings settings) {
  return save_settings(app, std::move(settings), storage::data_dir());
}

std::optional<std::string> save_settings(shell::AppHandle& app, storage::Settings settings,
                                         const std::filesystem::path& dir) {
  auto& core = app.state<Core>();
  settings.snippets = storage::clean_snippets(settings.snippets);

  std::string live_hotkey;
  {
    auto state = core.state.lock();
    live_hotkey = state->settings.hotkey;
  }

  // Only a changed key goes through layout_hotkey. The live one has been rewritten already when it
  // was saved here, and a second pass could swap its letter back.
  const bool hotkey_changed = settings.hotkey != live_hotkey;
  if (hotkey_changed) {
    settings.hotkey = layout_hotkey(settings.hotkey);
    if (auto registered = register_hotkey(app, settings.hotkey); !registered) {
      return registered.error();
    }
  }

  if (auto written = storage::write_settings(dir, settings); !written) {
    // The file still names the old key: make it the active one again, label included.
    if (hotkey_changed) (void)register_hotkey(app, live_hotkey);
    // This text passes through because it tells the user the cause; other write errors become the
    // general message.
    if (written.error() == storage::kSettingsTooLargeText) return written.error();
    return std::string(kSaveFailed);
  }

  audio::set_mic_preference(settings.mic);
  {
    auto state = core.state.lock();
    // Comes last because the move empties settings, which the steps above still read.
    state->settings = std::move(settings);
  }
  return std::nullopt;
}

}  // namespace wendrova::core
