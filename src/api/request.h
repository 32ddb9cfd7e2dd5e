// The dictation request: a stored recording's audio as an in-memory WAV, sent with its language,
// style, own words, subject areas, id and context to /v1/dictate, and the reply cleaned up with
// the replacement rules and snippets in force when it is sent. Every call blocks its thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/install.h"
#include "audio/recordings.h"
#include "audio/segments.h"
#include "storage/settings.h"

namespace wendrova::api {

inline constexpr std::string_view kAudioReadFailedText = "Aufnahme ließ sich nicht lesen.";
// Long dictations on slow lines need more than the client's usual 120 s.
inline constexpr long kDictateTimeoutMs = 600'000;

// The audio part of a processing request.
struct AudioUpload {
  std::string data;  // a 16 kHz mono 16-bit PCM WAV file
  // When set, the same file read from the recording while it is sent, and data is empty.
  std::shared_ptr<audio::SegmentUpload> stream;
  std::string file_name = "audio.wav";
  std::string content_type = "audio/wav";
  double seconds = 0.0;
};

// The successful reply of /v1/dictate.
struct DictateReply {
  std::string text;
  std::optional<std::string> kind;
  std::optional<std::string> original;
};

struct DictationResult {
  std::string text;
  std::optional<std::string> original;
  bool operator==(const DictationResult&) const = default;
};

// Everything one send of a stored recording works with, copied when the send starts, so the
// rules and snippets of that moment apply.
struct ProcessingService {
  storage::Settings settings;
  std::optional<std::string> team_template;  // the meeting template of the user's team
  api::ApiClient client;
  api::InstallStore store;
  std::filesystem::path data_dir;               // where team-snippets.json lives
  long dictate_timeout_ms = kDictateTimeoutMs;  // the whole /v1/dictate request
  // Without a byte from the server for this long the /v1/dictate request gives up; 0: never.
  long dictate_stall_ms = 0;
  // Called with a dictation's Meta once its text came, before meta.json records it done; what
  // it changes in the record is written with the text. A kill before that write sends the
  // recording again instead of leaving its text undelivered.
  std::function<void(audio::Meta&)> before_done;

  // The meetingTemplate setting when not empty, else the team's template, else none.
  std::optional<std::string> choose_template() const;
};

// A failed step: the class of the ApiError (failures not from the server are Retry) and, for
// Retry and Refused, the message.
struct SendError {
  ApiErrorClass kind = ApiErrorClass::Retry;
  std::string message;
  bool operator==(const SendError&) const = default;
};

inline constexpr std::uint64_t kNotSupportedWaitMs = 3'600'000;

// What the user reads about a failure, also recorded as the `error` of Meta.
std::string send_error_text(const SendError& error);

// The wait before the next try, by the attempt count after this failure: 5 s, 15 s, 60 s,
// 5 min, then 15 min for Retry and Refused; one hour for NotSupported and SignInAgain.
std::uint64_t retry_wait_ms(ApiErrorClass kind, std::uint32_t attempts);

// The segments [first, end) of a recording folder as one WAV upload; "Aufnahme ließ sich nicht
// lesen." when their audio cannot be loaded.
std::expected<AudioUpload, std::string> wav_upload(const std::filesystem::path& folder,
                                                   std::uint32_t first, std::uint32_t end);
// The same upload read from the segments while it is sent, for a recording of any length.
std::expected<AudioUpload, std::string> streamed_wav_upload(const std::filesystem::path& folder,
                                                            std::uint32_t first, std::uint32_t end);

// The context as it is sent: only the known categories survive, only two tones.
audio::ContextFile normalize_context(const audio::ContextFile& context);
// The compact JSON of a normalised context: field, then material, formulate (only when true)
// and tone, each only when present.
std::string context_json(const audio::ContextFile& context);

// The form part "audio" of an upload: its bytes, or a reader of the segments when it streams.
api::HttpPart audio_part(const AudioUpload& audio);

// The multipart form of one attempt, in the order the server reads it.
std::vector<api::HttpPart> dictation_form(const AudioUpload& audio, const audio::Meta& meta);

// A strict reading of the reply body; none when it is not JSON or lacks `text`.
std::optional<DictateReply> parse_dictate_reply(std::string_view body);

// A Swiss node as requests use it: trimmed, without trailing "/". Only https://, or http:// to
// this computer, may carry the credential and the audio; anything else gives none.
std::optional<std::string> swiss_node_base(std::string_view node);

// The ApiError of a failed reply from the Swiss node.
api::ApiError check_node_response(const api::HttpResponse& response);

// Sends the recording and cleans the reply. Failures come back as an ApiError for the caller to
// classify; nothing is written to disk here.
std::expected<DictationResult, api::ApiError> send_dictation(const AudioUpload& audio,
                                                             const audio::Meta& meta,
                                                             const ProcessingService& service);

}  // namespace wendrova::api
