/*
 * Implements file access on POSIX descriptors and returns system errors as base::OsError values.
 * The opens that yield a File go through open_with, which hands back a PosixFile owning its
 * descriptor; locks and folder syncs open their own. Whole-file reads and copies share one
 * piecewise loop that moves the descriptor's position, while positioned reads and writes leave it
 * alone. For a replacement that should survive a power loss, a caller writes and syncs the new
 * file, renames it, then syncs the folder.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/posix/posix.h"

namespace wendrova::platform::posix {
namespace {

// Everything the program creates is the user's alone; the umask can only narrow this further.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

// Call this straight after the failed call, because a later system call may overwrite errno.
base::OsError last_error() { return base::from_errno(errno); }

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  std::expected<void, base::OsError> write_all(std::string_view bytes) override {
    // A write may take only part of the bytes, so the loop drops what was taken and offers the
    // rest. On an error the part already written stays in the file.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<std::string, base::OsError> read_all(std::uint64_t max_bytes) override {
    // The size is checked first so an oversized file is refused without reading it; the
    // count while reading catches a file that grows meanwhile.
    auto length = size();
    // A failed size query is not an error here; the limit is then enforced by the count below
    // alone.
    if (length && *length > max_bytes) return std::unexpected(base::from_errno(EFBIG));
    std::string out;
    auto read = read_rest([&](std::string_view piece) -> std::expected<void, base::OsError> {
      // The collected text never exceeds the limit, so the subtraction cannot wrap, as adding the
      // sizes could. With a limit of 10 and 8 bytes held, a piece of 3 is refused because only 2
      // fit.
      if (piece.size() > max_bytes - out.size()) return std::unexpected(base::from_errno(EFBIG));
      out.append(piece);
      return {};
    });
    if (!read) return std::unexpected(read.error());
    return out;
  }

  // Copies the rest of this file in pieces, so a large file never sits in memory whole.
  std::expected<std::uint64_t, base::OsError> copy_to(File& out) {
    std::uint64_t total = 0;
    auto read = read_rest([&](std::string_view piece) -> std::expected<void, base::OsError> {
      auto written = out.write_all(piece);
      if (!written) return std::unexpected(written.error());
      // Counted only after the whole piece is written, so the total equals the bytes the target
      // accepted.
      total += piece.size();
      return {};
    });
    if (!read) return std::unexpected(read.error());
    return total;
  }

  std::expected<std::string, base::OsError> read_at(std::uint64_t offset,
                                                    std::size_t count) override {
    std::string out(count, '\0');
    std::size_t done = 0;
    // A short read is continued at offset + done. Reaching the end of the file is no error: asking
    // for 100 bytes at offset 950 of a 1000-byte file returns 50, and an offset past the end
    // returns an empty string.
    while (done < count) {
      ssize_t n = ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  }

  std::expected<void, base::OsError> sync() override {
    // This covers the file's contents; the name of a newly created or renamed file needs sync_dir
    // on its folder as well.
    if (::fsync(fd_) != 0) return std::unexpected(last_error());
    return {};
  }

  std::expected<std::uint64_t, base::OsError> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::expected<void, base::OsError> write_at(std::uint64_t offset,
                                              std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      // The offset must advance together with the view, or the remaining bytes would land over
      // those just written.
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

 private:
  // Reads from the current position to the end in pieces of 64 KiB, handing each to `take`;
  // stops at the first error of either.
  template <class Take>
  std::expected<void, base::OsError> read_rest(Take&& take) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (n == 0) return {};
      auto taken = take(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!taken) return taken;
    }
  }

  // Owned: closed by the destructor, and so by nobody else.
  int fd_;
};

// Holds a lock for as long as the object lives. Unlocking explicitly before closing matters when
// the descriptor was duplicated, for instance into a forked child, since the lock would otherwise
// last until every copy is closed. The lock file itself stays on disk.
class PosixLock : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
};

// Every open refuses what is not a regular file: without O_NONBLOCK a FIFO would wait for its
// other end, and a device would be read or written without end. The type is checked on the
// opened descriptor, so a swap between a check and the open cannot slip past.
std::expected<std::unique_ptr<File>, base::OsError> open_with(const Path& path, int flags,
                                                              mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  // From here the object owns the descriptor, so each early return below closes it.
  auto file = std::make_unique<PosixFile>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::from_errno(kNotRegularFile));
  // O_NONBLOCK was needed only for the open itself; the other status flags, such as O_APPEND, are
  // kept.
  int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return file;
}

class PosixFiles : public Files {
 public:
  std::expected<std::unique_ptr<File>, base::OsError> create_new(const Path& path) override {
    // O_EXCL makes the existence check and the creation one step: an existing name, even a
    // dangling symbolic link, fails with EEXIST.
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
  }

  std::expected<std::unique_ptr<File>, base::OsError> create_truncate(const Path& path) override {
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  }

  std::expected<std::unique_ptr<File>, base::OsError> open_read(const Path& path) override {
    // The mode is 0 because without O_CREAT it is ignored; a missing file is an error here.
    return open_with(path, O_RDONLY, 0);
  }

  std::expected<std::unique_ptr<File>, base::OsError> open_read_write(const Path& path) override {
    return open_with(path, O_RDWR, 0);
  }

  std::expected<std::unique_ptr<File>, base::OsError> open_append(const Path& path) override {
    return open_with(path, O_WRONLY | O_CREAT | O_APPEND, kFileMode);
  }

  std::expected<void, base::OsError> rename_replace(const Path& from, const Path& to) override {
    // The target is replaced in one step, so other processes see either the old file or the new
    // one. Both paths must be on the same file system, or it fails with EXDEV.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, base::OsError> sync_dir(const Path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    int rc = ::fsync(fd);
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(base::from_errno(err));
    return {};
  }

  std::expected<void, base::OsError> create_dirs(const Path& dir) override {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    // Parents are made first: for a/b/c with only a present, the recursion stops at a, then b and
    // c are created. Comparing a path with its parent stops the recursion at the root, whose
    // parent is itself.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
      auto parent = create_dirs(dir.parent_path());
      if (!parent) return parent;
    }
    // EEXIST is accepted because another process may create the folder between the check above and
    // this call.
    if (::mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return std::unexpected(last_error());
    }
    return {};
  }

  std::expected<std::unique_ptr<FileLock>, base::OsError> lock(const Path& path, LockKind kind,
                                                               bool wait) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) return std::unexpected(last_error());
    // Without wait, a lock held elsewhere fails at once with EWOULDBLOCK; with it, flock blocks
    // and is simply tried again after a signal.
    int op = (kind == LockKind::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    while (::flock(fd, op) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(base::from_errno(err));
    }
    return std::make_unique<PosixLock>(fd);
  }

  std::expected<std::uint64_t, base::OsError> copy_file(const Path& from, const Path& to) override {
    auto in = open_read(from);
    if (!in) return std::unexpected(in.error());
    auto out = create_truncate(to);
    if (!out) return std::unexpected(out.error());
    // The cast holds because open_read in this class yields a PosixFile. A copy that fails midway
    // leaves the target truncated or partly written.
    return static_cast<PosixFile&>(**in).copy_to(**out);
  }

  std::expected<void, base::OsError> set_modified_ms(const Path& path,
                                                     std::uint64_t unix_ms) override {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; only the second entry, the modification time, is set. For
    // 1500 ms that is 1 s and 500000000 ns.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unix_ms / 1000);
    times[1].tv_nsec = static_cast<long>((unix_ms % 1000) * 1000000);
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return std::unexpected(last_error());
    return {};
  }

  std::expected<std::uint64_t, base::OsError> modified_ms(const Path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    // Anything finer than a millisecond is cut off, so 1 s and 500999999 ns reads as 1500.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  }

  std::expected<Path, base::OsError> canonical(const Path& path) override {
    // Symbolic links and dot segments are resolved, which needs every part of the path to exist.
    // The buffer comes from malloc and must go back through free.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(last_error());
    Path out(resolved);
    ::free(resolved);
    return out;
  }

  std::expected<std::uint64_t, base::OsError> free_space(const Path& path) override {
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(last_error());
    // Counts the blocks open to unprivileged users, in units of f_frsize, and widens before
    // multiplying so that large disks do not overflow a narrower type.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  std::expected<void, base::OsError> remove_file(const Path& path) override {
    // Only the name goes away; a descriptor still open on the file keeps its contents readable
    // until it is closed.
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }
};

}  // namespace

std::unique_ptr<Files> make_files() { return std::make_unique<PosixFiles>(); }

}  // namespace wendrova::platform::posix
