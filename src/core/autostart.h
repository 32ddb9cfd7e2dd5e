// Start at login: the program's entry in the desktop's list of programs started with the
// session.
#pragma once

#include <expected>
#include <string>

namespace wendrova::core {

inline constexpr const char* kAutostartName = "Parlendo";

bool enable_autostart();
// Switches the entry on or off and answers whether it is on now.
std::expected<bool, std::string> set_autostart(bool on);

}  // namespace wendrova::core
