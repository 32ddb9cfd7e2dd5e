// The clipboard of a Wayland session through the data-control protocol, which lets a program
// without a window of its own set and read the selection whatever window has the focus. KWin
// hands an XWayland clipboard on to native windows only while an XWayland window has the focus,
// so there the X11 clipboard alone would never reach the window the text is for.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/input.h"

namespace wendrova::platform::linuxdesk {

// The compositor's clipboard for CLIPBOARD; PRIMARY stays with x11, which only X11 terminals
// paste. Fails with a reason when there is no compositor or it offers no data-control.
std::expected<std::shared_ptr<Clipboard>, std::string> open_wayland_clipboard(
    std::shared_ptr<Clipboard> x11);

}  // namespace wendrova::platform::linuxdesk
