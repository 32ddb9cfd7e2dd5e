// POST /v1/crash: takes one crash or hang report of an installation. What came in is read back
// from the request log; the program does not look at the answer.
#include <httplib.h>

#include "standin/server.h"

namespace wendrova::standin {
namespace {

void crash(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  if (!call.authenticate()) return;
  for (const char* key :
       {"platform", "process", "appVersion", "osVersion", "device", "type", "time", "frames"}) {
    if (!body->contains(key)) {
      return reply_error(call.response, 400, "Der Bericht ist unvollständig.", "invalid_report");
    }
  }
  reply_json(call.response, 200, base::Json::object());
}

}  // namespace

void register_crash_routes(Routes& routes) { routes.add("POST", "/v1/crash", crash); }

}  // namespace wendrova::standin
