// Which entries of a few folders changed since the last look, without a thread of its own: the
// system queues the changes as they are made and take_changes collects them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace wendrova::platform {

class FolderWatch {
 public:
  struct Change {
    std::filesystem::path folder;  // the watched folder
    std::string name;              // the entry inside it; empty when the folder itself changed
  };
  struct Changes {
    std::vector<Change> changes;
    // Changes were lost (the system's queue ran over, or a watched folder was moved or
    // replaced): whatever was read from a watched folder may be stale.
    bool lost = false;
  };

  virtual ~FolderWatch() = default;
  // Watches the entries made, removed, renamed or written in folder (not in its sub-folders).
  // False when the system cannot; the folder must then be read anew every time.
  virtual bool add(const std::filesystem::path& folder) = 0;
  virtual void remove(const std::filesystem::path& folder) = 0;
  // True while folder is the very folder add was given, not a new one in its place.
  virtual bool still_same(const std::filesystem::path& folder) = 0;
  // The changes queued since the last call, in order. A change made by any process before the
  // call returns is in it.
  virtual Changes take_changes() = 0;
};

// None when the system gives no watch (out of watches, say).
std::unique_ptr<FolderWatch> make_folder_watch();

}  // namespace wendrova::platform
