// The protocol of a meeting is asked for with its transcript as plain text: the text, the
// JSON body of POST /v1/meeting/summary and the request.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/request.h"
#include "audio/recordings.h"

namespace wendrova::api {

inline constexpr std::string_view kSummaryPath = "/v1/meeting/summary";
inline constexpr long kSummaryTimeoutMs = 300'000;

struct SummaryRequest {
  std::string transcript;
  std::string lang;
  std::string recording_id;
  std::optional<std::string> node;
  std::optional<std::string> template_name;  // sent only when given, also when empty
};

// One paragraph per change of speaker ("Name: text text"), a blank line between them; the
// user's own label is "Ich". Chosen names are not applied.
std::string transcript_text(const audio::Meta& meta);
// Compact, keys in byte order: lang, recordingId, template (when given), transcript.
std::string summary_request_body(const SummaryRequest& request);

// The protocol as the server wrote it; a 2xx body that is no protocol fails with the
// connection text of the server used. Writes nothing.
std::expected<audio::Summary, api::ApiError> request_summary(const api::ProcessingService& service,
                                                             const SummaryRequest& request);

}  // namespace wendrova::api
