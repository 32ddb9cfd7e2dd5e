// The file layer under planted FIFOs, devices, folders and oversized files: every open takes
// regular files only, refuses the rest at once, and reads stop at the caller's cap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An ordinary blocking open of a FIFO waits for its other end, and a read of /dev/zero never
// reaches an end. The device is planted behind a symlink, so the type of the link's target has to
// count, not that of the path.
TEST(Files, EveryOpenRefusesWhatIsNotARegularFileWithoutWaiting) {
  headless::install();
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");

  using Open = std::function<bool(const Path&)>;
  // The calls give different result types; each is reduced to whether it succeeded, so that one
  // loop can try all five on all three names.
  const std::pair<const char*, Open> opens[] = {
      {"read", [](const Path& p) { return files().open_read(p).has_value(); }},
      {"read-write", [](const Path& p) { return files().open_read_write(p).has_value(); }},
      {"append", [](const Path& p) { return files().open_append(p).has_value(); }},
      {"truncate", [](const Path& p) { return files().create_truncate(p).has_value(); }},
      {"whole file", [](const Path& p) { return files().read_file(p, 1 << 20).has_value(); }},
  };
  for (const auto& [what, open] : opens) {
    for (const char* name : {"fifo", "zero", "folder"}) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(open(dir / name)) << what << " " << name;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << what << " " << name;
    }
  }
  auto refused = files().open_read(dir / "fifo");
  ASSERT_FALSE(refused.has_value());
  // The refusal has a code of its own, so a caller can tell it from an ordinary failure to open.
  EXPECT_EQ(refused.error().code, kNotRegularFile);
}

TEST(Files, AWholeFileReadStopsAtItsCap) {
  headless::install();
  testing::TempDir dir;
  testing::write_file(dir / "ten", "0123456789");
  EXPECT_EQ(files().read_file(dir / "ten", 10).value_or(""), "0123456789");
  // The cap is inclusive: ten bytes fit a cap of 10, while a cap of 9 gives an error and not the
  // first nine bytes.
  auto over = files().read_file(dir / "ten", 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, EFBIG);
}

TEST(Files, ACopyIsPrivateAndComplete) {
  headless::install();
  testing::TempDir dir;
  const std::string bytes(300'000, 'a');
  testing::write_file(dir / "from", bytes);
  // The result is the number of bytes copied. A failure becomes 0, which cannot equal 300,000.
  EXPECT_EQ(files().copy_file(dir / "from", dir / "to").value_or(0), bytes.size());
  EXPECT_EQ(testing::read_file(dir / "to"), bytes);
  // Private means mode 0600, read and write for the owner alone, compared over all permission
  // bits.
  EXPECT_EQ(fs::status(dir / "to").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ::mkfifo((dir / "fifo").c_str(), 0600);
  EXPECT_FALSE(files().copy_file(dir / "fifo", dir / "to2").has_value());
}

}  // namespace
}  // namespace wendrova::platform
