// The input services of a Wayland session. X11 grabs and XTest reach only XWayland's windows
// there, so the dictation hot key becomes a global shortcut of the desktop portal and the paste
// keys go through a remote desktop session of the portal, both with the user's consent. What
// the portals cannot do, or a portal that is missing or refused, stays with the X11 services.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/linux.h"

namespace wendrova::platform::linuxdesk {

// The trigger text the shortcuts portal is offered ("CTRL+ALT+space"); none for a key it has no
// name for, and then the user picks the key in the desktop's dialog.
std::optional<std::string> portal_trigger(const Shortcut& shortcut);

// The keysym that types a character: Latin-1 as itself, everything else as a Unicode keysym.
std::uint32_t keysym_of_char(char32_t character);

// Whether this is a Wayland session (WAYLAND_DISPLAY set).
bool wayland_session();

// Puts the portals in front of the X11 services: hot keys, key strokes and the window in
// front, which a Wayland session does not tell. Never fails; the portals are asked in the
// background and their problems show in HotKeys::notice() and on standard error.
X11Services open_portals(const X11Services& x11);

}  // namespace wendrova::platform::linuxdesk
