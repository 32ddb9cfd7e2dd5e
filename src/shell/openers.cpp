/*
 * Checks or normalises a target, then passes it to the platform's URL opener. Web addresses are
 * filtered by scheme, while folders and files first become absolute UTF-8 paths; a failure there
 * returns before the desktop is asked.
 */
#include "shell/openers.h"

#include "base/os_error.h"
#include "base/path_text.h"
#include "platform/platform.h"

namespace wendrova::shell {
namespace {

// The opener's argument is handed to a program; it must name a place, never an option.
std::expected<std::string, std::string> absolute_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto full = std::filesystem::absolute(path, ec);
  if (ec)
    return std::unexpected("Der Pfad lässt sich nicht auflösen: " +
                           base::os_error_text(ec.value()));
  // With the working folder /w, "-x/../b" becomes "/w/b". The normalising is purely textual and
  // does not require the path to exist.
  return base::utf8_from_path(full.lexically_normal());
}

}  // namespace

std::expected<void, std::string> open_in_browser(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return std::unexpected("Diese Adresse lässt sich nicht öffnen: " + url);
  return platform::urls().open_url(url);
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  auto full = absolute_path(folder);
  if (!full) return std::unexpected(full.error());
  return platform::urls().open_folder(*full);
}

std::expected<void, std::string> reveal_in_folder(const std::filesystem::path& file) {
  auto full = absolute_path(file);
  if (!full) return std::unexpected(full.error());
  return platform::urls().reveal_file(*full);
}

}  // namespace wendrova::shell
