// Putting a verified update package in place of the running program, and starting the program
// anew. The package has been checked against its signature before it gets here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace wendrova::platform {

// What kind of package this installation takes, as update manifests name it.
struct PackageKind {
  std::string target;        // "windows", "linux"
  std::string arch;          // "x86_64"
  std::string bundle;        // the installer form this copy was installed with
  std::string display_name;  // "Windows", "Linux"
};

struct InstallError {
  enum class Kind {
    kFailed,
    // This copy may not replace itself (a system package, no write access); nothing changed.
    kNotReplaceable
  } kind = Kind::kFailed;
  std::string text;  // German
};

class Installer {
 public:
  virtual ~Installer() = default;
  virtual PackageKind package_kind() = 0;
  // Installs the package from its file, read in pieces. On success the new program is in place
  // and starts with restart(); on failure the installed program is as it was.
  virtual std::expected<void, InstallError> install(const std::filesystem::path& package) = 0;
  // Starts the program anew with the arguments of this start; called last, after the
  // application has ended its work. Returns only when that could not be done.
  virtual std::expected<void, std::string> restart() = 0;
};

}  // namespace wendrova::platform
