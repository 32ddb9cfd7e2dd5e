// Paths to and from the program's own text. Settings, the environment, JSON, the command line
// and the pages all speak UTF-8, whatever the system's own encoding of file names is; every
// path made from such text, and every path handed to a C library, goes through these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace wendrova::base {

// The path that UTF-8 text names.
std::filesystem::path path_from_utf8(std::string_view text);
// The path as UTF-8 text: for a page, a JSON document, a message, or a C library that takes
// file names in UTF-8.
std::string utf8_from_path(const std::filesystem::path& path);
// The same with "/" between the parts on every system, for text that another system reads.
std::string generic_utf8_from_path(const std::filesystem::path& path);

}  // namespace wendrova::base
