/*
 * Checks installed_by_package against a dpkg folder built in a temporary root. Each case writes
 * one list file under info, then asks whether that package owns the program's path.
 */
#include "platform/linux/package_owner.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace wendrova::platform::linuxdesk::package_owner_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(PackageOwner, AFileIsThePackagesOnlyWhenItsOwnListNamesIt) {
  TempDir root;
  const fs::path admin = root / std::string("dpkg");
  fs::create_directories(root / "usr/bin");
  fs::create_symlink("usr/bin", root / "bin");
  const fs::path program = root / "usr/bin/wendrova";
  write_file(program, "");
  // Names the folder that holds the program but not the program itself, so a match on a parent
  // folder alone must not count.
  const std::string listed = "/.\n/usr\n" + (root / "usr/bin").string() + "\n";

  struct Case {
    const char* what;
    const char* list_name;
    std::string list;
    bool owned;
  } cases[] = {
      {"its list names it", "parlendo-desktop.list", listed + program.string() + "\n", true},
      {"the multi-arch list names it", "parlendo-desktop:amd64.list", program.string() + "\n",
       true},
      {"named through a linked folder", "parlendo-desktop.list", (root / "bin/wendrova").string(),
       true},
      {"its list names other files", "parlendo-desktop.list", listed, false},
      {"another package's list names it", "other.list", program.string() + "\n", false},
      {"a package whose name only starts alike", "parlendo-desktop-extra.list",
       program.string() + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's list, which could otherwise answer for this one.
    fs::remove_all(admin);
    write_file(admin / "info" / c.list_name, c.list);
    EXPECT_EQ(installed_by_package(admin, kPackageName, program), c.owned);
  }

  // No dpkg on the system, or no name to look for.
  EXPECT_FALSE(installed_by_package(root / "nowhere", kPackageName, program));
  // This list does name the program, so the empty package name alone has to give false.
  write_file(admin / "info/parlendo-desktop.list", program.string() + "\n");
  EXPECT_FALSE(installed_by_package(admin, "", program));
}

}  // namespace
}  // namespace wendrova::platform::linuxdesk::package_owner_test
