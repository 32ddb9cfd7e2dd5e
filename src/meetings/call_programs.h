// The call programs the call watch knows, by the names the sound server gives their streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendrova::meetings {

inline constexpr std::string_view kBrowserApp = "Browser";

// The display name of the call program an application name stands for: the first row of the
// prefix table whose prefix begins the lower-case name (an executable named without ".exe" is
// matched as with it), else a row of the Linux table that names it whole, as an executable or
// as the application name a program gives its sound streams.
std::optional<std::string> call_app_name(std::string_view name);

}  // namespace wendrova::meetings
