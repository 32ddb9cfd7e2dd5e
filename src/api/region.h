// Whether the computer counts as being in Switzerland or Liechtenstein, and which address a
// recording is processed at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/install.h"

namespace wendrova::api {

// The region rule on one locale name: an "rg=" override of two letters wins; otherwise the
// first two-letter piece after the language decides. True for "ch" and "li".
bool swiss_region_from_locale(std::string_view locale_name);

// PARLENDO_TEST_REGION when set (even empty), else the user's locale, judged by the rule above.
// Looks every time; detect_swiss_region is the cached form.
bool swiss_region_now();

// Decided on the first call and kept for the life of the process.
bool detect_swiss_region();

namespace swiss {

// The Swiss node to process a recording at, or none for the API base. Needs the region, the
// setting, a node stored for this base, and a node address of an allowed scheme.
std::optional<std::string> dictate_base(std::string_view api_base, const InstallStore& store,
                                        bool region, bool setting);

// A node as it is used: trimmed, without trailing "/", and only an https:// address (http://
// when the API base itself is http://). Anything else gives none.
std::optional<std::string> usable_node(std::string_view api_base, std::string_view node);

}  // namespace swiss
}  // namespace wendrova::api
