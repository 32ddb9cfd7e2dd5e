// POST /v1/dictate: checks the multipart form the way the maker's server reads it and answers
// with the transcript the test set (POST /_standin/transcript). It recognises no speech.
#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "standin/server.h"

namespace wendrova::standin {
namespace {

// A request first passes form_problem, which walks the form's parts and stops at the first fault,
// given as a German sentence; no value means the form is good. Only then does dictate fill the
// recording id into the stored transcript and count the answer. wav_problem and is_string_list sit
// outside the unnamed namespace because the meeting paths call them too.
constexpr std::size_t kWavHeader = 44;

// Reads little-endian: bytes 80 3E 00 00 give 0x3E80, which is 16000. The casts through unsigned
// char stop a byte of 0x80 or more from being sign-extended into the upper bits. The caller must
// make sure that at + 3 lies inside the view.
std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::uint16_t u16_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

}  // namespace

std::optional<std::string> wav_problem(std::string_view wav) {
  // The size test has to come first: it keeps each substr here and each header read below in
  // bounds.
  if (wav.size() < kWavHeader || wav.substr(0, 4) != "RIFF" || wav.substr(8, 8) != "WAVEfmt " ||
      wav.substr(36, 4) != "data") {
    return "Die Audiodatei ist keine WAV-Datei.";
  }
  if (u32_at(wav, 16) != 16 || u16_at(wav, 20) != 1 || u16_at(wav, 22) != 1 ||
      u32_at(wav, 24) != 16000 || u32_at(wav, 28) != 32000 || u16_at(wav, 32) != 2 ||
      u16_at(wav, 34) != 16) {
    return "Die Audiodatei ist kein 16-kHz-Mono-WAV mit 16 Bit.";
  }
  // A file of 32044 bytes has 32000 bytes of samples, so offset 40 must hold 32000 and offset 4
  // must hold 32036. A bare header with no samples passes.
  const std::size_t data = wav.size() - kWavHeader;
  if (data % 2 != 0 || u32_at(wav, 40) != data || u32_at(wav, 4) != 36 + data) {
    return "Die Größen im WAV-Kopf stimmen nicht.";
  }
  return std::nullopt;
}

bool is_string_list(std::string_view text) {
  auto value = base::parse_json_strict(text);
  if (!value || !value->is_array()) return false;
  for (const auto& item : *value) {
    if (!item.is_string()) return false;
  }
  return true;
}

namespace {

std::optional<std::string> form_problem(const RecordedRequest& request) {
  const RecordedPart* audio = request.part("audio");
  if (!audio) return "Die Audiodatei fehlt.";
  if (auto problem = wav_problem(audio->content)) return problem;
  const RecordedPart* lang = request.part("lang");
  if (!lang || lang->content.empty()) return "Die Sprache fehlt.";
  const RecordedPart* style = request.part("style");
  if (!style || (style->content != "clean" && style->content != "raw")) {
    return "Der Stil ist unbekannt.";
  }
  for (std::string_view name : {"words", "domains"}) {
    const RecordedPart* list = request.part(name);
    if (!list || !is_string_list(list->content)) {
      return "Die Liste „" + std::string(name) + "“ ist unlesbar.";
    }
  }
  // The context may be left out, but one that is sent must be an object with a string under
  // "field".
  if (const RecordedPart* context = request.part("context")) {
    auto value = base::parse_json_strict(context->content);
    if (!value || !value->is_object() || !value->contains("field") ||
        !(*value)["field"].is_string()) {
      return "Der Kontext ist unlesbar.";
    }
  }
  return std::nullopt;
}

void dictate(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  if (!call.authenticate()) return;
  if (auto problem = form_problem(call.request)) {
    return reply_error(call.response, 400, *problem, "bad_form");
  }
  // Without a recordingId part the id stays empty: the mark is then cut out of the text and the
  // answer is counted under the empty key.
  std::string id;
  if (const RecordedPart* part = call.request.part("recordingId")) id = part->content;
  std::string text = call.state.transcript;
  constexpr std::string_view kIdMark = "{recordingId}";
  // Stepping past the inserted id keeps an id that itself contains the mark from being replaced
  // again without end.
  for (auto at = text.find(kIdMark); at != std::string::npos; at = text.find(kIdMark, at)) {
    text.replace(at, kIdMark.size(), id);
    at += id.size();
  }
  ++call.state.dictate_answers[id];
  reply_json(call.response, 200, {{"text", text}});
}

}  // namespace

void register_dictate_routes(Routes& routes) { routes.add("POST", "/v1/dictate", dictate); }

}  // namespace wendrova::standin
