/*
 * Checks and wraps the JSON text exchanged with a page. Incoming calls are parsed under a depth
 * limit, while outgoing values are only validated and then copied as text, so they are never
 * reordered by a parse and dump.
 */
#include "platform/page_wire.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace wendrova::platform {
namespace {

bool is_json(std::string_view text) { return nlohmann::json::accept(text); }

struct TooDeep {};

}  // namespace

nlohmann::json parse_page_call(std::string_view body) {
  // The request object itself is one level above its arguments.
  constexpr int kMaxDepth = base::kMaxJsonDepth + 1;
  // The outermost container arrives with depth 0, so depth + 1 is its level, and a container at
  // level kMaxDepth still passes. Throwing ends the parse at once; returning false would only drop
  // that value and read on.
  auto bounded = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth + 1 > kMaxDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(body.begin(), body.end(), bounded, /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

std::string page_answer_json(bool ok, std::string_view json_or_error) {
  // Valid JSON such as 12 stays a number, while the text not found becomes a quoted string.
  // Invalid UTF-8 is replaced, since dump would otherwise throw.
  std::string value = is_json(json_or_error)
                          ? std::string(json_or_error)
                          : nlohmann::json(json_or_error)
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::string(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + value + "}";
}

std::string page_payload_json(std::string_view payload_json) {
  return is_json(payload_json) ? std::string(payload_json) : std::string("null");
}

}  // namespace wendrova::platform
