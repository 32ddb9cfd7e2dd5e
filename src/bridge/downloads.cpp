/*
 * Saves bytes under a free name in the Downloads folder. save_to_downloads tries the numbered
 * names in turn, claims the first one it can create as an empty file and then has write_atomic put
 * the content in its place. A name that is taken moves it on to the next number; any other error
 * ends the save.
 */
#include "bridge/downloads.h"

#include <cerrno>
#include <filesystem>

#include "base/path_text.h"
#include "platform/platform.h"
#include "storage/data_dir.h"

namespace wendrova::bridge {
namespace {

constexpr unsigned kMaxCopies = 9999;

}  // namespace

std::string numbered_name(std::string_view file_name, unsigned number) {
  if (number <= 1) return std::string(file_name);
  const auto dot = file_name.rfind('.');
  const auto stem =
      dot == std::string_view::npos || dot == 0 ? file_name : file_name.substr(0, dot);
  // The dot stays with the extension: report.md with number 2 gives report (2).md. Only the last
  // dot splits, so a.tar.gz gives a.tar (2).gz, and a leading dot doesn't split, so .env gives
  // .env (2).
  const auto ext = stem.size() == file_name.size() ? std::string_view() : file_name.substr(dot);
  return std::string(stem) + " (" + std::to_string(number) + ")" + std::string(ext);
}

std::expected<std::filesystem::path, std::string> save_to_downloads(std::string_view file_name,
                                                                    std::string_view bytes) {
  auto dir_text = platform::system().downloads_dir();
  if (!dir_text || dir_text->empty()) return std::unexpected(std::string(kNoDownloadsText));
  const std::filesystem::path dir = base::path_from_utf8(*dir_text);
  auto& files = platform::files();
  // A fresh account has no download folder until something is first saved there.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec) && !files.create_dirs(dir))
    return std::unexpected(std::string(kNoDownloadsText));
  for (unsigned n = 1; n <= kMaxCopies; ++n) {
    std::string name = numbered_name(file_name, n);
    const std::filesystem::path target = dir / base::path_from_utf8(name);
    // Creating the empty file claims the name; the finished file then replaces only it.
    auto claimed = files.create_new(target);
    if (!claimed) {
      if (claimed.error().code == EEXIST) continue;
      return std::unexpected(std::string(kNotSavedText));
    }
    // Lets go of the new file before write_atomic replaces it.
    claimed->reset();
    // On failure the empty file is removed, or it would stay behind and hold the name.
    if (!storage::write_atomic(target, bytes)) {
      (void)files.remove_file(target);
      return std::unexpected(std::string(kNotSavedText));
    }
    return target;
  }
  return std::unexpected(std::string(kNotSavedText));
}

}  // namespace wendrova::bridge
