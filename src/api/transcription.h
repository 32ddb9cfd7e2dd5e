// A finished or running meeting is transcribed on the server in batches of audio parts: the
// multipart POST /v1/meeting/transcribe of one batch, its reply, and the merge of the batch's
// lines into the transcript. The same request sequence serves the protocol request.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/request.h"
#include "audio/recordings.h"

namespace wendrova::api {

inline constexpr std::string_view kTranscribePath = "/v1/meeting/transcribe";
inline constexpr long kTranscribeTimeoutMs = 600'000;
// Ten new parts per batch; the part before them is sent again so speakers can be matched.
inline constexpr std::uint32_t kBatchParts = 10;
// A segment ending this little after the overlap still belongs to the previous batch.
inline constexpr double kOverlapSlackSeconds = 0.05;

struct MeetingBatch {
  std::string recording_id;
  std::string lang;
  std::vector<std::string> words;
  double overlap_seconds = 0.0;
  std::optional<std::string> node;
  std::uint32_t batch = 0;
};

// The form of one attempt: audio, recordingId, batch, lang, overlapSeconds ("%.2f"), words.
std::vector<api::HttpPart> meeting_batch_form(const api::AudioUpload& audio,
                                              const MeetingBatch& batch);
// `segments` of a reply body (object or one-element array form); every segment strict.
std::expected<std::vector<audio::Line>, std::string> parse_meeting_reply(std::string_view body);

// The body of a 2xx reply to a processing request at `path`, sent strictly (never for an
// installation that must sign in again) to the node or to the API base, with at most two
// attempts. Failures carry the connection text of the server used.
struct ProcessingPost {
  std::string_view path;
  std::optional<std::string> node;
  long timeout_ms = 0;
  // Builds the request of one attempt without URL, header and time-out.
  std::function<api::HttpRequest()> make;
};
struct ProcessingReply {
  std::string body;
  std::string no_connection;  // the connection text of the server that answered
};
std::expected<ProcessingReply, api::ApiError> post_processing(const api::ProcessingService& service,
                                                              const ProcessingPost& post);

// One batch; the texts cleaned once (non-speech tags, then the replacement rules), speakers
// and times as the server gave them. Writes nothing.
std::expected<std::vector<audio::Line>, api::ApiError> send_meeting_batch(
    const api::ProcessingService& service, const api::AudioUpload& audio,
    const MeetingBatch& batch);

// The new transcript lines of a batch: labels matched by the time they share with existing
// lines in the overlap, new labels numbered on from `speakers`; updates speakers and
// lastSpeakers of the Meta.
std::vector<audio::Line> merge_batch(audio::Meta& meta, const std::vector<audio::Line>& segments,
                                     double offset, double overlap);

// "%.2f" of the value, rounded to the nearest hundredth.
std::string format_overlap(double seconds);

}  // namespace wendrova::api
