// The program's start: the mode from the command line, the backend from the environment. It is
// linked apart from the rest of the program, with the desktop backends it chooses from.
#include <cstdio>
#include <cstdlib>

#include "archive/cli.h"
#include "desktop/run.h"
#include "outbox/file_mode.h"
#include "platform/backend_choice.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "shell/panic.h"
#include "storage/data_dir.h"

namespace wendrova {

void run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto helper = platform::run_backend_helper(args)) {
    std::fflush(nullptr);
    std::_Exit(*helper);
  }
  int code = shell::guard_main([&] {
    auto mode = desktop::choose_mode(args);
    // A later desktop start only hands over to the instance that runs; the desktop, the sound
    // server and the stores would cost it seconds for nothing.
    if (mode.kind == desktop::Mode::Kind::kDesktop && !platform::has_backend() &&
        shell::hand_over_to_running_instance(std::string(storage::kAppId), args)) {
      return 0;
    }
    if (!platform::has_backend()) {
      auto backend = mode.kind == desktop::Mode::Kind::kDesktop
                         ? platform::backend_from_environment()
                         : platform::console_backend_from_environment(
                               mode.kind == desktop::Mode::Kind::kFile && mode.paste);
      // Nothing ran yet that a crash report could tell more about: the user gets one line
      // that says what is missing.
      if (!backend) {
        if (mode.kind == desktop::Mode::Kind::kDesktop) {
          platform::show_start_failure("Wendrova konnte nicht starten", backend.error());
        }
        desktop::fail_start(backend.error());
      }
      platform::set_backend(*backend);
    }
    switch (mode.kind) {
      case desktop::Mode::Kind::kArchive:
        return archive::run_archive_cli(mode.archive_args);
      case desktop::Mode::Kind::kFile:
        return outbox::run_file_mode(mode.file, mode.meeting, mode.paste);
      case desktop::Mode::Kind::kDesktop:
        break;
    }
    return desktop::run_desktop(args);
  });
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace wendrova
