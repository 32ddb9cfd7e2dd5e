// Reading a page call's arguments by key, with the shell's exact failure texts: every reader
// answers either the value or the text the page receives for that argument.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bar/bar.h"
#include "base/json.h"
#include "shell/app.h"
#include "storage/settings.h"

namespace wendrova::bridge {

// "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{command}`: " followed by the mismatch.
std::string invalid_arg_text(std::string_view command, std::string_view key,
                             std::string_view mismatch);
// "invalid args for command `{command}`: invalid type: {what}, expected a map", for arguments
// that are not an object.
std::string args_shape_text(std::string_view command, const base::Json& args);
// What a value is, as the mismatch texts name it: "string \"ja\"", "integer `256`", "map" ...
std::string describe_json(const base::Json& value);

std::expected<std::string, std::string> text_arg(const shell::Invoke& call, std::string_view key);
std::expected<bool, std::string> bool_arg(const shell::Invoke& call, std::string_view key);
// A missing key and null both give none.
std::expected<std::optional<std::string>, std::string> optional_text_arg(const shell::Invoke& call,
                                                                         std::string_view key);
// A whole number from 0 to 255.
std::expected<std::uint8_t, std::string> rating_arg(const shell::Invoke& call,
                                                    std::string_view key);
// A list whose every element is a list of exactly four numbers: left, top, width, height.
std::expected<std::vector<bar::BarRect>, std::string> rects_arg(const shell::Invoke& call,
                                                                std::string_view key);
// An object read by settings_from_value: missing keys take their defaults.
std::expected<storage::Settings, std::string> settings_arg(const shell::Invoke& call,
                                                           std::string_view key);

// The failure of the first argument in the order given, or none when all were read. Reading
// has no effects, so reading every argument and taking the first failure is reading in order.
template <class... Results>
std::optional<std::string> first_failure(const Results&... results) {
  std::optional<std::string> first;
  ((!first && !results ? (void)(first = results.error()) : (void)0), ...);
  return first;
}

}  // namespace wendrova::bridge
