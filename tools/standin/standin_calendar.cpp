// Google's calendar as the program meets it, through the maker's server and directly: the
// consent flow (start, the browser's redirect, finish), access tokens for a refresh token,
// the events list of the primary calendar and the token revocation.
#include <httplib.h>

#include "standin/server.h"

namespace wendrova::standin {
namespace {

// In characters, as random_token counts them.
constexpr std::size_t kCalendarGrantLength = 40;
// Only reported as expiresIn. No time is kept with a token, so it is accepted until
// withdraw_access clears the list.
constexpr std::uint64_t kAccessTokenSeconds = 3600;

// A consent started with POST /v1/calendar/google/start.
struct CalendarFlow {
  int port = 0;
  std::string state;
  std::string grant;
  bool finished = false;
};

// One object per State, reached through slot and guarded by State::mutex. It is not split by
// installation: a refresh token given to one can be exchanged by another.
struct CalendarState {
  std::vector<CalendarFlow> flows;
  std::string email = "person@example.org";
  // Refresh tokens the server handed out and still honours; access tokens Google accepts.
  std::vector<std::string> refresh_tokens;
  // Grows with every token issued; a new one does not end the earlier ones.
  std::vector<std::string> access_tokens;
  // The reply body of the events list.
  base::Json events = base::Json{{"items", base::Json::array()}};
  // Every token sent to /revoke in the order it came, also repeated or unknown ones, so a test can
  // see that the program made the call.
  std::vector<std::string> revoked;
};

void start_consent(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  if (!call.authenticate()) return;
  auto port = base::json_field<int>(*body, "port");
  auto state = base::json_field<std::string>(*body, "state");
  // Ports 1 to 65535 pass; 0 is refused because the redirect needs a real listener to go to.
  if (!port || *port < 1 || *port > 65535 || !state) {
    return reply_error(call.response, 400, "Die Anfrage ist unvollständig.", "bad_request");
  }
  auto& calendar = call.state.slot<CalendarState>();
  // The grant is made now, before any consent took place, but the reply below leaves it out. It
  // reaches the program through the redirect that last_consent builds.
  CalendarFlow flow{*port, *state, call.state.random_token(kCalendarGrantLength), false};
  calendar.flows.push_back(flow);
  reply_json(call.response, 200,
             {{"url", "https://accounts.google.com/o/oauth2/v2/auth?state=" + flow.state +
                          "&redirect_port=" + std::to_string(flow.port)}});
}

// Call with State::mutex held: both the random generator and the token list are guarded by it.
std::string issue_access_token(Call& call, CalendarState& calendar) {
  std::string token = "ya29." + call.state.random_token(32);
  calendar.access_tokens.push_back(token);
  return token;
}

void finish_consent(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  if (!call.authenticate()) return;
  auto grant = base::json_field<std::string>(*body, "grant");
  auto& calendar = call.state.slot<CalendarState>();
  // Searches all flows, not just the newest, so several consents can be open at once. A missing
  // grant matches none and ends at the same 400 as a wrong or used one.
  for (auto& flow : calendar.flows) {
    if (grant && flow.grant == *grant && !flow.finished) {
      // Makes the grant good for one exchange. The flow stays in the list, so last_consent can
      // report it as finished.
      flow.finished = true;
      std::string refresh = "1//" + call.state.random_token(40);
      calendar.refresh_tokens.push_back(refresh);
      return reply_json(call.response, 200,
                        {{"email", calendar.email},
                         {"refreshToken", refresh},
                         {"accessToken", issue_access_token(call, calendar)},
                         {"expiresIn", kAccessTokenSeconds}});
    }
  }
  reply_error(call.response, 400, "Die Freigabe ist ungültig.", "bad_grant");
}

void exchange_token(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  if (!call.authenticate()) return;
  auto refresh = base::json_field<std::string>(*body, "refreshToken");
  auto& calendar = call.state.slot<CalendarState>();
  // The refresh token is not used up: it stays in the list and can be exchanged again, each time
  // for a further access token. A request without one gets the same 403 as an unknown one.
  if (!refresh || std::find(calendar.refresh_tokens.begin(), calendar.refresh_tokens.end(),
                            *refresh) == calendar.refresh_tokens.end()) {
    return reply_error(call.response, 403, "Der Kalender ist nicht mehr freigegeben.",
                       "calendar_revoked");
  }
  reply_json(
      call.response, 200,
      {{"accessToken", issue_access_token(call, calendar)}, {"expiresIn", kAccessTokenSeconds}});
}

// Plays Google's side, so the access token alone decides and the installation's credential is not
// asked for. Query parameters have no effect on the reply.
void list_events(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto& calendar = call.state.slot<CalendarState>();
  const std::string authorization = call.request.header("Authorization").value_or("");
  // 7 is the length of "Bearer ", so "Bearer abc" is looked up as "abc". The prefix test must come
  // first: a missing header is "" here, and substr(7) on a text that short would throw.
  const bool known = authorization.starts_with("Bearer ") &&
                     std::find(calendar.access_tokens.begin(), calendar.access_tokens.end(),
                               authorization.substr(7)) != calendar.access_tokens.end();
  if (!known) return reply_json(call.response, 401, {{"error", {{"code", 401}}}});
  reply_json(call.response, 200, calendar.events);
}

void revoke_token(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto& calendar = call.state.slot<CalendarState>();
  httplib::Params form;
  // The body is form text, not JSON, and parsing also undoes the percent encoding:
  // token=1%2F%2Fabc is looked up as 1//abc.
  httplib::detail::parse_query_text(call.request.body, form);
  auto it = form.find("token");
  std::optional<std::string> token;
  if (it != form.end()) token = it->second;
  if (!token) return reply_json(call.response, 400, {{"error", "invalid_request"}});
  calendar.revoked.push_back(*token);
  // Erases nothing when the token is unknown, and the answer is 200 all the same. After this,
  // exchange_token refuses the token with calendar_revoked.
  std::erase(calendar.refresh_tokens, *token);
  reply_json(call.response, 200, base::Json::object());
}

// --- control paths ------------------------------------------------------------------------

// What Google would do after the consent: the redirect back to the program's listener.
void last_consent(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto& calendar = call.state.slot<CalendarState>();
  // back() on an empty list is undefined, so this check has to come first. Otherwise the newest
  // flow is shown, even when it is already finished.
  if (calendar.flows.empty()) {
    return reply_error(call.response, 404, "Es läuft keine Kalender-Freigabe.", "no_consent");
  }
  const CalendarFlow& flow = calendar.flows.back();
  reply_json(call.response, 200,
             {{"port", flow.port},
              {"state", flow.state},
              {"grant", flow.grant},
              {"finished", flow.finished},
              {"redirect", "http://127.0.0.1:" + std::to_string(flow.port) +
                               "/parlendo-google?state=" + flow.state + "&grant=" + flow.grant}});
}

// {"items": [...]}: the reply of the events list from now on.
void set_events(Call& call) {
  // Takes any JSON value, not just an object, so a test can also try replies the program does not
  // expect.
  auto body = call.request.json();
  if (!body) return reply_error(call.response, 400, "Der Inhalt ist kein JSON.", "bad_request");
  std::lock_guard<std::mutex> guard(call.state.mutex);
  call.state.slot<CalendarState>().events = std::move(*body);
  reply_json(call.response, 200, base::Json::object());
}

// Shows the lists as they stand, so a test can compare the tokens the program keeps with those
// still honoured here.
void calendar_status(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto& calendar = call.state.slot<CalendarState>();
  reply_json(call.response, 200,
             {{"refreshTokens", calendar.refresh_tokens},
              {"accessTokens", calendar.access_tokens},
              {"revoked", calendar.revoked}});
}

// Forgets every token, as when the user withdrew the calendar access at Google.
void withdraw_access(Call& call) {
  // From then on exchange_token answers 403 and list_events 401 for the old tokens. Flows and the
  // revoked list stay, and a new consent hands out working tokens again.
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto& calendar = call.state.slot<CalendarState>();
  calendar.refresh_tokens.clear();
  calendar.access_tokens.clear();
  reply_json(call.response, 200, base::Json::object());
}

}  // namespace

void register_calendar_routes(Routes& routes) {
  routes.add("POST", "/v1/calendar/google/start", start_consent);
  routes.add("POST", "/v1/calendar/google/finish", finish_consent);
  routes.add("POST", "/v1/calendar/google/token", exchange_token);
  routes.add("GET", "/calendar/v3/calendars/primary/events", list_events);
  routes.add("POST", "/revoke", revoke_token);
  routes.add("GET", "/_standin/calendar", last_consent);
  routes.add("POST", "/_standin/calendar/events", set_events);
  routes.add("GET", "/_standin/calendar/status", calendar_status);
  routes.add("POST", "/_standin/calendar/withdraw", withdraw_access);
}

}  // namespace wendrova::standin
