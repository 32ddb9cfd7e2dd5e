// Registration, the account summary and the account paths of the maker's API.
#include <httplib.h>

#include "standin/server.h"

namespace wendrova::standin {
namespace {

// Installations are stored by id and accounts by email address; an installation is signed in while
// its email is set. Two routes lead there: login and verify with a mailed code, or start_sign_in
// and finish_sign_in with a grant. Both end in account_for, which creates the account on first
// use. Handlers hold the state mutex from before authenticate until the reply is written, because
// the installation and account they work on live in the shared state.
constexpr std::size_t kIdLength = 24;
constexpr std::size_t kTokenLength = 40;
constexpr std::size_t kGrantLength = 40;

// The providers' sign-in origins: the program checks that a start reply leads there.
std::string sign_in_page(const std::string& provider) {
  // Each provider other than "google" gets the Microsoft page; the route pattern lets only these
  // two names through.
  return provider == "google" ? "https://accounts.google.com/o/oauth2/v2/auth"
                              : "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
}

// An existing account is returned unchanged. The reference points into the state, so it may be
// used only while the caller holds the mutex.
Account& account_for(State& state, const std::string& email) {
  auto [it, added] = state.accounts.try_emplace(email);
  if (added) it->second.email = email;
  return it->second;
}

// The only handler here without authenticate, since the caller gets its token from this very
// reply.
void install(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  Installation inst;
  inst.id = call.state.random_token(kIdLength);
  inst.token = call.state.random_token(kTokenLength);
  call.state.installations[inst.id] = inst;
  reply_json(call.response, 200, {{"installId", inst.id}, {"token", inst.token}});
}

void me(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  if (!call.authenticate()) return;
  reply_json(call.response, 200, call.state.me);
}

void get_account(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  Installation* inst = call.authenticate();
  if (!inst) return;
  // These values are the answer for an installation that is not signed in; the account's own
  // values replace them below.
  base::Json reply = {{"email", nullptr}, {"google", true}, {"microsoft", true}, {"team", nullptr}};
  if (inst->email) {
    const Account& account = account_for(call.state, *inst->email);
    reply["email"] = account.email;
    reply["google"] = account.google;
    reply["microsoft"] = account.microsoft;
    reply["team"] = account.team;
  }
  reply_json(call.response, 200, reply);
}

void login(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  if (!call.authenticate()) return;
  auto email = base::json_field<std::string>(*body, "email");
  if (!email || email->find('@') == std::string::npos) {
    return reply_error(call.response, 400, "Bitte gib eine gültige E-Mail-Adresse ein.",
                       "invalid_email");
  }
  const std::string request_id = call.state.random_hex(16);
  std::string code;
  // Six digits, as the mail the server sends.
  for (char c : call.state.random_hex(3)) code += static_cast<char>('0' + (c % 10));
  call.state.login_requests[request_id] = LoginRequest{*email, code};
  // The code goes out only through this list; the reply carries just the request id.
  call.state.mails.push_back(Mail{*email, code});
  reply_json(call.response, 200, {{"requestId", request_id}});
}

void verify(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  Installation* inst = call.authenticate();
  if (!inst) return;
  auto code = base::json_field<std::string>(*body, "code");
  auto request_id = base::json_field<std::string>(*body, "requestId");
  if (!code || !request_id) {
    return reply_error(call.response, 400, "Die Anfrage ist unvollständig.", "bad_request");
  }
  auto it = call.state.login_requests.find(*request_id);
  if (it == call.state.login_requests.end()) {
    return reply_error(call.response, 400, "Der Code ist abgelaufen. Bitte fordere einen neuen an.",
                       "expired");
  }
  // A wrong code leaves the request stored, so another try with the same id can still succeed.
  if (it->second.code != *code) {
    return reply_error(call.response, 400, "Der Code stimmt nicht.", "wrong_code");
  }
  // The address comes from the stored request, not from the body, and must be read before erase
  // makes the iterator invalid. After that, the same request id is answered as expired.
  inst->email = account_for(call.state, it->second.email).email;
  call.state.login_requests.erase(it);
  reply_json(call.response, 200, base::Json::object());
}

void logout(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  Installation* inst = call.authenticate();
  if (!inst) return;
  inst->email.reset();
  reply_json(call.response, 200, base::Json::object());
}

void delete_account(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  Installation* inst = call.authenticate();
  if (!inst) return;
  if (inst->email) {
    // This has to be a copy: the loop also reaches the calling installation and resets the email
    // it was taken from. With two installations on one address, both end up signed out.
    const std::string email = *inst->email;
    call.state.accounts.erase(email);
    for (auto& [id, other] : call.state.installations) {
      if (other.email == email) other.email.reset();
    }
  }
  reply_json(call.response, 200, base::Json::object());
}

void start_sign_in(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  Installation* inst = call.authenticate();
  if (!inst) return;
  auto port = base::json_field<int>(*body, "port");
  auto state = base::json_field<std::string>(*body, "state");
  if (!port || *port < 1 || *port > 65535 || !state) {
    return reply_error(call.response, 400, "Die Anfrage ist unvollständig.", "bad_request");
  }
  SignInFlow flow;
  flow.provider = call.captures.at(0);
  flow.port = *port;
  flow.state = *state;
  flow.grant = call.state.random_token(kGrantLength);
  // The address is fixed at the start, so a later change of provider_email does not affect this
  // flow.
  flow.email = call.state.provider_email;
  flow.install_id = inst->id;
  call.state.sign_in_flows.push_back(flow);
  reply_json(call.response, 200,
             {{"url", sign_in_page(flow.provider) + "?state=" + flow.state +
                          "&redirect_port=" + std::to_string(flow.port)}});
}

// The grant must belong to an unfinished flow of the same provider and the same installation. A
// missing grant matches no flow and gets the same answer as an unknown one.
void finish_sign_in(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  Installation* inst = call.authenticate();
  if (!inst) return;
  auto grant = base::json_field<std::string>(*body, "grant");
  for (auto& flow : call.state.sign_in_flows) {
    if (grant && flow.grant == *grant && flow.provider == call.captures.at(0) &&
        flow.install_id == inst->id && !flow.finished) {
      // The flow stays in the list; this flag is what makes its grant good for one use only.
      flow.finished = true;
      inst->email = account_for(call.state, flow.email).email;
      return reply_json(call.response, 200, base::Json::object());
    }
  }
  reply_error(call.response, 400, "Die Anmeldung ist abgelaufen. Bitte nochmal.", "invalid_grant");
}

}  // namespace

void register_install_me_routes(Routes& routes) {
  routes.add("POST", "/v1/install", install);
  routes.add("GET", "/v1/me", me);
  routes.add("GET", "/v1/account", get_account);
  routes.add("DELETE", "/v1/account", delete_account);
  routes.add("POST", "/v1/account/login", login);
  routes.add("POST", "/v1/account/verify", verify);
  routes.add("POST", "/v1/account/logout", logout);
  // The group in the pattern is the provider name that both handlers read as captures.at(0).
  routes.add("POST", "/v1/account/(google|microsoft)/start", start_sign_in);
  routes.add("POST", "/v1/account/(google|microsoft)/finish", finish_sign_in);
}

}  // namespace wendrova::standin
