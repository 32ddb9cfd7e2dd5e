// What the page bridge of either desktop carries back to a page: an answer or an event payload
// exactly as the program wrote it, so its objects keep the key order the program chose.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace wendrova::platform {

// A page call whose name begins with this asks for one of the shell's own operations
// ("shell:listen"); every other name is one of the program's commands.
inline constexpr std::string_view kShellOperationPrefix = "shell:";

// A call's answer as the bridge scripts read it: {"ok":true,"value":V} or {"ok":false,"error":V}
// with V the answer's own bytes; an answer that is no JSON text goes as a JSON string.
std::string page_answer_json(bool ok, std::string_view json_or_error);
// A page call's request ({"command", "args"}) as parsed JSON; a discarded value when it is no
// JSON text or its arguments nest deeper than the program's JSON reader takes, so nothing
// walks (and overflows the stack on) a value that would be refused anyway.
nlohmann::json parse_page_call(std::string_view body);
// A payload's own bytes when they are one JSON text, else null.
std::string page_payload_json(std::string_view payload_json);

}  // namespace wendrova::platform
