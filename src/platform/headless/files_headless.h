// The headless files and installer: the real file system with failures and kills a test plans,
// and an installer that only records what it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/installer.h"
#include "platform/posix/posix.h"

namespace wendrova::platform::headless {

// Files on the real file system, with failures that a test can plan. With
// WENDROVA_HEADLESS_KILL_AT=n in the environment the process ends abruptly (SIGKILL) at the
// n-th change of the file system: a create, a write (after half of its bytes), a sync, a
// rename, a new folder, a copy or a removal. A test sees so what a kill at each step leaves.
// WENDROVA_HEADLESS_CHANGES=file keeps the number of changes so far in that file.
class HeadlessFiles : public Files {
 public:
  HeadlessFiles();
  ~HeadlessFiles() override;
  HeadlessFiles(const HeadlessFiles&) = delete;
  HeadlessFiles& operator=(const HeadlessFiles&) = delete;
  // The changes of the file system made through this object so far.
  std::uint64_t changes() const { return changes_.load(); }
  // Counts one change; ends the process when it is the chosen one.
  void change();
  bool next_change_kills() const;

  enum class Op {
    kCreateNew,
    kCreateTruncate,
    kOpenRead,
    kRename,
    kSyncDir,
    kCreateDirs,
    kLock,
    kCopy,
    kSetModified,
    kRemove,
    kFreeSpace,
    kOpenReadWrite,
    kOpenAppend,
    kWrite  // a write into an open file (write_all, write_at), by the path it was opened with
  };
  // The next `times` calls of op whose (first) path contains path_part fail with errno `code`.
  void fail(Op op, const std::string& path_part, int code, int times = 1);
  // The failure planned for the next write into the file opened at path, if any.
  std::optional<base::OsError> planned_write_failure(const Path& path);
  // free_space answers this number instead of the real one.
  void set_free_space(std::optional<std::uint64_t> bytes);

  std::expected<std::unique_ptr<File>, base::OsError> create_new(const Path& path) override;
  std::expected<std::unique_ptr<File>, base::OsError> create_truncate(const Path& path) override;
  std::expected<std::unique_ptr<File>, base::OsError> open_read(const Path& path) override;
  std::expected<std::unique_ptr<File>, base::OsError> open_read_write(const Path& path) override;
  std::expected<std::unique_ptr<File>, base::OsError> open_append(const Path& path) override;
  std::expected<void, base::OsError> rename_replace(const Path& from, const Path& to) override;
  std::expected<void, base::OsError> sync_dir(const Path& dir) override;
  std::expected<void, base::OsError> create_dirs(const Path& dir) override;
  std::expected<std::unique_ptr<FileLock>, base::OsError> lock(const Path& path, LockKind kind,
                                                               bool wait) override;
  std::expected<std::uint64_t, base::OsError> copy_file(const Path& from, const Path& to) override;
  std::expected<void, base::OsError> set_modified_ms(const Path& path,
                                                     std::uint64_t unix_ms) override;
  std::expected<std::uint64_t, base::OsError> modified_ms(const Path& path) override;
  std::expected<Path, base::OsError> canonical(const Path& path) override;
  std::expected<std::uint64_t, base::OsError> free_space(const Path& path) override;
  std::expected<void, base::OsError> remove_file(const Path& path) override;

 private:
  std::optional<base::OsError> planned_failure(Op op, const Path& path);
  std::expected<std::unique_ptr<File>, base::OsError> counted(
      std::expected<std::unique_ptr<File>, base::OsError> file, const Path& path);
  struct Failure {
    Op op;
    std::string path_part;
    int code;
    int times;
  };
  std::unique_ptr<Files> real_ = posix::make_files();
  std::atomic<std::uint64_t> changes_{0};
  std::uint64_t kill_at_ = 0;
  std::unique_ptr<File> changes_file_;  // where the count is kept, when asked for
  std::mutex changes_mutex_;
  std::uint64_t told_ = 0;  // the highest count written to changes_fd_
  std::mutex mutex_;
  std::vector<Failure> failures_;
  std::optional<std::uint64_t> free_space_;
};

// Records the packages it is given and the restarts asked for instead of doing them; a test
// can make the next installs fail.
class HeadlessInstaller : public Installer {
 public:
  void fail_next(InstallError error, int times = 1);
  std::vector<std::string> installed() const;
  int restarts() const;

  PackageKind package_kind() override;
  // Keeps the package's bytes for the test to look at.
  std::expected<void, InstallError> install(const std::filesystem::path& package) override;
  std::expected<void, std::string> restart() override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> installed_;
  std::optional<InstallError> failure_;
  int failures_left_ = 0;
  int restarts_ = 0;
};

}  // namespace wendrova::platform::headless
