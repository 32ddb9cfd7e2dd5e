// The strict JSON reader: whatever it accepts, it reads back the same from its own output.
#include <cstdlib>

#include "base/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrova;
  auto value = base::parse_json_strict(fuzz::as_text(data, size));
  if (!value) return 0;
  const std::string compact = base::to_compact_json(*value);
  auto again = base::parse_json_strict(compact);
  if (!again || base::to_compact_json(*again) != compact) std::abort();
  auto pretty = base::parse_json_strict(base::to_pretty_json(*value));
  if (!pretty || base::to_compact_json(*pretty) != compact) std::abort();
  return 0;
}
