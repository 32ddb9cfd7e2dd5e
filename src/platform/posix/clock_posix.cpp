#include <time.h>

#include "platform/clock.h"

namespace wendrova::platform {

std::uint64_t boot_time_ms() {
  timespec ts{};
  // CLOCK_BOOTTIME keeps counting while suspended; where it is missing, the monotonic clock is
  // the closest there is.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0 && clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

}  // namespace wendrova::platform
