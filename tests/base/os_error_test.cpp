#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace wendrova::base {
namespace {

TEST(OsErrorText, SystemMessageThenCodeInParentheses) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(OsErrorText, UnknownCodeStillHasTheFixedForm) {
  const std::string text = os_error_text(98765);
  EXPECT_TRUE(text.ends_with(" (os error 98765)")) << text;
  EXPECT_GT(text.size(), std::string(" (os error 98765)").size()) << text;
}

TEST(OsErrorText, LastOsErrorReadsErrnoOfTheFailedCall) {
  std::FILE* f = std::fopen("/nonexistent-folder-for-this-test/file", "rb");
  ASSERT_EQ(f, nullptr);
  EXPECT_EQ(last_os_error_text(), "No such file or directory (os error 2)");
}

TEST(OsErrorText, FromErrnoKeepsCodeAndText) {
  const OsError e = from_errno(ENOSPC);
  EXPECT_EQ(e.code, ENOSPC);
  EXPECT_EQ(e.text, os_error_text(ENOSPC));
}

}  // namespace
}  // namespace wendrova::base
