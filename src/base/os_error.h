// The text of a failed operating-system call, in the one form every module passes up.
#pragma once

#include <string>

namespace wendrova::base {

// An errno code together with its text, for callers that need to branch on the code.
struct OsError {
  int code = 0;
  std::string text;
};

// The system's message for the code, then " (os error <code>)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// os_error_text of the current errno; read it right after the failing call.
std::string last_os_error_text();

OsError from_errno(int code);

}  // namespace wendrova::base
