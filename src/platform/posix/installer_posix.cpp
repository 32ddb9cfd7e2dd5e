#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "platform/posix/posix.h"

namespace wendrova::platform::posix {
namespace {

constexpr const char* kNotReplaceable =
    "Das Update ist geladen, aber dieses Wendrova darf sich nicht selbst ersetzen; bitte über "
    "die Paketverwaltung aktualisieren.";

bool is_permission_error(int code) { return code == EACCES || code == EPERM || code == EROFS; }

InstallError not_replaceable() { return {InstallError::Kind::kNotReplaceable, kNotReplaceable}; }

InstallError failed(const std::string& what, int code) {
  return {InstallError::Kind::kFailed, what + ": " + base::os_error_text(code)};
}

// The package is a new executable: it is written beside the old one and renamed over it in one
// step, so the file at the path is always one whole program.
class ExecutableInstaller : public Installer {
 public:
  ExecutableInstaller(std::filesystem::path executable, std::vector<std::string> args,
                      PackageKind kind, std::function<bool()> managed_by_package)
      : executable_(std::move(executable)),
        args_(std::move(args)),
        kind_(std::move(kind)),
        managed_by_package_(std::move(managed_by_package)) {}

  PackageKind package_kind() override { return kind_; }

  std::expected<void, InstallError> install(const std::filesystem::path& package) override {
    // The package manager's copy is writable for root (mode 0755), so the mode check below
    // would not keep it; its own database says who owns the file.
    if (managed_by_package_ && managed_by_package_()) return std::unexpected(not_replaceable());
    struct stat st;
    if (::stat(executable_.c_str(), &st) != 0) return std::unexpected(failed("stat", errno));
    // A copy without write permission (a system package, one made read-only) stays as it is,
    // also for a user whom the system would let write it anyway.
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0) {
      return std::unexpected(not_replaceable());
    }
    std::string temp = (executable_.parent_path() / ".wendrova-update-XXXXXX").string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
      int code = errno;
      if (is_permission_error(code)) return std::unexpected(not_replaceable());
      return std::unexpected(failed("mkstemp", code));
    }
    auto written = write_executable(fd, package, st.st_mode & 07777);
    ::close(fd);
    if (written) {
      if (::rename(temp.c_str(), executable_.c_str()) == 0) {
        sync_folder();
        return {};
      }
      written = std::unexpected(failed("rename", errno));
    }
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }

  std::expected<void, std::string> restart() override {
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    if (argv.empty()) argv.push_back(executable_.string().data());
    argv.push_back(nullptr);
    ::execv(executable_.c_str(), argv.data());
    return std::unexpected(base::last_os_error_text());
  }

 private:
  // Copies the package in pieces, so a package of any size takes little memory.
  static std::expected<void, InstallError> write_executable(int fd,
                                                            const std::filesystem::path& package,
                                                            mode_t mode) {
    int in = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(failed("open", errno));
    std::vector<char> buffer(1 << 20);
    for (;;) {
      ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        ::close(in);
        return std::unexpected(failed("read", code));
      }
      if (got == 0) break;
      std::string_view rest(buffer.data(), static_cast<std::size_t>(got));
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          const int code = errno;
          ::close(in);
          return std::unexpected(failed("write", code));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(in);
    if (::fchmod(fd, mode | S_IXUSR) != 0) return std::unexpected(failed("chmod", errno));
    if (::fsync(fd) != 0) return std::unexpected(failed("fsync", errno));
    return {};
  }

  void sync_folder() {
    int dir = ::open(executable_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    (void)::fsync(dir);
    ::close(dir);
  }

  std::filesystem::path executable_;
  std::vector<std::string> args_;
  PackageKind kind_;
  std::function<bool()> managed_by_package_;
};

}  // namespace

std::unique_ptr<Installer> make_executable_installer(std::filesystem::path executable,
                                                     std::vector<std::string> args,
                                                     PackageKind kind,
                                                     std::function<bool()> managed_by_package) {
  return std::make_unique<ExecutableInstaller>(std::move(executable), std::move(args),
                                               std::move(kind), std::move(managed_by_package));
}

}  // namespace wendrova::platform::posix
