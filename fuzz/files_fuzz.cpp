// The readers that take their file from the data folder: segments.txt, history.json,
// team-snippets.json and review.json. The first input byte picks the file.
#include "audio/segments.h"
#include "fuzz_support.h"
#include "storage/review.h"
#include "text/history.h"
#include "text/snippets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrova;
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)audio::read_segments(fuzz::with_file("segments.txt", bytes));
      (void)audio::parse_segment_number(bytes);
      break;
    case 1:
      (void)text::read_history(fuzz::with_file("history.json", bytes));
      break;
    case 2:
      (void)text::read_team_snippets(fuzz::with_file("team-snippets.json", bytes));
      break;
    default:
      (void)storage::read_counts(fuzz::with_file("review.json", bytes));
      break;
  }
  return 0;
}
