// POST /v1/protocol of the maker's API: a meeting protocol sealed under a key of its own, the
// key and the addresses to mail the link to. The stand-in opens the document with the sent key
// and the link label and checks it as the link page would read it; then it answers with the
// next scripted reply, or takes every address. Control paths show the uploads and script the
// replies.
#include "standin/standin_protocol.h"

#include <httplib.h>

#include <set>

#include "crypto/cipher.h"
#include "standin/server.h"

namespace wendrova::standin {
namespace {

// An upload runs from post_protocol through open_upload, which decrypts the document, to
// payload_problem and sections_problem, which check it; the first fault ends the way with a German
// sentence. Good uploads and the reasons for refusals collect in the ProtocolDesk of the shared
// state, where the control handlers list them and queue replies. The label goes into the opening
// of the document, so it must be the same one it was sealed with.
constexpr std::string_view kLinkLabel = "wendrova-protocol-v1";
constexpr std::uint64_t kLinkDays = 30;

bool is_text_list(const base::Json& value) {
  return value.is_array() &&
         std::ranges::all_of(value, [](const base::Json& v) { return v.is_string(); });
}

// Runs only when the key is there. An empty array is refused, so a sender without sections has to
// leave the key out.
std::optional<std::string> sections_problem(const base::Json& sections) {
  if (!sections.is_array() || sections.empty()) return "Die Abschnitte sind leer oder unlesbar.";
  for (const auto& section : sections) {
    // A size of two with both names present rules out a third key. The first key must be "items",
    // in line with the alphabetical order asked of the outer object.
    if (!section.is_object() || section.size() != 2 || !section.contains("title") ||
        !section["title"].is_string() || !section.contains("items") ||
        !is_text_list(section["items"]) || section.begin().key() != "items") {
      return "Ein Abschnitt ist unlesbar.";
    }
  }
  return std::nullopt;
}

// Why the opened document is not what a link page reads; none when it is.
std::optional<std::string> payload_problem(std::string_view text, const base::Json& payload,
                                           std::uint64_t started_at, const std::string& from) {
  if (!payload.is_object()) return "Das Protokoll ist kein Objekt.";
  const std::set<std::string> known = {"decisions", "from",    "kind",  "questions", "sections",
                                       "startedAt", "summary", "title", "todos",     "v"};
  std::string previous;
  for (const auto& [key, value] : payload.items()) {
    if (!known.contains(key)) return "Unbekannter Schlüssel „" + key + "“.";
    // Strictly ascending order, so "title" before "summary" is refused, and so is a key that comes
    // twice in a row.
    if (!previous.empty() && !(previous < key)) return "Die Schlüssel sind nicht geordnet.";
    previous = key;
  }
  // Writing the parsed document again and comparing it with the opened text catches what parsing
  // hides, such as a space after a colon.
  if (base::to_compact_json(payload) != text) return "Das Protokoll ist nicht kompakt geschrieben.";
  // The keys are known and distinct by now, so counting them is enough: ten with "sections", nine
  // without. The lookups below rely on this, as it proves that each required key is there.
  if (payload.size() != known.size() - (payload.contains("sections") ? 0 : 1)) {
    return "Dem Protokoll fehlt ein Schlüssel.";
  }
  if (payload["v"] != 1 || payload["kind"] != "protocol") return "Unbekanntes Protokollformat.";
  if (!payload["title"].is_string() || payload["title"].get<std::string>().empty()) {
    return "Der Titel fehlt.";
  }
  // The start time is sent twice, inside the sealed document and next to it, and both must agree.
  if (payload["startedAt"] != started_at) return "Der Beginn passt nicht.";
  // For an installation that is not signed in the expected sender is the empty string.
  if (payload["from"] != from) return "Der Absender passt nicht zum Konto.";
  if (!payload["summary"].is_string()) return "Die Zusammenfassung ist unlesbar.";
  for (const char* list : {"decisions", "todos", "questions"}) {
    if (!is_text_list(payload[list])) return std::string("Die Liste „") + list + "“ ist unlesbar.";
  }
  if (payload.contains("sections")) return sections_problem(payload["sections"]);
  return std::nullopt;
}

// The upload's document, or why it cannot be taken.
std::expected<ProtocolUpload, std::string> open_upload(const base::Json& body,
                                                       const std::string& from) {
  // This loop refuses only surplus keys; missing or unreadable ones are caught by the test after
  // the fields are read.
  const std::set<std::string> keys = {"attendees", "data", "key", "kind", "startedAt"};
  for (const auto& [key, value] : body.items()) {
    if (!keys.contains(key)) return std::unexpected("Unbekannter Schlüssel „" + key + "“.");
  }
  auto attendees = base::json_field<std::vector<std::string>>(body, "attendees");
  auto data = base::json_field<std::string>(body, "data");
  auto key_text = base::json_field<std::string>(body, "key");
  auto kind = base::json_field<std::string>(body, "kind");
  auto started_at = base::json_field<std::uint64_t>(body, "startedAt");
  if (!attendees || !data || !key_text || !kind || !started_at) {
    return std::unexpected(std::string("Die Anfrage ist unvollständig."));
  }
  if (*kind != "meeting") return std::unexpected(std::string("Unbekannte Art."));
  if (attendees->empty()) return std::unexpected(std::string("Keine Empfänger."));
  auto key_bytes = crypto::decode_b64(*key_text);
  if (!key_bytes) return std::unexpected(std::string("Der Schlüssel ist unlesbar."));
  auto key = crypto::key_from_bytes(*key_bytes);
  if (!key) return std::unexpected(key.error());
  auto text = crypto::open_blob(*key, *data, kLinkLabel);
  if (!text) return std::unexpected("Das Protokoll lässt sich nicht öffnen: " + text.error());
  auto payload = base::parse_json_strict(*text);
  if (!payload) return std::unexpected(std::string("Das Protokoll ist kein JSON."));
  // The raw text goes along with the parsed payload because the check for compact writing needs
  // the exact characters.
  if (auto problem = payload_problem(*text, *payload, *started_at, from)) {
    return std::unexpected(*problem);
  }
  return ProtocolUpload{std::move(*attendees), std::move(*key_text), *started_at,
                        std::move(*payload)};
}

void post_protocol(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  Installation* inst = call.authenticate();
  if (!inst) return;
  auto& desk = call.state.slot<ProtocolDesk>();
  auto upload = open_upload(*body, inst->email.value_or(""));
  if (!upload) {
    // The reason is kept as well as sent, so a test can read it later through control_protocols.
    // Requests that fail authenticate or have no usable body leave no entry.
    desk.problems.push_back(upload.error());
    return reply_error(call.response, 400, upload.error(), "bad_protocol");
  }
  // Has to be read before the move below empties the list of attendees.
  const std::size_t count = upload->attendees.size();
  desk.uploads.push_back(std::move(*upload));
  // Scripted replies are used up in the order they were queued, one per accepted upload. The
  // upload is already recorded at this point, even if the script answers with an error status.
  if (!desk.replies.empty()) {
    auto reply = std::move(desk.replies.front());
    desk.replies.pop_front();
    return reply_json(call.response, reply.status, reply.body);
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Times are in milliseconds: 30 days are 2,592,000,000, more than 32 bits can hold, which is why
  // kLinkDays is a 64-bit value.
  reply_json(call.response, 200,
             {{"total", count},
              {"waiting", base::Json::array()},
              {"expiresAt", now + static_cast<std::int64_t>(kLinkDays * 86'400'000)}});
}

// {"status", "body"}: the answer of the next upload that passes the checks.
void control_reply(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  auto status = base::json_or<int>(*body, "status", 200);
  if (!status) return reply_error(call.response, 400, status.error(), "bad_request");
  // A script without "body" answers with an empty object.
  ProtocolReplyScript script{*status,
                             body->contains("body") ? (*body)["body"] : base::Json::object()};
  std::lock_guard<std::mutex> guard(call.state.mutex);
  call.state.slot<ProtocolDesk>().replies.push_back(std::move(script));
  reply_json(call.response, 200, base::Json::object());
}

// Reading clears nothing, so repeated calls show the same uploads and problems. The sent key is
// left out of the listing; code that needs it has to read the desk itself.
void control_protocols(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  const auto& desk = call.state.slot<ProtocolDesk>();
  base::Json uploads = base::Json::array();
  for (const auto& upload : desk.uploads) {
    uploads.push_back({{"attendees", upload.attendees},
                       {"startedAt", upload.started_at},
                       {"payload", upload.payload}});
  }
  reply_json(call.response, 200, {{"uploads", uploads}, {"problems", desk.problems}});
}

}  // namespace

void register_protocol_routes(Routes& routes) {
  routes.add("POST", "/v1/protocol", post_protocol);
  routes.add("POST", "/_standin/protocol/reply", control_reply);
  routes.add("GET", "/_standin/protocols", control_protocols);
}

}  // namespace wendrova::standin
