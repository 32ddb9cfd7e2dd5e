#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/folder_watch.h"

namespace wendrova::platform {
namespace {

// Only what changes the entries or a file's content once it is done; a write in progress
// (IN_MODIFY) would flood the queue while audio is recorded.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_DONT_FOLLOW;

struct Watched {
  std::filesystem::path folder;
  dev_t device = 0;
  ino_t inode = 0;
};

class InotifyWatch final : public FolderWatch {
 public:
  explicit InotifyWatch(int fd) : fd_(fd) {}
  ~InotifyWatch() override { ::close(fd_); }

  bool add(const std::filesystem::path& folder) override {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) return false;
    // The folder may have been replaced between the two calls; the watch then belongs to the
    // new one, which a second look finds.
    struct stat after {};
    if (::lstat(folder.c_str(), &after) != 0 || after.st_ino != st.st_ino ||
        after.st_dev != st.st_dev) {
      st = after;
    }
    if (auto old = by_folder_.find(folder.native()); old != by_folder_.end() && old->second != wd) {
      ::inotify_rm_watch(fd_, old->second);
      by_wd_.erase(old->second);
    }
    by_wd_[wd] = Watched{folder, st.st_dev, st.st_ino};
    by_folder_[folder.native()] = wd;
    return true;
  }

  void remove(const std::filesystem::path& folder) override {
    auto it = by_folder_.find(folder.native());
    if (it == by_folder_.end()) return;
    // A folder renamed inside a watched one keeps its watch, which add gave the new name.
    if (auto watched = by_wd_.find(it->second);
        watched != by_wd_.end() && watched->second.folder == folder) {
      ::inotify_rm_watch(fd_, it->second);
      by_wd_.erase(watched);
    }
    by_folder_.erase(it);
  }

  bool still_same(const std::filesystem::path& folder) override {
    auto it = by_folder_.find(folder.native());
    if (it == by_folder_.end()) return false;
    const Watched& watched = by_wd_[it->second];
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_dev == watched.device && st.st_ino == watched.inode;
  }

  Changes take_changes() override {
    Changes out;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          out.lost = true;
          continue;
        }
        auto it = by_wd_.find(event->wd);
        if (it == by_wd_.end()) continue;
        const std::filesystem::path folder = it->second.folder;
        if ((event->mask & IN_IGNORED) != 0) {
          // The system dropped the watch: the folder is gone or was moved.
          if (auto named = by_folder_.find(folder.native());
              named != by_folder_.end() && named->second == event->wd) {
            by_folder_.erase(named);
          }
          by_wd_.erase(it);
          out.changes.push_back({folder, {}});
          continue;
        }
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          out.changes.push_back({folder, {}});
          continue;
        }
        out.changes.push_back({folder, event->len > 0 ? std::string(event->name) : std::string()});
      }
    }
    return out;
  }

 private:
  int fd_;
  // Both hashed: every scan asks for the watched root among thousands of folders, and a path
  // compares part by part.
  std::unordered_map<int, Watched> by_wd_;
  // By the folder's path as given.
  std::unordered_map<std::string, int> by_folder_;
};

}  // namespace

std::unique_ptr<FolderWatch> make_folder_watch() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<InotifyWatch>(fd);
}

}  // namespace wendrova::platform
