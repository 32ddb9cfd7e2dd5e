// The record the main window loads whole: everything its settings, history and account pages
// show that lives on this computer.
#pragma once

#include <string>

#include "base/json.h"
#include "shell/app.h"

namespace wendrova::bridge {

inline constexpr const char* kDefaultHotkey = "Control+Alt+Space";

// Reads the files first and takes Core's main lock only to copy what lives in memory; keys in
// their fixed order. Never fails: a source that cannot be read gives its empty value.
base::Json view_state(shell::AppHandle& app);
// The same as compact JSON, the bytes the page receives.
std::string view_state_json(shell::AppHandle& app);

}  // namespace wendrova::bridge
