// Shared helpers of the tests: temporary folders and small file utilities.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "support/process.h"

namespace wendrova::testing {

// A fresh folder below the system's temporary folder, removed again when the object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Waits in real time until the condition holds; false after the limit. The default is a
// safety net for work of the program, far above what it takes on a loaded machine: a wait
// that is meant to run out says how long it waits. It asks again after 1 ms, then less and
// less often, at the least every 20 ms: a quick condition is seen at once, and a long wait for
// a costly one (a file, the screen) leaves the machine's cores to the program it waits for.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// The data folder of this test program: a temporary folder exported as LOCALAPPDATA (APPDATA
// unset) when it is first asked for, which must be before anything decides the program's data
// folder (that happens once per process); it stays for the whole run.
const std::filesystem::path& process_data_root();

// A manual clock for the whole run: detached threads of a finished test may still sleep on it.
base::ManualClock& process_manual_clock();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace wendrova::testing
