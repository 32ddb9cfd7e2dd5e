/*
 * Gives tests temporary folders, whole-file reading and writing, a polling wait, and two objects
 * that last for the whole run: the data folder and a manual clock. The data folder lies below
 * XDG_DATA_HOME, which must be set before the first call of process_data_root().
 */
#include "support/support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace wendrova::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("wendrova-test-" + std::to_string(rd()) + std::to_string(i));
    // False means the name is already taken, so only a folder made here is accepted; other errors
    // throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kLongestPause{20};
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{1};
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16, then 20 ms. The condition is asked once more after the last
    // pause, so a late success still counts.
    pause = std::min(pause * 2, kLongestPause);
  }
  return true;
}

const std::filesystem::path& process_data_root() {
  // Below the private home the test main makes and removes at the end: the program ends
  // without destructors, so a folder of its own would stay behind.
  static const std::filesystem::path root = [] {
    const char* home = std::getenv("XDG_DATA_HOME");
    // A throw leaves the static uninitialised, and the next call tries again.
    if (home == nullptr || *home == '\0') throw std::runtime_error("XDG_DATA_HOME is not set");
    auto dir = std::filesystem::path(home) / "local-app-data";
    std::filesystem::create_directories(dir);
    set_env("LOCALAPPDATA", dir.string());
    set_env("APPDATA", std::nullopt);
    return dir;
  }();
  return root;
}

base::ManualClock& process_manual_clock() {
  // Never deleted, so threads still using it at exit stay valid.
  static auto* clock = new base::ManualClock;
  return *clock;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened yields an empty string, not an error.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace wendrova::testing
