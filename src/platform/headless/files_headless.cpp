/*
 * Passes file operations on to the real file system while counting the changes, failing chosen
 * calls and ending the process at a chosen change. A changing call first looks for a planned
 * failure, then counts itself in change(), and only then reaches the real files, so a kill at
 * change n leaves n-1 finished changes behind. Files opened for writing are wrapped so that their
 * writes and syncs join the same count. The installer in the second half installs nothing: it
 * keeps the bytes of each package and counts restarts.
 */
#include "platform/headless/files_headless.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

namespace wendrova::platform::headless {

// ---------------------------------------------------------------- files

namespace {

// An open file whose writes and syncs count as changes of the file system.
class CountedFile final : public File {
 public:
  // Holds a reference to files, so the HeadlessFiles must outlive the files it opens.
  CountedFile(std::unique_ptr<File> real, HeadlessFiles& files, Path path)
      : real_(std::move(real)), files_(files), path_(std::move(path)) {}
  std::expected<void, base::OsError> write_all(std::string_view bytes) override {
    if (auto failure = files_.planned_write_failure(path_)) return std::unexpected(*failure);
    // A kill comes after the first half: what a write the system split leaves behind.
    if (files_.next_change_kills()) (void)real_->write_all(bytes.substr(0, bytes.size() / 2));
    // When this change is the kill, the call does not return and the half written above is all
    // that stays: with 10 bytes, 5. Otherwise no half was written and the whole text follows.
    files_.change();
    return real_->write_all(bytes);
  }
  std::expected<std::string, base::OsError> read_all(std::uint64_t max_bytes) override {
    return real_->read_all(max_bytes);
  }
  std::expected<std::string, base::OsError> read_at(std::uint64_t offset,
                                                    std::size_t count) override {
    return real_->read_at(offset, count);
  }
  std::expected<std::uint64_t, base::OsError> size() override { return real_->size(); }
  std::expected<void, base::OsError> write_at(std::uint64_t offset,
                                              std::string_view bytes) override {
    if (auto failure = files_.planned_write_failure(path_)) return std::unexpected(*failure);
    files_.change();
    return real_->write_at(offset, bytes);
  }
  // Counted apart from the write, so a kill can fall between a write and its sync.
  std::expected<void, base::OsError> sync() override {
    files_.change();
    return real_->sync();
  }

 private:
  std::unique_ptr<File> real_;
  HeadlessFiles& files_;
  Path path_;
};

}  // namespace

HeadlessFiles::HeadlessFiles() {
  if (const char* at = std::getenv("WENDROVA_HEADLESS_KILL_AT")) {
    // Text that is not a number gives 0, which means no kill.
    kill_at_ = std::strtoull(at, nullptr, 10);
  }
  if (const char* told = std::getenv("WENDROVA_HEADLESS_CHANGES"); told && *told) {
    // Opened through real_, so neither creating this file nor writing to it is counted. If it
    // cannot be created, counting goes on without it.
    if (auto file = real_->create_truncate(Path(told))) changes_file_ = std::move(*file);
  }
}

HeadlessFiles::~HeadlessFiles() = default;

// Looks ahead without counting: with kill_at_ 3 it is true once 2 changes have been made.
bool HeadlessFiles::next_change_kills() const {
  return kill_at_ != 0 && changes_.load() + 1 == kill_at_;
}

// Takes over the opened file and wraps it; an error passes through unchanged.
std::expected<std::unique_ptr<File>, base::OsError> HeadlessFiles::counted(
    std::expected<std::unique_ptr<File>, base::OsError> file, const Path& path) {
  if (!file) return file;
  return std::make_unique<CountedFile>(std::move(*file), *this, path);
}

std::optional<base::OsError> HeadlessFiles::planned_write_failure(const Path& path) {
  return planned_failure(Op::kWrite, path);
}

void HeadlessFiles::change() {
  const auto n = ++changes_;
  if (changes_file_) {
    std::lock_guard lock(changes_mutex_);
    // Threads can get here out of order: if change 6 takes the lock before change 5, the file
    // keeps saying 6.
    told_ = std::max(told_, n);
    // Fixed width, so a later, shorter count never leaves digits of an earlier one behind.
    char text[24];
    // 20 digits hold the largest 64-bit count; with the line break and the closing null that makes
    // 22 of the 24 bytes.
    const int length =
        std::snprintf(text, sizeof text, "%020llu\n", static_cast<unsigned long long>(told_));
    (void)changes_file_->write_at(0, std::string_view(text, static_cast<std::size_t>(length)));
  }
  // Compares this call's own n, not changes_, which another thread may have raised since. The
  // count is written out first, so the file already includes the fatal change.
  if (kill_at_ != 0 && n == kill_at_) posix::end_abruptly();
}

// The path matches when it contains path_part, so an empty part matches every path. Entries are
// tried in the order they were added.
void HeadlessFiles::fail(Op op, const std::string& path_part, int code, int times) {
  std::lock_guard lock(mutex_);
  failures_.push_back({op, path_part, code, times});
}

void HeadlessFiles::set_free_space(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  free_space_ = bytes;
}

std::optional<base::OsError> HeadlessFiles::planned_failure(Op op, const Path& path) {
  std::lock_guard lock(mutex_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op == op && path.string().find(it->path_part) != std::string::npos) {
      // Copied first because the erase below ends the entry's life. With times 2, the first match
      // leaves 1, the second removes the entry, and the third call goes through.
      int code = it->code;
      if (--it->times <= 0) failures_.erase(it);
      return base::from_errno(code);
    }
  }
  return std::nullopt;
}

