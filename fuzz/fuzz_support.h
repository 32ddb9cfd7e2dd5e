// What the fuzz targets share: the input as text, the headless desktop for code that reads
// files through the platform, and a private folder for readers that take a path.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/headless/headless.h"

namespace wendrova::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process below the system's temporary folder, made on first use.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    platform::headless::install();
    auto path = std::filesystem::temp_directory_path() /
                ("wendrova-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

// Replaces the file `name` in the scratch folder with the bytes and returns the folder.
inline const std::filesystem::path& with_file(std::string_view name, std::string_view bytes) {
  const auto& dir = scratch_dir();
  std::ofstream out(dir / std::string(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return dir;
}

}  // namespace wendrova::fuzz
