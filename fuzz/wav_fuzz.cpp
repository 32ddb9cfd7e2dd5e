// The WAV reader of the file mode: any bytes give an error or channels of one length at
// 16 kHz, every sample a finite number.
#include <cmath>
#include <cstdlib>

#include "audio/segments.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrova;
  auto channels = audio::read_wav(fuzz::as_text(data, size));
  if (!channels) return 0;
  for (const auto& channel : *channels) {
    if (channel.size() != channels->front().size()) std::abort();
    for (float x : channel) {
      if (!std::isfinite(x)) std::abort();
    }
  }
  return 0;
}
