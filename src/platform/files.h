// File operations that plain standard C++ cannot express: create-new, replacing renames,
// flushing to stable storage, whole-file locks and private permissions.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/os_error.h"

namespace wendrova::platform {

using Path = std::filesystem::path;

// An open file. Closing happens when the object ends.
class File {
 public:
  virtual ~File() = default;
  virtual std::expected<void, base::OsError> write_all(std::string_view bytes) = 0;
  // Reads to the end; a file holding more than max_bytes fails with EFBIG.
  virtual std::expected<std::string, base::OsError> read_all(std::uint64_t max_bytes) = 0;
  // Up to count bytes from an absolute offset; fewer only where the file ends.
  virtual std::expected<std::string, base::OsError> read_at(std::uint64_t offset,
                                                            std::size_t count) = 0;
  // The file's current length in bytes.
  virtual std::expected<std::uint64_t, base::OsError> size() = 0;
  // Writes at an absolute offset without moving the position later writes continue from.
  virtual std::expected<void, base::OsError> write_at(std::uint64_t offset,
                                                      std::string_view bytes) = 0;
  // Pushes the file's data to stable storage.
  virtual std::expected<void, base::OsError> sync() = 0;
};

enum class LockKind { kShared, kExclusive };

// A whole-file advisory lock; released when the object ends.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Every open below takes regular files only: a FIFO, a device or a folder is refused with this
// code, checked on the opened file without blocking on it.
inline constexpr int kNotRegularFile = EINVAL;

class Files {
 public:
  virtual ~Files() = default;

  // The whole content of a regular file of at most max_bytes.
  std::expected<std::string, base::OsError> read_file(const Path& path, std::uint64_t max_bytes) {
    auto file = open_read(path);
    if (!file) return std::unexpected(file.error());
    return (*file)->read_all(max_bytes);
  }

  // Files and folders are created readable and writable by the user alone.
  // Creates a new file for writing; fails with EEXIST when the path exists.
  virtual std::expected<std::unique_ptr<File>, base::OsError> create_new(const Path& path) = 0;
  // Opens a file for writing, creating or truncating it.
  virtual std::expected<std::unique_ptr<File>, base::OsError> create_truncate(const Path& path) = 0;
  virtual std::expected<std::unique_ptr<File>, base::OsError> open_read(const Path& path) = 0;
  // Opens an existing file for reading and writing; never creates one.
  virtual std::expected<std::unique_ptr<File>, base::OsError> open_read_write(const Path& path) = 0;
  // Opens a file for appending, creating it when missing.
  virtual std::expected<std::unique_ptr<File>, base::OsError> open_append(const Path& path) = 0;
  // Moves from over to, replacing an existing file there.
  virtual std::expected<void, base::OsError> rename_replace(const Path& from, const Path& to) = 0;
  // Makes a finished rename in this folder durable, where the system allows it.
  virtual std::expected<void, base::OsError> sync_dir(const Path& dir) = 0;
  // Creates the folder and its missing parents.
  virtual std::expected<void, base::OsError> create_dirs(const Path& dir) = 0;
  // Locks a file (created when missing). With wait false a lock held elsewhere fails at once.
  virtual std::expected<std::unique_ptr<FileLock>, base::OsError> lock(const Path& path,
                                                                       LockKind kind,
                                                                       bool wait) = 0;
  // Copies a file, replacing the target; returns the number of bytes copied.
  virtual std::expected<std::uint64_t, base::OsError> copy_file(const Path& from,
                                                                const Path& to) = 0;
  virtual std::expected<void, base::OsError> set_modified_ms(const Path& path,
                                                             std::uint64_t unix_ms) = 0;
  virtual std::expected<std::uint64_t, base::OsError> modified_ms(const Path& path) = 0;
  virtual std::expected<Path, base::OsError> canonical(const Path& path) = 0;
  // Bytes available to the user on the volume that holds path.
  virtual std::expected<std::uint64_t, base::OsError> free_space(const Path& path) = 0;
  virtual std::expected<void, base::OsError> remove_file(const Path& path) = 0;
};

}  // namespace wendrova::platform
