// meta.json: a record that reads is written as a text that reads back to the same text.
#include <cstdlib>

#include "audio/recordings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrova;
  auto meta = audio::parse_meta(fuzz::as_text(data, size));
  if (!meta) return 0;
  const std::string text = audio::meta_json_text(*meta);
  auto again = audio::parse_meta(text);
  if (!again || audio::meta_json_text(*again) != text) std::abort();
  return 0;
}
