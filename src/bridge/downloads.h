// Saving a file into the user's Downloads folder without ever replacing a file that is there.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wendrova::bridge {

inline constexpr const char* kNoDownloadsText = "Downloads-Ordner fehlt.";
inline constexpr const char* kNotSavedText = "Konnte nicht speichern.";

// "name.ext" for the first copy, then "name (2).ext", "name (3).ext" ...
std::string numbered_name(std::string_view file_name, unsigned number);

// Writes the bytes under the first free numbered name and answers the file's path. The name is
// taken before the bytes go in, so two saves never pick the same one, and the bytes go in
// through a temporary file, so the file is there whole or not at all. A missing folder is
// made first. Fails with
// kNoDownloadsText or kNotSavedText.
std::expected<std::filesystem::path, std::string> save_to_downloads(std::string_view file_name,
                                                                    std::string_view bytes);

}  // namespace wendrova::bridge
