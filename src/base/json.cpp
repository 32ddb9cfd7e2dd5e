/*
 * Reads JSON through nlohmann's parser with a callback that watches the events as they arrive and
 * stops at a repeated key or too deep nesting, and writes values back in two fixed layouts. The
 * callback leaves the parser by throwing, and the parse function turns that and the library's own
 * exceptions into the error side of its result.
 */
#include "base/json.h"

#include <set>

namespace wendrova::base {
namespace {

struct StrictRefusal {
  std::string message;
};

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  // One set of seen keys per open object, innermost last.
  std::vector<std::set<std::string>> open_objects;
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // The outermost container arrives with depth 0, so 128 nested containers pass and the
        // 129th is refused.
        if (depth + 1 > kMaxJsonDepth) throw StrictRefusal{"nesting too deep"};
        if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // The innermost set alone is asked, so {"a":{"a":1}} passes while {"a":1,"a":2} is
        // refused.
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          throw StrictRefusal{"duplicate field `" + parsed.get<std::string>() + "`"};
        }
        break;
      default:
        break;
    }
    // Returning false would make the parser silently drop the value, so refusals throw instead.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const StrictRefusal& refusal) {
    return std::unexpected(refusal.message);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The replace handler writes ill-formed UTF-8 in strings as U+FFFD, where the default handler
// would throw.
std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace wendrova::base
