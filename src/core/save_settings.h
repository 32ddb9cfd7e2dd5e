// The settings page's save: the live settings in Core, the hot key and the microphone follow
// what settings.json now holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "storage/settings.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::core {

// The page's save: cleans the snippets, re-registers a changed hot key, writes the file,
// hands the microphone to the device state and replaces the live copy. Returns the German
// error text on failure.
std::optional<std::string> save_settings(shell::AppHandle& app, storage::Settings settings);
// The same with an explicit data folder (save_settings uses data_dir()).
std::optional<std::string> save_settings(shell::AppHandle& app, storage::Settings settings,
                                         const std::filesystem::path& dir);

}  // namespace wendrova::core
