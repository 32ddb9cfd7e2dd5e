// Parsing of shortcut texts ("Control+Alt+Space") for the global hot-key service.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/keyboard.h"

namespace wendrova::shell {

// Modifier words (ALT, CTRL, COMMANDORCONTROL, SUPER, ...) and key code names (KeyA, Digit0,
// Space, F8, Numpad7, ...) are compared without regard to case; single letters and digits are
// accepted as aliases of their keys. Exactly one key, and it comes last.
std::expected<platform::Shortcut, std::string> parse_shortcut(std::string_view text);

}  // namespace wendrova::shell
