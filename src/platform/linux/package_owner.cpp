/*
 * Decides whether dpkg owns a file by searching the package's lists under info/ for a line that
 * names it; a database folder that cannot be opened counts as no.
 */
#include "platform/linux/package_owner.h"

#include <fstream>
#include <string>
#include <system_error>

namespace wendrova::platform::linuxdesk {
namespace {

namespace fs = std::filesystem;

bool is_list_of(const std::string& name, std::string_view package) {
  if (!name.ends_with(".list") || !name.starts_with(package)) return false;
  const std::string_view rest = std::string_view(name).substr(package.size());
  // "<package>.list" or the multi-arch "<package>:<arch>.list", not "<package>-other.list".
  return rest == ".list" || rest.starts_with(':');
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  // A path that cannot be resolved is still tidied as text: "/usr/./bin/x" becomes "/usr/bin/x".
  return ec ? path.lexically_normal() : out;
}

bool list_names(const fs::path& list, const fs::path& file, const fs::path& target) {
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() != '/') continue;
    // The plain comparison comes first because resolving a line has to ask the file system.
    if (fs::path(line) == file || resolved(line) == target) return true;
  }
  return false;
}

}  // namespace

bool installed_by_package(const fs::path& admin_dir, std::string_view package,
                          const fs::path& file) {
  if (package.empty()) return false;
  std::error_code ec;
  fs::directory_iterator it(admin_dir / "info", ec);
  if (ec) return false;
  // Resolved once for all lists, and only after the database folder has opened.
  const fs::path target = resolved(file);
  for (const auto& entry : it) {
    if (!is_list_of(entry.path().filename().string(), package)) continue;
    if (list_names(entry.path(), file, target)) return true;
  }
  return false;
}

}  // namespace wendrova::platform::linuxdesk
