// The program's start routine: chooses the mode from the command line and never returns.
#pragma once

namespace wendrova {

[[noreturn]] void run(int argc, char** argv);

}  // namespace wendrova
