// The maker's update hosts (GET /download/<target>.json, GET /packages/<name>), the news feed
// of the website (GET /neuigkeiten.json) and the ticket desk (POST /v1/support). One stand-in
// plays one update host; a test that needs two starts two.
//
// Control paths: POST /_standin/update {"manifest"} (null: no update), PUT
// /_standin/packages/<name> with the package bytes as the body, POST /_standin/news with the
// feed text as the body.
#include "standin/standin_updates.h"

#include <httplib.h>

#include <string>

#include "standin/server.h"

namespace wendrova::standin {
namespace {

constexpr const char* kTicketProblem = "Bitte Thema und Text angeben.";

void register_update_host(Routes& routes) {
  routes.add("GET", "/download/[^/]+\\.json", [](Call& call) {
    std::lock_guard<std::mutex> guard(call.state.mutex);
    const auto& manifest = call.state.slot<UpdateHostState>().manifest;
    if (!manifest) {
      call.response.status = 204;
      return;
    }
    reply_json(call.response, 200, *manifest);
  });
  routes.add("GET", "/packages/(.+)", [](Call& call) {
    std::lock_guard<std::mutex> guard(call.state.mutex);
    const auto& packages = call.state.slot<UpdateHostState>().packages;
    auto found = packages.find(call.captures.at(0));
    if (found == packages.end()) return reply_error(call.response, 404, "Gibt es nicht.", "gone");
    call.response.status = 200;
    call.response.set_content(found->second, "application/octet-stream");
  });
  routes.add("POST", "/_standin/update", [](Call& call) {
    auto body = call.json_object();
    if (!body) return;
    auto manifest = body->find("manifest");
    std::lock_guard<std::mutex> guard(call.state.mutex);
    auto& host = call.state.slot<UpdateHostState>();
    if (manifest == body->end() || manifest->is_null()) {
      host.manifest.reset();
    } else {
      host.manifest = *manifest;
    }
    reply_json(call.response, 200, base::Json::object());
  });
  routes.add("PUT", "/_standin/packages/(.+)", [](Call& call) {
    std::lock_guard<std::mutex> guard(call.state.mutex);
    call.state.slot<UpdateHostState>().packages[call.captures.at(0)] = call.request.body;
    reply_json(call.response, 200, base::Json::object());
  });
}

void register_news(Routes& routes) {
  routes.add("GET", "/neuigkeiten\\.json", [](Call& call) {
    std::lock_guard<std::mutex> guard(call.state.mutex);
    call.response.status = 200;
    call.response.set_content(call.state.slot<NewsState>().feed, "application/json");
  });
  routes.add("POST", "/_standin/news", [](Call& call) {
    std::lock_guard<std::mutex> guard(call.state.mutex);
    call.state.slot<NewsState>().feed = call.request.body;
    reply_json(call.response, 200, base::Json::object());
  });
}

// Tickets need no installation: the desk takes them from anyone.
void register_support(Routes& routes) {
  routes.add("POST", "/v1/support", [](Call& call) {
    auto body = call.request.json();
    if (!body || !body->is_object() || !body->contains("category") ||
        !(*body)["category"].is_string() || !body->contains("text") ||
        !(*body)["text"].is_string()) {
      return reply_error(call.response, 400, kTicketProblem, "bad_request");
    }
    std::lock_guard<std::mutex> guard(call.state.mutex);
    reply_json(call.response, 200, {{"ticket", "WT-" + call.state.random_token(8)}});
  });
}

}  // namespace

void register_update_routes(Routes& routes) {
  register_update_host(routes);
  register_news(routes);
  register_support(routes);
}

}  // namespace wendrova::standin
