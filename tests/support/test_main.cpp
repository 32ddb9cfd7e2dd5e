// The main of every test program. Records that the program keeps in the user's local data
// folder (the credential records among them) would otherwise land in the real home folder,
// shared by every test process that runs at the same time, and a program a test starts would
// hand its arguments over to another test's program through the shared instance socket; each
// process gets its own of both.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "support/process.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::filesystem::path make_private_data_home() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("wendrova-test-home-" + std::to_string(rd()) + std::to_string(i));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) return candidate;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The C locale of the environment, as the desktop toolkit would set it in the program: under
  // a German LANG every number written for a server or a file shows whether it kept its point.
  std::setlocale(LC_ALL, "");
  const auto home = make_private_data_home();
  if (home.empty()) {
    std::fprintf(stderr, "cannot create a private data folder for the tests\n");
    return 1;
  }
  wendrova::testing::set_env("XDG_DATA_HOME", home.string());
  wendrova::testing::set_env("XDG_RUNTIME_DIR", home.string());
  wendrova::testing::set_env("LOCALAPPDATA", std::nullopt);
  wendrova::testing::set_env("APPDATA", std::nullopt);
  // Set a little below the time after which the test runner kills a test.
  if (auto after = wendrova::testing::get_env("WENDROVA_TEST_STACKS_AFTER"))
    wendrova::testing::print_stacks_if_still_running_after(
        std::chrono::seconds(std::atoi(after->c_str())));
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  // A test program ends the way the program itself does, without running the destructors of
  // statics: a detached thread a test started (a discard, a tone, a duck) may still be on its
  // last steps and must not meet the platform or a channel already torn down. The leak check
  // that would run at exit runs here instead.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  std::_Exit(result);
}
