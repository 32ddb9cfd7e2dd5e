// Control paths of the account stand-in: the last login code it "mailed", the reply of
// GET /v1/me, and the redirect a provider would send the browser to after a sign-in.
#include <httplib.h>

#include "standin/server.h"

namespace wendrova::standin {
namespace {

void last_mail(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  if (call.state.mails.empty()) {
    return reply_error(call.response, 404, "Es wurde noch kein Code verschickt.", "no_mail");
  }
  const Mail& mail = call.state.mails.back();
  // The code's request is gone once it was used; then the mail has no open request.
  base::Json request_id = nullptr;
  for (const auto& [id, login] : call.state.login_requests) {
    if (login.email == mail.to && login.code == mail.code) request_id = id;
  }
  reply_json(call.response, 200,
             {{"email", mail.to}, {"code", mail.code}, {"requestId", request_id}});
}

// Any JSON value: a test may make /v1/me answer with a text or an array, too.
void set_me(Call& call) {
  auto body = call.request.json();
  if (!body) return reply_error(call.response, 400, "Der Inhalt ist kein JSON.", "bad_request");
  {
    std::lock_guard<std::mutex> guard(call.state.mutex);
    call.state.me = std::move(*body);
  }
  reply_json(call.response, 200, base::Json::object());
}

std::string redirect_path(const std::string& provider) {
  return provider == "google" ? "/parlendo-google" : "/parlendo-microsoft";
}

// What the provider would do: send the browser back to the program's listener.
void last_sign_in(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  if (call.state.sign_in_flows.empty()) {
    return reply_error(call.response, 404, "Es läuft keine Anmeldung.", "no_sign_in");
  }
  const SignInFlow& flow = call.state.sign_in_flows.back();
  const std::string redirect = "http://127.0.0.1:" + std::to_string(flow.port) +
                               redirect_path(flow.provider) + "?state=" + flow.state +
                               "&grant=" + flow.grant;
  reply_json(call.response, 200,
             {{"provider", flow.provider},
              {"port", flow.port},
              {"state", flow.state},
              {"grant", flow.grant},
              {"finished", flow.finished},
              {"redirect", redirect}});
}

}  // namespace

void register_account_routes(Routes& routes) {
  routes.add("GET", "/_standin/mail", last_mail);
  routes.add("POST", "/_standin/me", set_me);
  routes.add("GET", "/_standin/sign-in", last_sign_in);
}

}  // namespace wendrova::standin
