/*
 * Tests the text made from an errno value: a message, then the code as " (os error N)". Common
 * codes have fixed German messages, others take the system's own text, and the suffix stays the
 * same for all the codes tried here. last_os_error_text and from_errno must agree with that form.
 */
#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace wendrova::base {
namespace {

TEST(OsErrorText, GermanMessageThenCodeInParentheses) {
  // EACCES and EPERM share one message, so only the number tells them apart. The numbers written
  // out are those of Linux.
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "Datei oder Ordner nicht gefunden (os error 2)"},
      {EACCES, "Keine Berechtigung (os error 13)"},
      {EPERM, "Keine Berechtigung (os error 1)"},
      {EISDIR, "Das ist ein Ordner (os error 21)"},
      {EINVAL, "Ungültiges Argument (os error 22)"},
      {ENOSPC, "Kein Platz mehr auf dem Datenträger (os error 28)"},
      {EROFS, "Der Datenträger ist schreibgeschützt (os error 30)"},
      {EFBIG, "Die Datei ist zu groß (os error 27)"},
      {ECONNREFUSED, "Die Verbindung wurde abgelehnt (os error 111)"},
      {ECONNRESET, "Die Verbindung wurde von der Gegenseite getrennt (os error 104)"},
      {ETIMEDOUT, "Zeitüberschreitung (os error 110)"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(os_error_text(code), text) << code;
  // A rare code keeps the system's text.
  EXPECT_EQ(os_error_text(EXDEV), std::string(std::strerror(EXDEV)) + " (os error 18)");
}

TEST(OsErrorText, UnknownCodeStillHasTheFixedForm) {
  const std::string text = os_error_text(98765);
  EXPECT_TRUE(text.ends_with(" (os error 98765)")) << text;
  // The text must be longer than the suffix alone, so even an unknown code has some message before
  // it.
  EXPECT_GT(text.size(), std::string(" (os error 98765)").size()) << text;
}

TEST(OsErrorText, LastOsErrorReadsErrnoOfTheFailedCall) {
  // The parent folder is absent, so fopen fails with ENOENT. A call placed between this and
  // last_os_error_text could overwrite errno.
  std::FILE* f = std::fopen("/nonexistent-folder-for-this-test/file", "rb");
  ASSERT_EQ(f, nullptr);
  EXPECT_EQ(last_os_error_text(), "Datei oder Ordner nicht gefunden (os error 2)");
}

TEST(OsErrorText, FromErrnoKeepsCodeAndText) {
  const OsError e = from_errno(ENOSPC);
  EXPECT_EQ(e.code, ENOSPC);
  EXPECT_EQ(e.text, os_error_text(ENOSPC));
}

}  // namespace
}  // namespace wendrova::base
