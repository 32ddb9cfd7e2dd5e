// The word-list import: UTF-8 or UTF-16 XML of any shape.
#include "fuzz_support.h"
#include "text/dragon_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrova;
  const std::vector<std::string> own = {"Wendrova", "Müller"};
  (void)text::parse_dragon_words(fuzz::as_text(data, size), own, 100);
  return 0;
}
