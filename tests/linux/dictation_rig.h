// What a whole dictation on a real desktop needs besides the desktop: a panel's tray host (else
// the main window shows at start and takes the focus), a sound server with a spoken sample for
// the microphone, the speech stand-in and the program's data folder, and the program's own
// environment on top of the desktop session's.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "linux/servers.h"
#include "linux/status_watcher.h"
#include "standin/server.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop {

using Env = std::map<std::string, std::optional<std::string>>;

// The native GTK editor of tests/linux/tools on the session's Wayland display. It writes its
// text, "active" while it has the focus, and every key it gets, one a line, to these files.
struct NativeEditor {
  std::filesystem::path text, focus, keys;
  std::unique_ptr<Process> start(Env session) const;
};

struct DictationRig {
  // Starts everything on the session bus at bus_address, with the stand-in answering
  // transcript; a reason to skip when a server is missing, an error text for a failure.
  struct Problem {
    bool skip;
    std::string text;
  };
  std::optional<Problem> start(const std::string& bus_address, const std::filesystem::path& dir,
                               const std::string& sentence, const std::string& transcript);

  // The session's environment with the program's own settings.
  Env program_env(Env session) const;
  // Whether the microphone is open.
  bool recording() const;
  std::filesystem::path data_dir() const;

  std::filesystem::path dir;
  std::unique_ptr<StatusWatcher> watcher;
  std::unique_ptr<SoundServer> sound;
  std::string speech;
  standin::Server server;
};

}  // namespace wendrova::testing::desktop
