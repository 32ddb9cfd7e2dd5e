// The operating system's tick that keeps counting while the computer sleeps.
#pragma once

#include <cstdint>

namespace wendrova::platform {

// Milliseconds since boot, including suspended time.
std::uint64_t boot_time_ms();

}  // namespace wendrova::platform
