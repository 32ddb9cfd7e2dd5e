// The program's start routine: chooses the mode from the command line and never returns.
#pragma once

#include <string>
#include <vector>

namespace wendrova {

[[noreturn]] void run(int argc, char** argv);

namespace desktop {

// True when some argument, at any position, equals the flag exactly.
bool has_flag(const std::vector<std::string>& args, const std::string& flag);

// What the command line asks for.
struct Mode {
  enum class Kind { kArchive, kFile, kDesktop } kind = Kind::kDesktop;
  std::vector<std::string> archive_args;  // after "--archiv"
  std::string file;                       // the argument after "--datei"
  bool meeting = false;
  bool paste = false;
};
Mode choose_mode(const std::vector<std::string>& args);

// A start that cannot go on (no X server, no sound server): one German line on standard error,
// then the exit code of a fatal error.
[[noreturn]] void fail_start(const std::string& why);

// The desktop application; returns its exit code (a second start returns 0 from inside).
int run_desktop(const std::vector<std::string>& args);

}  // namespace desktop
}  // namespace wendrova
