/*
 * Turns the JSON arguments of a page call into typed values, or into the complete failure text for
 * the page. The readers of mandatory arguments first go through required, which finds the value
 * under the key, then check its JSON type before converting it, and wrap a mismatch with the
 * command and key. A failure from required already has that wrapping, so it is passed on as it
 * stands. The optional reader does its own lookup, because an absent key is a valid result there.
 * The call is only read and nothing is kept between calls.
 */
#include "bridge/args.h"

namespace wendrova::bridge {
namespace {

std::string mismatch(const base::Json& found, std::string_view expected) {
  // For the number 5 where text is wanted this gives "invalid type: integer `5`, expected a
  // string".
  return "invalid type: " + describe_json(found) + ", expected " + std::string(expected);
}

// The value under the key, or the failure text for a missing one. Arguments that are not an
// object have no keys at all.
std::expected<const base::Json*, std::string> required(const shell::Invoke& call,
                                                       std::string_view key) {
  if (!call.args.is_object()) {
    // Null arguments count as a call without arguments, so the text names the missing key; any
    // other non-object, such as a list, is a type mismatch instead.
    if (call.args.is_null()) return std::unexpected(missing_key_text(call.command, key));
    return std::unexpected(invalid_arg_text(call.command, key, mismatch(call.args, "a map")));
  }
  auto it = call.args.find(key);
  if (it == call.args.end()) return std::unexpected(missing_key_text(call.command, key));
  // The pointer refers into call.args and is valid only while those arguments live; the readers
  // copy or convert the value before they return. A null value under the key is still found, and
  // is left to the reader's type check.
  return &*it;
}

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
  return invalid_arg_text(
      command, key,
      "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string invalid_arg_text(std::string_view command, std::string_view key,
                             std::string_view mismatch) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(mismatch);
}

std::string args_shape_text(std::string_view command, const base::Json& args) {
  return "invalid args for command `" + std::string(command) + "`: " + mismatch(args, "a map");
}

std::string describe_json(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case base::Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case base::Json::value_t::string:
      return "string " + base::to_compact_json(value);
    case base::Json::value_t::array:
      return "sequence";
    case base::Json::value_t::object:
      return "map";
    default:
      // Binary and discarded values end up here.
      return "bytes";
  }
}

std::expected<std::string, std::string> text_arg(const shell::Invoke& call, std::string_view key) {
  auto value = required(call, key);
  if (!value) return std::unexpected(value.error());
  // The type is checked first because get throws on a JSON value of another type, and failures
  // here travel as text.
  if (!(*value)->is_string())
    return std::unexpected(invalid_arg_text(call.command, key, mismatch(**value, "a string")));
  return (*value)->get<std::string>();
}

std::expected<bool, std::string> bool_arg(const shell::Invoke& call, std::string_view key) {
  auto value = required(call, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean())
    return std::unexpected(invalid_arg_text(call.command, key, mismatch(**value, "a boolean")));
  return (*value)->get<bool>();
}

std::expected<std::optional<std::string>, std::string> optional_text_arg(const shell::Invoke& call,
                                                                         std::string_view key) {
  if (!call.args.is_object()) {
    // Unlike in required, null arguments are no failure: they mean that no optional argument was
    // given. Other non-objects still fail.
    if (call.args.is_null()) return std::optional<std::string>{};
    return std::unexpected(invalid_arg_text(call.command, key, mismatch(call.args, "a map")));
  }
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return std::unexpected(invalid_arg_text(call.command, key, mismatch(*it, "a string or null")));
  return std::optional<std::string>(it->get<std::string>());
}

// Separates two failures: a whole number outside the range is an invalid value, anything else an
// invalid type. So 256 gives "invalid value: integer `256`, expected an integer from 0 to 255",
// while 3.0 is refused as a floating point even though it is whole.
std::expected<std::uint8_t, std::string> rating_arg(const shell::Invoke& call,
                                                    std::string_view key) {
  constexpr std::string_view kExpected = "an integer from 0 to 255";
  auto value = required(call, key);
  if (!value) return std::unexpected(value.error());
  const base::Json& v = **value;
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // The number is compared in the signedness it is stored in, so nothing wraps before the range
    // check, and the narrowing cast below sees only 0 to 255.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() <= 255
                               : (v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255)) {
      return static_cast<std::uint8_t>(v.get<std::int64_t>());
    }
    return std::unexpected(invalid_arg_text(
        call.command, key,
        "invalid value: " + describe_json(v) + ", expected " + std::string(kExpected)));
  }
  return std::unexpected(invalid_arg_text(call.command, key, mismatch(v, kExpected)));
}

std::expected<std::vector<bar::BarRect>, std::string> rects_arg(const shell::Invoke& call,
                                                                std::string_view key) {
  auto value = required(call, key);
  if (!value) return std::unexpected(value.error());
  const base::Json& list = **value;
  // Adds the command and key to each text, so the checks below state only the mismatch itself.
  auto fail = [&](const std::string& text) {
    return std::unexpected(invalid_arg_text(call.command, key, text));
  };
  if (!list.is_array()) return fail(mismatch(list, "a sequence"));
  std::vector<bar::BarRect> rects;
  rects.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_array()) return fail(mismatch(item, "an array of length 4"));
    // Checked before the elements are read, which keeps item[i] in bounds. Three numbers give
    // "invalid length 3, expected an array of length 4".
    if (item.size() != 4)
      return fail("invalid length " + std::to_string(item.size()) +
                  ", expected an array of length 4");
    double n[4];
    for (std::size_t i = 0; i < 4; ++i) {
      // Integers and fractions both pass and become doubles. One bad element fails the whole
      // argument, so no partial list is returned; an empty list gives an empty result.
      if (!item[i].is_number()) return fail(mismatch(item[i], "a number"));
      n[i] = item[i].get<double>();
    }
    rects.push_back({n[0], n[1], n[2], n[3]});
  }
  return rects;
}

std::expected<storage::Settings, std::string> settings_arg(const shell::Invoke& call,
                                                           std::string_view key) {
  auto value = required(call, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_object())
    return std::unexpected(invalid_arg_text(call.command, key, mismatch(**value, "a map")));
  auto settings = storage::settings_from_value(**value);
  if (!settings) return std::unexpected(invalid_arg_text(call.command, key, settings.error()));
  return std::move(*settings);
}

}  // namespace wendrova::bridge