// Returns from the method that uses it, so it must stand before change(): a planned failure is not
// counted and touches nothing.
#define HEADLESS_FAIL(op, path) \
  if (auto failure = planned_failure(op, path)) return std::unexpected(*failure)

std::expected<std::unique_ptr<File>, base::OsError> HeadlessFiles::create_new(const Path& path) {
  HEADLESS_FAIL(Op::kCreateNew, path);
  // Counted before the real call, so an attempt that then fails there still uses up a number.
  change();
  return counted(real_->create_new(path), path);
}
std::expected<std::unique_ptr<File>, base::OsError> HeadlessFiles::create_truncate(
    const Path& path) {
  HEADLESS_FAIL(Op::kCreateTruncate, path);
  change();
  return counted(real_->create_truncate(path), path);
}
std::expected<std::unique_ptr<File>, base::OsError> HeadlessFiles::open_read(const Path& path) {
  HEADLESS_FAIL(Op::kOpenRead, path);
  // Handed out unwrapped, as reading is not counted.
  return real_->open_read(path);
}
std::expected<std::unique_ptr<File>, base::OsError> HeadlessFiles::open_read_write(
    const Path& path) {
  HEADLESS_FAIL(Op::kOpenReadWrite, path);
  // Opening alone is not counted, but the file is wrapped because its writes are.
  return counted(real_->open_read_write(path), path);
}
std::expected<std::unique_ptr<File>, base::OsError> HeadlessFiles::open_append(const Path& path) {
  HEADLESS_FAIL(Op::kOpenAppend, path);
  change();
  return counted(real_->open_append(path), path);
}
std::expected<void, base::OsError> HeadlessFiles::rename_replace(const Path& from, const Path& to) {
  // Planned failures are matched against the source path, not the target; copy_file does the same.
  HEADLESS_FAIL(Op::kRename, from);
  change();
  return real_->rename_replace(from, to);
}
std::expected<void, base::OsError> HeadlessFiles::sync_dir(const Path& dir) {
  HEADLESS_FAIL(Op::kSyncDir, dir);
  change();
  return real_->sync_dir(dir);
}
std::expected<void, base::OsError> HeadlessFiles::create_dirs(const Path& dir) {
  HEADLESS_FAIL(Op::kCreateDirs, dir);
  change();
  return real_->create_dirs(dir);
}
std::expected<std::unique_ptr<FileLock>, base::OsError> HeadlessFiles::lock(const Path& path,
                                                                            LockKind kind,
                                                                            bool wait) {
  HEADLESS_FAIL(Op::kLock, path);
  // Not counted, so taking locks does not shift the number at which a kill falls.
  return real_->lock(path, kind, wait);
}
std::expected<std::uint64_t, base::OsError> HeadlessFiles::copy_file(const Path& from,
                                                                     const Path& to) {
  HEADLESS_FAIL(Op::kCopy, from);
  change();
  return real_->copy_file(from, to);
}
std::expected<void, base::OsError> HeadlessFiles::set_modified_ms(const Path& path,
                                                                  std::uint64_t unix_ms) {
  HEADLESS_FAIL(Op::kSetModified, path);
  return real_->set_modified_ms(path, unix_ms);
}
std::expected<std::uint64_t, base::OsError> HeadlessFiles::modified_ms(const Path& path) {
  return real_->modified_ms(path);
}
std::expected<Path, base::OsError> HeadlessFiles::canonical(const Path& path) {
  return real_->canonical(path);
}
std::expected<std::uint64_t, base::OsError> HeadlessFiles::free_space(const Path& path) {
  HEADLESS_FAIL(Op::kFreeSpace, path);
  {
    // Taken only after the planned failure check, which locks mutex_ itself, and released before
    // the real file system is asked. A set value of 0 is still an answer: a full disk.
    std::lock_guard lock(mutex_);
    if (free_space_) return *free_space_;
  }
  return real_->free_space(path);
}
std::expected<void, base::OsError> HeadlessFiles::remove_file(const Path& path) {
  HEADLESS_FAIL(Op::kRemove, path);
  change();
  return real_->remove_file(path);
}

#undef HEADLESS_FAIL

// ---------------------------------------------------------------- installer

void HeadlessInstaller::fail_next(InstallError error, int times) {
  // Replaces an earlier plan instead of adding to it; times 0 cancels it.
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
  failures_left_ = times;
}

std::vector<std::string> HeadlessInstaller::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

int HeadlessInstaller::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// The desktop the program was written for, so manifests and feeds read as they do there.
PackageKind HeadlessInstaller::package_kind() { return {"windows", "x86_64", "nsis", "Windows"}; }

std::expected<void, InstallError> HeadlessInstaller::install(const std::filesystem::path& package) {
  std::lock_guard lock(mutex_);
  if (failures_left_ > 0) {
    --failures_left_;
    // failure_ is set here, since only fail_next raises failures_left_ and it stores the error
    // along with it.
    return std::unexpected(*failure_);
  }
  std::ifstream in(package, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened ends here; an empty one passes and is recorded as an empty
  // string.
  if (!in && !in.eof()) {
    return std::unexpected(InstallError{InstallError::Kind::kFailed, "Paket fehlt."});
  }
  // Keeps the content, not the path, so it can still be compared after the package file is gone.
  installed_.push_back(std::move(bytes));
  return {};
}

std::expected<void, std::string> HeadlessInstaller::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
  return {};
}

}  // namespace wendrova::platform::headless
