/*
 * Checks how an installer puts an update package in the place of the program's own file, when it
 * must refuse, and how the restart runs the result. The fixture sets up a program and a package in
 * separate temporary folders. Each test then calls install() and compares the program's bytes or
 * the folder's contents, so that a half-done replacement or a forgotten file shows. restart()
 * comes after a successful install, as it executes what lies at the program's path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/posix/posix.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::platform::posix {
namespace {

namespace fs = std::filesystem;

const PackageKind kKind{"linux", "x86_64", "bin", "Linux"};

class ExecutableUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the real program, as a user would keep it in a folder of their own.
    program_ = dir_ / "wendrova";
    fs::copy_file(testing::build_dir() / "wendrova", program_);
    original_ = testing::read_file(program_);
    // The package is a shell script that writes its arguments to the file "ran", which shows later
    // that the new program was started and with what.
    package_ = "#!/bin/sh\necho \"$@\" > '" + (dir_ / "ran").string() + "'\n";
    package_file_ = downloads_ / "paket";
    testing::write_file(package_file_, package_);
  }
  // Directory order is unspecified, so the tests compare this only with a list of one path.
  std::vector<fs::path> folder() {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path());
    return names;
  }

  testing::TempDir dir_;
  testing::TempDir downloads_;  // where the updater keeps the verified package
  fs::path program_, package_file_;
  std::string original_, package_;
};

TEST_F(ExecutableUpdate, ReplacesTheProgramAndTheRestartRunsTheNewOne) {
  // The second argument is the command line for the restart, with the program itself in front. The
  // script's "$@" leaves that first entry out, so "ran" holds just --nach-update.
  auto installer = make_executable_installer(program_, {program_.string(), "--nach-update"}, kKind);
  auto installed = installer->install(package_file_);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(testing::read_file(program_), package_);
  EXPECT_TRUE((fs::status(program_).permissions() & fs::perms::owner_exec) != fs::perms::none);
  // No temporary file or backup may stay beside the program. This has to be checked before the
  // restart, whose script adds "ran" to the folder.
  EXPECT_EQ(folder(), std::vector<fs::path>{program_});

  // The restart replaces the calling process, so it runs in a child of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The fast style forks right here, with the update already installed; the threadsafe style would
  // run the test again from its start. The exit code 0 is the script's, as a successful restart
  // does not return.
  EXPECT_EXIT((void)installer->restart(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(testing::read_file(dir_ / "ran"), "--nach-update\n");
}

TEST_F(ExecutableUpdate, AReadOnlyCopyIsLeftAsItWas) {
  // Mode 0544 takes the write permission from the file only. The folder stays writable, so the
  // refusal has to come from the file's own mode.
  fs::permissions(program_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::others_read);
  auto installer = make_executable_installer(program_, {program_.string()}, kKind);
  auto installed = installer->install(package_file_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, InstallError::Kind::kNotReplaceable);
  EXPECT_EQ(installed.error().text,
            "Das Update ist geladen, aber dieses Wendrova darf sich nicht selbst ersetzen; bitte "
            "über die Paketverwaltung aktualisieren.");
  EXPECT_EQ(testing::read_file(program_), original_);
  EXPECT_EQ(folder(), std::vector<fs::path>{program_});
}

TEST_F(ExecutableUpdate, AProgramOfThePackageManagerIsLeftAsItWasThoughItIsWritable) {
  // Captured by reference, so the installer sees the change made after it was built. The file
  // itself is writable here, which leaves this answer as the reason to refuse.
  bool managed = false;
  auto installer = make_executable_installer(program_, {program_.string()}, kKind,
                                             [&managed] { return managed; });
  // Asked at each install: a package installed over the program after its start counts.
  managed = true;
  auto installed = installer->install(package_file_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, InstallError::Kind::kNotReplaceable);
  EXPECT_EQ(testing::read_file(program_), original_);
  EXPECT_EQ(folder(), std::vector<fs::path>{program_});
}

TEST_F(ExecutableUpdate, AMissingProgramFailsWithoutLeavingAnything) {
  // A path that does not exist is an ordinary failure, kFailed, and not kNotReplaceable. The
  // folder must still hold only the fixture's program, without a new "fehlt".
  auto installer = make_executable_installer(dir_ / "fehlt", {}, kKind);
  auto installed = installer->install(package_file_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, InstallError::Kind::kFailed);
  EXPECT_EQ(folder(), std::vector<fs::path>{program_});
}

}  // namespace
}  // namespace wendrova::platform::posix
