// POSIX implementations shared by the Linux and the headless backends.
#pragma once

#include <memory>

#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/system.h"

namespace wendrova::platform::posix {

std::unique_ptr<Files> make_files();
// The process's real environment, id and locale; os_version from uname.
std::unique_ptr<System> make_system();
// A local-socket single instance in $XDG_RUNTIME_DIR (or the temporary folder).
std::unique_ptr<SingleInstance> make_single_instance(EventLoop& loop);

}  // namespace wendrova::platform::posix
