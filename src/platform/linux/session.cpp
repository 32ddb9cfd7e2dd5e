/*
 * Calls the four session factories and hands their results back together in one SessionServices
 * value.
 */
#include "platform/linux/session.h"

#include "platform/linux/linux.h"

namespace wendrova::platform::linuxdesk {

SessionServices open_session() {
  return SessionServices{make_session_system(), make_secret_protector(), make_xdg_autostart(),
                         make_xdg_url_opener()};
}

}  // namespace wendrova::platform::linuxdesk
