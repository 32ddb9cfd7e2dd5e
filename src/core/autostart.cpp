/*
 * Switches the start-at-login entry through the platform layer, turning its failures into one
 * German text.
 */
#include "core/autostart.h"

#include "platform/platform.h"

namespace wendrova::core {

bool enable_autostart() { return platform::autostart().enable(kAutostartName, {}).has_value(); }

std::expected<bool, std::string> set_autostart(bool on) {
  constexpr const char* kFailed = "Autostart ließ sich nicht ändern.";
  if (on) {
    if (!enable_autostart()) return std::unexpected(std::string(kFailed));
  } else if (!platform::autostart().disable(kAutostartName)) {
    return std::unexpected(std::string(kFailed));
  }
  // The answer comes from the desktop, not from the request; a failed query counts as off.
  auto state = platform::autostart().is_enabled(kAutostartName);
  return state ? *state : false;
}

}  // namespace wendrova::core
