/*
 * Sends one stored recording for dictation and cleans the text that comes back. The audio is
 * either a whole WAV in memory or a reader over the segments; it goes into a multipart form
 * together with the recording's metadata. A 2xx reply is parsed strictly, then run through tag
 * removal, replacement rules and snippets, in that order. The target is the recording's own node
 * when it names one, else the API base. Failures travel as error classes, from which the wait
 * before the next try and the text for the user are derived.
 */
#include "api/request.h"

#include <algorithm>
#include <array>
#include <utility>

#include "audio/segments.h"
#include "base/json.h"
#include "base/utf8.h"
#include "text/cleanup.h"
#include "text/snippets.h"

namespace wendrova::api {
namespace {

// By attempt number 1, 2, 3, 4; the last also serves every later attempt.
constexpr std::array<std::uint64_t, 5> kRetryWaitsMs = {5'000, 15'000, 60'000, 300'000, 900'000};

constexpr std::string_view kDictatePath = "/v1/dictate";
// normalize_context compares with these exactly, so "Mail" with a capital becomes "other".
constexpr std::array<std::string_view, 6> kKnownFields = {"mail",   "chat",     "note",
                                                          "prompt", "document", "social"};

bool is_digits(std::string_view text) {
  // Empty text is no number, so a port of just ":" and an address with two dots in a row are
  // refused.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 127.0.0.0/8 in dotted decimal, each of the four parts 0 to 255.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::string_view rest = host;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    // The length test stands before stoi, so a long run of digits is refused instead of
    // overflowing and throwing.
    if (!is_digits(piece) || piece.size() > 3 || std::stoi(std::string(piece)) > 255) return false;
    if (parts == 0 && piece != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  // Short forms such as "127.1" end with two parts and are refused, as are five parts.
  return parts == 4;
}

// The authority of an http:// address names this computer: localhost, 127.x.x.x or [::1],
// with an optional numeric port and nothing else (no user part that could hide another host).
bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The port keeps its colon for the check at the end: "[::1]:8080" leaves ":8080" and passes,
    // "[::1]x" leaves "x" and fails.
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (host != "::1") return false;
  } else {
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    // The length test makes this an exact match; with the prefix alone "localhostile" would count
    // as this computer.
    const bool localhost =
        host.size() == 9 && base::starts_with_ignoring_ascii_case(host, "localhost");
    if (!localhost && !is_loopback_ipv4(host)) return false;
  }
  if (port.empty()) return true;
  return port.front() == ':' && is_digits(port.substr(1));
}

// Whitespace-trimmed text compared byte for byte.
bool same_trimmed(std::string_view a, std::string_view b) { return base::trim(a) == base::trim(b); }

std::string json_list(const std::vector<std::string>& items) {
  base::Json list = base::Json::array();
  for (const auto& item : items) list.push_back(item);
  return base::to_compact_json(list);
}

// True without a context, or with one that has neither material nor formulate. Only the presence
// of material is tested, so an empty one still turns the snippets off.
bool expands_snippets(const std::optional<audio::ContextFile>& context) {
  return !context || (!context->material && !context->formulate);
}

}  // namespace

// Only Retry and Refused show error.message; the other two classes have a fixed text and the
// message is dropped.
std::string send_error_text(const SendError& error) {
  switch (error.kind) {
    case ApiErrorClass::Retry:
      return error.message + " Wird nachgeholt.";
    case ApiErrorClass::NotSupported:
      return "Der Server kann das noch nicht. Wird nachgeholt.";
    case ApiErrorClass::SignInAgain:
      return std::string(kSignInAgainText) + " Danach wird es nachgeholt.";
    case ApiErrorClass::Refused:
      break;
  }
  return "Der Server nimmt diese Aufnahme nicht an: " + error.message +
         " Die Aufnahme bleibt gespeichert.";
}

std::uint64_t retry_wait_ms(ApiErrorClass kind, std::uint32_t attempts) {
  if (kind == ApiErrorClass::NotSupported || kind == ApiErrorClass::SignInAgain) {
    return kNotSupportedWaitMs;
  }
  // Attempts 0 and 1 both give index 0 and 5 s; attempt 7 is clamped to 5 and gives index 4, 15
  // min. Without the lower bound 0 would index outside the table.
  const std::size_t index = std::clamp<std::size_t>(attempts, 1, kRetryWaitsMs.size()) - 1;
  return kRetryWaitsMs[index];
}

std::optional<std::string> ProcessingService::choose_template() const {
  if (!settings.meeting_template.empty()) return settings.meeting_template;
  // A team template that is set but empty is passed on as it is; only the setting is tested for
  // being empty.
  return team_template;
}

std::expected<AudioUpload, std::string> wav_upload(const std::filesystem::path& folder,
                                                   std::uint32_t first, std::uint32_t end) {
  auto wav = audio::segment_upload_wav(folder, first, end);
  // The loader's own message means nothing to the user; the recording stays on disk.
  if (!wav) return std::unexpected(std::string(kAudioReadFailedText));
  AudioUpload upload;
  upload.data = std::move(*wav);
  // Two bytes a sample, 16,000 samples a second: 320,000 bytes after the header are 160,000
  // samples, so 10.0 s.
  upload.seconds = static_cast<double>((upload.data.size() - audio::kWavHeaderSize) / 2) / 16000.0;
  return upload;
}

std::expected<AudioUpload, std::string> streamed_wav_upload(const std::filesystem::path& folder,
                                                            std::uint32_t first,
                                                            std::uint32_t end) {
  auto stream = audio::SegmentUpload::open(folder, first, end);
  if (!stream) return std::unexpected(std::string(kAudioReadFailedText));
  AudioUpload upload;
  upload.seconds = static_cast<double>(stream->samples()) / 16000.0;
  // Shared ownership lets the form part's callback hold the reader too. audio_part chooses
  // streaming by this pointer, and data stays empty.
  upload.stream = std::make_shared<audio::SegmentUpload>(std::move(*stream));
  return upload;
}

audio::ContextFile normalize_context(const audio::ContextFile& context) {
  // Built from a fresh object, so a tone other than the two below stays unset and is not sent.
  // Normalising a second time changes nothing, since "other" falls back to "other".
  audio::ContextFile out;
  out.field = "other";
  for (auto known : kKnownFields) {
    if (context.field == known) out.field = std::string(known);
  }
  out.material = context.material;
  out.formulate = context.formulate;
  if (context.tone == "casual" || context.tone == "formal") out.tone = context.tone;
  return out;
}

std::string context_json(const audio::ContextFile& context) {
  base::Json object = base::Json::object();
  object["field"] = context.field;
  if (context.material) object["material"] = *context.material;
  if (context.formulate) object["formulate"] = true;
  if (context.tone) object["tone"] = *context.tone;
  return base::to_compact_json(object);
}

api::HttpPart audio_part(const AudioUpload& audio) {
  api::HttpPart part{"audio", audio.file_name, audio.content_type, {}, {}, {}};
  if (audio.stream) {
    // The attempts of one send follow each other, so they can share the reader.
    part.source = api::PartSource{
        audio.stream->size(), [stream = audio.stream](std::uint64_t offset, std::span<char> out) {
          // The callback holds its own shared_ptr, so the reader lives as long as the part. Reads
          // go by offset, so the callback itself keeps no position between calls.
          return stream->read_at(offset, out);
        }};
  } else {
    part.data = audio.data;
  }
  return part;
}

std::vector<api::HttpPart> dictation_form(const AudioUpload& audio, const audio::Meta& meta) {
  std::vector<api::HttpPart> form;
  form.push_back(audio_part(audio));
  auto field = [&](std::string name, std::string value) {
    form.push_back(api::HttpPart{std::move(name), {}, {}, std::move(value), {}});
  };
  field("lang", meta.language);
  field("style", meta.smooth ? "clean" : "raw");
  field("words", json_list(meta.words));
  field("domains", json_list(meta.domains));
  if (!meta.id.empty()) field("recordingId", meta.id);
  if (meta.context) field("context", context_json(normalize_context(*meta.context)));
  return form;
}

std::optional<DictateReply> parse_dictate_reply(std::string_view body) {
  auto json = base::parse_json_strict(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto text = base::json_field<std::string>(*json, "text");
  auto kind = base::json_optional<std::string>(*json, "kind");
  auto original = base::json_optional<std::string>(*json, "original");
  // One failed read rejects the whole reply, which send_dictation turns into a retry; kind and
  // original may still be without a value.
  if (!text || !kind || !original) return std::nullopt;
  return DictateReply{std::move(*text), std::move(*kind), std::move(*original)};
}

std::optional<std::string> swiss_node_base(std::string_view node) {
  std::string_view t = base::trim(node);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (base::starts_with_ignoring_ascii_case(t, kHttps)) {
    if (t.size() == kHttps.size()) return std::nullopt;
    return std::string(t);
  }
  if (!base::starts_with_ignoring_ascii_case(t, kHttp)) return std::nullopt;
  std::string_view rest = t.substr(kHttp.size());
  // The authority ends at the first "/", "?" or "#", so "localhost" in a path or query does not
  // make another host pass as this computer.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!is_loopback_authority(authority)) return std::nullopt;
  return std::string(t);
}

api::ApiError check_node_response(const api::HttpResponse& response) {
  // For a time-out or a server error the body is not read: the user gets the connection text and
  // the recording is tried again.
  if (response.status == 408 || response.status >= 500) {
    return retry(api::kSwissNoConnectionText);
  }
  std::string text(api::kSwissNoConnectionText);
  if (auto body = api::parse_api_error_body(response.body); body && body->message) {
    // The node's own message replaces the connection text only when it is more than blanks, and is
    // cut to the length limit.
    if (!base::trim(*body->message).empty()) {
      text = base::take_chars(*body->message, api::kMaxErrorMessageChars);
    }
  }
  return api::classify_status(response.status, std::move(text));
}

std::expected<DictationResult, api::ApiError> send_dictation(const AudioUpload& audio,
                                                             const audio::Meta& meta,
                                                             const ProcessingService& service) {
  // Normalised here for the snippet decision at the end; dictation_form does the same for the
  // form, so both go by the same context.
  std::optional<audio::ContextFile> context;
  if (meta.context) context = normalize_context(*meta.context);

  std::string base = service.client.base;
  std::string_view no_connection = api::kNoConnectionText;
  if (meta.node) {
    no_connection = api::kSwissNoConnectionText;
    auto node = swiss_node_base(*meta.node);
    // Never the base server instead: the user chose to keep this recording in Switzerland.
    if (!node) return std::unexpected(retry(no_connection));
    base = std::move(*node);
  }
  const std::string url = base + std::string(kDictatePath);

  // The builder makes the form anew for each attempt, while the address is fixed above and stays
  // the same for all of them.
  auto sent = api::send_authorized(service.client, service.store, /*strict=*/true, no_connection,
                                   [&]() -> std::expected<api::HttpRequest, std::string> {
                                     api::HttpRequest request;
                                     request.method = api::HttpMethod::Post;
                                     request.url = url;
                                     request.form = dictation_form(audio, meta);
                                     request.timeout_ms = service.dictate_timeout_ms;
                                     request.stall_timeout_ms = service.dictate_stall_ms;
                                     request.max_body_bytes = api::kMaxTextReplyBytes;
                                     return request;
                                   });
  if (!sent) return std::unexpected(sent.error());
  const api::HttpResponse& response = sent->response;
  if (!is_success(response.status)) {
    return std::unexpected(meta.node ? check_node_response(response)
                                     : api::read_api_error(response));
  }

  auto reply = parse_dictate_reply(response.body);
  // A 2xx reply that cannot be read counts as a failed connection and is retried, so no empty text
  // is taken for a result.
  if (!reply) return std::unexpected(retry(no_connection));

  std::optional<std::string> original;
  // An original is kept only when it tells the user something new: for a rewrite with the text
  // "Hallo" and the original "Hallo " there is none.
  if (reply->kind == "rewrite" && reply->original && !base::trim(*reply->original).empty() &&
      !same_trimmed(*reply->original, reply->text)) {
    original = std::move(reply->original);
  }

  const auto rules = text::parse_fixups(service.settings.fixups);
  if (original) {
    original = text::apply_fixups(text::strip_nonspeech_tags(*original), rules);
    // An original of nothing but non-speech tags is empty after cleaning and is dropped, so the
    // caller does not get a blank one.
    if (base::trim(*original).empty()) original.reset();
  }
  std::string text = text::apply_fixups(text::strip_nonspeech_tags(reply->text), rules);

  if (expands_snippets(context)) {
    // Own snippets come first in the list, the team's after them. They are expanded last, so the
    // replacement rules do not touch the inserted text, and the original is left without them.
    std::vector<storage::Snippet> snippets = service.settings.snippets;
    for (auto& team : text::read_team_snippets(service.data_dir))
      snippets.push_back(std::move(team));
    if (!snippets.empty()) text = text::expand_snippets(text, snippets);
  }
  return DictationResult{std::move(text), std::move(original)};
}

}  // namespace wendrova::api
