// The readers of the stored JSON records: settings, the installation record, snippets, the
// archive state and the calendar link. A record that reads writes back into one that reads.
#include <cstdlib>

#include "api/install.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "meetings/calendar_link.h"
#include "storage/archive_state.h"
#include "storage/settings.h"
#include "text/snippets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrova;
  const std::string_view text = fuzz::as_text(data, size);
  (void)text::read_snippet_list(text);
  auto value = base::parse_json_strict(text);
  if (!value) return 0;
  if (auto settings = storage::settings_from_value(*value)) {
    if (!storage::settings_from_value(storage::settings_to_json(*settings))) std::abort();
  }
  if (auto install = api::install_from_json(*value)) {
    if (!api::install_from_json(api::install_to_json(*install))) std::abort();
  }
  if (auto state = storage::archive_state_from_json(*value)) {
    if (!storage::archive_state_from_json(storage::archive_state_to_json(*state))) std::abort();
  }
  (void)text::snippet_list_from_value(*value);
  (void)meetings::calendar_link_from_json(*value);
  return 0;
}
