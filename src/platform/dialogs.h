// Native dialogs of the desktop.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wendrova::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "txt", "xml"
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // One existing file chosen by the user, or none when the dialog was cancelled.
  virtual std::optional<std::string> pick_file(const std::string& title,
                                               const std::vector<FileFilter>& filters,
                                               const std::string& owner_window) = 0;
};

}  // namespace wendrova::platform
