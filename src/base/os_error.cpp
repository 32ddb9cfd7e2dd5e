#include "base/os_error.h"

#include <cerrno>
#include <cstring>

namespace wendrova::base {
namespace {

// strerror_r comes in two shapes: the GNU one returns the message (maybe not in the buffer),
// the POSIX one fills the buffer and returns 0. Overloads pick whichever the C library has.
[[maybe_unused]] std::string message_from(char* result, const char*) { return result; }
[[maybe_unused]] std::string message_from(int result, const char* buffer) {
  if (result != 0) return {};
  return buffer;
}

std::string system_message(int code) {
  char buffer[256] = {};
  std::string message = message_from(strerror_r(code, buffer, sizeof buffer), buffer);
  if (message.empty()) message = "Unknown error " + std::to_string(code);
  return message;
}

}  // namespace

std::string os_error_text(int code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
  // Copy first: building the text may itself touch errno.
  const int code = errno;
  return os_error_text(code);
}

OsError from_errno(int code) { return OsError{code, os_error_text(code)}; }

}  // namespace wendrova::base
