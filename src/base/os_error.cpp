#include "base/os_error.h"

#include <cerrno>
#include <system_error>

namespace wendrova::base {
namespace {

// The C library's message for the code, as the C++ library hands it out on every system.
std::string system_message(int code) {
  std::string message = std::generic_category().message(code);
  if (message.empty()) message = "Unknown error " + std::to_string(code);
  return message;
}

// The errors users meet, in German; the system's own text (English) for the rest.
const char* german_message(int code) {
  switch (code) {
    case ENOENT:
      return "Datei oder Ordner nicht gefunden";
    case EACCES:
    case EPERM:
      return "Keine Berechtigung";
    case EISDIR:
      return "Das ist ein Ordner";
    case ENOTDIR:
      return "Ein Teil des Pfads ist kein Ordner";
    case ENOSPC:
#ifdef EDQUOT  // not every system has a code of its own for a full quota
    case EDQUOT:
#endif
      return "Kein Platz mehr auf dem Datenträger";
    case EROFS:
      return "Der Datenträger ist schreibgeschützt";
    case EFBIG:
      return "Die Datei ist zu groß";
    case EINVAL:
      return "Ungültiges Argument";
    case EEXIST:
      return "Die Datei gibt es schon";
    case EIO:
      return "Lese- oder Schreibfehler des Datenträgers";
    case ECONNREFUSED:
      return "Die Verbindung wurde abgelehnt";
    case ECONNRESET:
      return "Die Verbindung wurde von der Gegenseite getrennt";
    case ETIMEDOUT:
      return "Zeitüberschreitung";
    default:
      return nullptr;
  }
}

}  // namespace

std::string os_error_text(int code) {
  const char* german = german_message(code);
  return (german != nullptr ? std::string(german) : system_message(code)) + " (os error " +
         std::to_string(code) + ")";
}

std::string last_os_error_text() {
  // Copy first: building the text may itself touch errno.
  const int code = errno;
  return os_error_text(code);
}

OsError from_errno(int code) { return OsError{code, os_error_text(code)}; }

}  // namespace wendrova::base
