// The groups of paths the stand-in serves. A new group: declare its registration function and
// call it below, one line each.
#include "standin/server.h"

namespace wendrova::standin {

void register_install_me_routes(Routes& routes);
void register_archive_routes(Routes& routes);
void register_account_routes(Routes& routes);
void register_dictate_routes(Routes& routes);
void register_calendar_routes(Routes& routes);
void register_crash_routes(Routes& routes);
void register_meeting_routes(Routes& routes);
void register_update_routes(Routes& routes);
void register_protocol_routes(Routes& routes);

void register_all_routes(Routes& routes) {
  register_install_me_routes(routes);
  register_archive_routes(routes);
  register_account_routes(routes);
  register_dictate_routes(routes);
  register_calendar_routes(routes);
  register_crash_routes(routes);
  register_meeting_routes(routes);
  register_update_routes(routes);
  register_protocol_routes(routes);
}

}  // namespace wendrova::standin
