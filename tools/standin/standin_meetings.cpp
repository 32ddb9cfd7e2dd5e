// The meeting paths of the maker's server: POST /v1/meeting/transcribe checks one batch's
// form and answers one line per batch for its new audio (after the overlap), and POST
// /v1/meeting/summary checks its JSON body and answers a protocol that names what it got.
// Tests give other answers through scripts.
#include <httplib.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "standin/server.h"

namespace wendrova::standin {
namespace {

// Both handlers refuse a faulty request first and then build their answer from what was sent, so a
// test can see in the reply what arrived. transcribe leans on batch_problem: it uses parts and
// number formats without testing them again. The rate here is 16000 samples of 2 bytes per second,
// the one format that wav_problem accepts, so a change there must be matched here.
constexpr double kBytesPerSecond = 32'000.0;
constexpr std::size_t kWavHeaderBytes = 44;

// Accepts "0" and "17", refuses "", "07" and "-1". There is no upper limit, which is fine as long
// as the number is only used as text.
bool is_decimal(std::string_view text) {
  static const std::regex kDecimal("0|[1-9][0-9]*");
  return std::regex_match(text.begin(), text.end(), kDecimal);
}

// Accepts "1.50", refuses "1.5", "1,50" and ".50".
bool is_two_decimals(std::string_view text) {
  static const std::regex kFixed("[0-9]+\\.[0-9]{2}");
  return std::regex_match(text.begin(), text.end(), kFixed);
}

std::optional<std::string> batch_problem(const RecordedRequest& request) {
  const RecordedPart* audio = request.part("audio");
  if (!audio || audio->filename != "audio.wav" || audio->content_type != "audio/wav") {
    return "Die Audiodatei fehlt.";
  }
  if (auto problem = wav_problem(audio->content)) return problem;
  // Only the part's presence counts here; an empty id passes.
  if (!request.part("recordingId")) return "Die Aufnahme-Kennung fehlt.";
  const RecordedPart* batch = request.part("batch");
  if (!batch || !is_decimal(batch->content)) return "Die Stapelnummer ist unlesbar.";
  const RecordedPart* lang = request.part("lang");
  if (!lang || lang->content.empty()) return "Die Sprache fehlt.";
  const RecordedPart* overlap = request.part("overlapSeconds");
  if (!overlap || !is_two_decimals(overlap->content)) return "Die Überlappung ist unlesbar.";
  const RecordedPart* words = request.part("words");
  if (!words || !is_string_list(words->content)) return "Die Liste „words“ ist unlesbar.";
  return std::nullopt;
}

void transcribe(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  if (!call.authenticate()) return;
  if (auto problem = batch_problem(call.request)) {
    return reply_error(call.response, 400, *problem, "bad_form");
  }
  // A file of 320044 bytes gives 320000 / 32000 = 10 seconds. The subtraction cannot wrap, because
  // wav_problem has refused anything shorter than the header.
  const double seconds =
      static_cast<double>(call.request.part("audio")->content.size() - kWavHeaderBytes) /
      kBytesPerSecond;
  // from_chars, not stod: the stand-in may run inside a test under a German locale.
  const std::string& overlap_text = call.request.part("overlapSeconds")->content;
  double overlap = 0.0;
  std::from_chars(overlap_text.data(), overlap_text.data() + overlap_text.size(), overlap);
  const std::string& batch = call.request.part("batch")->content;
  base::Json segments = base::Json::array();
  // With 10 seconds of audio and an overlap of "1.50" the reply has a repeated line from 0 to 1.5
  // and the new one from 1.5 to 10. With "0.00" there is only the new line, starting at 0.
  if (overlap > 0.0) {
    segments.push_back(
        {{"speaker", "A"}, {"start", 0.0}, {"end", overlap}, {"text", "Noch einmal."}});
  }
  segments.push_back({{"speaker", "A"},
                      {"start", overlap},
                      {"end", seconds},
                      {"text", "Teil " + batch + " [MUSIC]"}});
  reply_json(call.response, 200, {{"segments", segments}});
}

void summarize(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  if (!call.authenticate()) return;
  auto lang = base::json_field<std::string>(*body, "lang");
  auto id = base::json_field<std::string>(*body, "recordingId");
  auto transcript = base::json_field<std::string>(*body, "transcript");
  auto template_name = base::json_optional<std::string>(*body, "template");
  // The template has two layers: an unreadable one is refused here, while one without a value is
  // accepted and answered as an empty string below. The id and the transcript may be empty, the
  // language may not.
  if (!lang || lang->empty() || !id || !transcript || !template_name) {
    return reply_error(call.response, 400, "Die Anfrage ist unvollständig.", "bad_request");
  }
  reply_json(call.response, 200,
             {{"title", "Protokoll " + *id},
              {"summary", *transcript},
              {"decisions", base::Json::array({"Sprecher 1 übernimmt."})},
              {"todos", base::Json::array()},
              {"questions", base::Json::array()},
              {"names", base::Json::array()},
              {"template", template_name->value_or("")}});
}

}  // namespace

void register_meeting_routes(Routes& routes) {
  routes.add("POST", "/v1/meeting/transcribe", transcribe);
  routes.add("POST", "/v1/meeting/summary", summarize);
}

}  // namespace wendrova::standin
