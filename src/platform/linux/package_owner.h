// Whether a file was put in place by the system's package manager (dpkg). Such a file is
// updated through the package manager, never by the program replacing itself.
#pragma once

#include <filesystem>
#include <string_view>

namespace wendrova::platform::linuxdesk {

// The name of the Debian package the program is installed with.
inline constexpr std::string_view kPackageName = "parlendo-desktop";
// dpkg's database; each installed package's files are listed in info/<package>.list.
inline constexpr std::string_view kDpkgAdminDir = "/var/lib/dpkg";

// True when dpkg's file list of `package` (info/<package>.list, or info/<package>:<arch>.list)
// names `file`. Paths are compared with their links resolved, so a file reached through a
// linked folder (/bin and /usr/bin on a merged system) is the same file. A system without dpkg
// has no lists: false.
bool installed_by_package(const std::filesystem::path& admin_dir, std::string_view package,
                          const std::filesystem::path& file);

}  // namespace wendrova::platform::linuxdesk
