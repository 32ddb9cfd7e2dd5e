/*
 * Turns a recording's lines into a speaker-labelled transcript and requests its summary through
 * the processing service, handing back the parsed summary or an ApiError.
 */
#include "api/protocol_request.h"

#include "api/transcription.h"
#include "audio/protocol_record.h"
#include "audio/speakers.h"
#include "base/json.h"

namespace wendrova::api {

std::string transcript_text(const audio::Meta& meta) {
  std::string out;
  std::string previous;
  for (const auto& line : meta.lines) {
    // Lines merge by display name, not by speaker: A "Hi", A "there", B "Yes" gives "A: Hi there",
    // a blank line, then "B: Yes".
    std::string name = audio::speaker_display_name(line.speaker, meta.me, nullptr);
    if (name == previous) {
      out += ' ';
      out += line.text;
      continue;
    }
    if (!out.empty()) out += "\n\n";
    out += name;
    out += ": ";
    out += line.text;
    previous = std::move(name);
  }
  return out;
}

std::string summary_request_body(const SummaryRequest& request) {
  base::Json body = base::Json::object();
  body["lang"] = request.lang;
  body["recordingId"] = request.recording_id;
  if (request.template_name) body["template"] = *request.template_name;
  body["transcript"] = request.transcript;
  // Invalid UTF-8 becomes the replacement character; the default handler would throw.
  return body.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

std::expected<audio::Summary, api::ApiError> request_summary(const api::ProcessingService& service,
                                                             const SummaryRequest& request) {
  ProcessingPost post;
  post.path = kSummaryPath;
  post.node = request.node;
  post.timeout_ms = kSummaryTimeoutMs;
  const std::string body = summary_request_body(request);
  // Captures body by reference, so post must not outlive this call; each run copies the body.
  post.make = [&] {
    api::HttpRequest http;
    http.body = body;
    http.content_type = "application/json";
    return http;
  };
  auto reply = post_processing(service, post);
  if (!reply) return std::unexpected(reply.error());
  auto summary = audio::read_summary_body(reply->body);
  if (!summary) {
    // An unreadable summary is reported as retryable, with the reply's own no-connection text.
    return std::unexpected(api::ApiError{api::ApiErrorClass::Retry, reply->no_connection});
  }
  return std::move(*summary);
}

}  // namespace wendrova::api
