/*
 * Prints one German line to standard error and exits with code 1.
 */
#include "app/run.h"

#include <cstdio>
#include <cstdlib>

namespace wendrova {

void run(int, char**) {
  std::fputs("Wendrova: der Desktop-Start ist in diesem Build noch nicht vorhanden.\n", stderr);
  std::exit(1);
}

}  // namespace wendrova
