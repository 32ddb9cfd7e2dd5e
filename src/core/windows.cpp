/*
 * Forwards each request to the callable held in Core's desktop, testing it first because an empty
 * one must not be called.
 */
#include "core/windows.h"

#include <utility>

#include "core/core.h"
#include "shell/app.h"

namespace wendrova::core {

void refresh_tray(shell::AppHandle& app) {
  if (const auto& refresh = app.state<Core>().desktop.refresh_tray) refresh(app);
}

void show_main_window(shell::AppHandle& app, std::optional<std::string> tab) {
  if (const auto& show = app.state<Core>().desktop.show_main_window) show(app, std::move(tab));
}

}  // namespace wendrova::core
