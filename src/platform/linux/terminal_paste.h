// Terminals take no Ctrl+V as paste: it is a control character for the program running in
// them. The table of terminals (platform/terminals.h) knows how each pastes.
#pragma once

#include <string_view>

#include "platform/input.h"

namespace wendrova::platform::linuxdesk {

// The paste stroke of a window by its WM_CLASS (instance and class, either may be empty) or a
// Wayland app id given as either: the terminal's stroke when one of them names a known
// terminal (case does not matter), Ctrl+V otherwise.
PasteKeys paste_keys_of_class(std::string_view instance, std::string_view class_name);

}  // namespace wendrova::platform::linuxdesk
