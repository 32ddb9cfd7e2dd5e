// What the servers answer, as the client reads it: error bodies, the dictation reply, the
// account, the review offer, the team policy, the archive's team answer and Google's events.
#include "account/account.h"
#include "api/client.h"
#include "api/request.h"
#include "archive/pairing.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "meetings/calendar_events.h"
#include "storage/review.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrova;
  const std::string_view text = fuzz::as_text(data, size);
  (void)api::parse_api_error_body(text);
  (void)api::parse_dictate_reply(text);
  auto value = base::parse_json_strict(text);
  if (!value) return 0;
  (void)account::account_from_value(*value);
  (void)account::parse_team_policy(*value);
  (void)storage::read_review_ask(*value);
  (void)archive::archive_team(*value);
  (void)meetings::parse_calendar_events(*value);
  return 0;
}
