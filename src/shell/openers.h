// Opening things outside the program: a web address in the default browser, a folder or a
// saved file in the file manager. Each hands the work to the desktop and returns at once; none
// goes through a shell.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace wendrova::shell {

inline constexpr const char* kBrowserFailedText = "Browser ließ sich nicht öffnen.";

// Only http and https addresses; one that starts with "-" is refused as well. The failure is
// the opener's own text.
std::expected<void, std::string> open_in_browser(const std::string& url);
// A file-manager window on the folder.
std::expected<void, std::string> open_folder(const std::filesystem::path& folder);
// The file's folder in the file manager with the file selected.
std::expected<void, std::string> reveal_in_folder(const std::filesystem::path& file);

}  // namespace wendrova::shell
