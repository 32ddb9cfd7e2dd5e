#include "platform/page_wire.h"

#include <nlohmann/json.hpp>

namespace wendrova::platform {
namespace {

bool is_json(std::string_view text) { return nlohmann::json::accept(text); }

}  // namespace

std::string page_answer_json(bool ok, std::string_view json_or_error) {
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
