// Source paths as panic messages and crash reports show them.
#pragma once

#include <string>
#include <string_view>

namespace wendrova::shell {

// A source path from the project's own folders on ("src/app/run.cpp"): the folders of the
// machine it was built on are nobody's business. A path outside those folders keeps its file
// name only.
std::string project_relative_path(std::string_view path);

}  // namespace wendrova::shell
