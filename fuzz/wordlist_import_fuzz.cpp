// The word-list import: UTF-8 or UTF-16 XML of any shape.
#include "dictation/dragon_import.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrova;
  const std::vector<std::string> own = {"Wendrova", "Müller"};
  (void)dictation::parse_dragon_words(fuzz::as_text(data, size), own, 100);
  return 0;
}
