/*
 * Links a Google calendar to the program and unlinks it. Connecting binds a loopback port, has the
 * server start the consent, opens the browser, waits for the redirect and trades the grant it
 * brings for tokens. The link is then stored, and the shared calendar cache gets the access token
 * and a first fetch. Disconnecting undoes this: revoke, remove the link, empty the cache. The
 * answers on success are the view of what is stored at that moment.
 */
#include "meetings/calendar_connection.h"

#include "account/browser_signin.h"
#include "api/client.h"
#include "core/core.h"
#include "meetings/calendar_events.h"
#include "meetings/calendar_link.h"
#include "shell/app.h"
#include "shell/openers.h"
#include "shell/runtime.h"

namespace wendrova::meetings {
namespace {

constexpr std::string_view kStartPath = "/v1/calendar/google/start";
constexpr std::string_view kFinishPath = "/v1/calendar/google/finish";

constexpr std::string_view kNotSetUpText = "Kalender verbinden ist noch nicht eingerichtet.";
constexpr std::string_view kGoogleDownText = "Google ist gerade nicht erreichbar.";
constexpr std::string_view kNotFinishedText =
    "Verbinden ließ sich nicht abschließen. Bitte nochmal.";
constexpr std::string_view kFailedText = "Verbinden hat nicht geklappt. Bitte nochmal.";
constexpr std::string_view kNotSavedText = "Konnte die Verbindung nicht speichern.";

base::Json view_json(core::Core& core) {
  return base::Json::parse(write_calendar_view(calendar_view(core)));
}

std::string start_error_text(const api::ApiError& error) {
  if (error.kind == api::ApiErrorClass::NotSupported) return std::string(kNotSetUpText);
  return api::api_error_text(error);
}

// A reply that is no object, a missing key and a value of another type all give nothing, so
// callers test only the result. An empty string does pass.
std::optional<std::string> string_member(const base::Json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The reply must be an object, which the caller has proved by finding its string members. The
// expiry counts from the start of connecting, so it lies early rather than late: start 1,000,000
// and 3600 s give 4,600,000. Clearing the events and both stamps keeps nothing of an earlier link.
void seed_cache(const base::Json& reply, const std::string& access_token, std::uint64_t start) {
  const base::Json* expires_in = nullptr;
  if (auto it = reply.find("expiresIn"); it != reply.end()) expires_in = &*it;
  const std::uint64_t lifetime = token_lifetime_seconds(expires_in);
  auto& slot = calendar_cache();
  std::lock_guard<std::mutex> guard(slot.mutex);
  slot.cache.access_token = access_token;
  slot.cache.token_expires_at = start + lifetime * 1000;
  slot.cache.events.clear();
  slot.cache.fetched_at = 0;
  slot.cache.attempted_at = 0;
}

}  // namespace

std::expected<base::Json, std::string> calendar_connect(shell::AppHandle& app) {
  auto& core = app.state<core::Core>();
  const std::uint64_t start = api::now_millis();

  // Bound first because the start request has to name the port.
  auto loopback = account::bind_loopback();
  if (!loopback) return std::unexpected(loopback.error());
  const std::string state = account::random_state();

  auto consent =
      api::api_request(core.api, core.install,
                       api::ApiRequest{api::HttpMethod::Post, std::string(kStartPath),
                                       base::Json{{"port", loopback->port}, {"state", state}}});
  if (!consent) return std::unexpected(start_error_text(consent.error()));
  auto url = string_member(*consent, "url");
  // The address comes out of a reply, so the browser gets it only if it begins like Google's
  // sign-in page.
  if (!url || !url->starts_with(account::sign_in_page_prefix(account::SignInProvider::Google))) {
    return std::unexpected(std::string(kGoogleDownText));
  }
  if (!shell::open_in_browser(*url))
    return std::unexpected(std::string(account::kBrowserFailedText));

  // The lambda is mutable because it moves its captured loopback on. The plain pointer to the
  // clock holds since this function blocks on the result.
  auto waiting = app.runtime().spawn_blocking([loopback = std::move(*loopback), state,
                                               stop = app.runtime().stop_token(),
                                               clock = &app.runtime().clock()]() mutable {
    return account::await_sign_in_redirect(std::move(loopback), state,
                                           account::SignInProvider::Google, stop, *clock);
  });
  auto outcome = waiting.get();
  if (!outcome) return std::unexpected(std::string(kNotFinishedText));
  using Kind = account::RedirectOutcome::Kind;
  // The text means something different for each kind: an error code here, a finished message for
  // Failed, and otherwise the grant to send on.
  if (outcome->kind == Kind::Code) {
    return std::unexpected(
        account::sign_in_error_text(account::SignInProvider::Google, outcome->text));
  }
  if (outcome->kind == Kind::Failed) return std::unexpected(outcome->text);

  auto finish = api::api_request(core.api, core.install,
                                 api::ApiRequest{api::HttpMethod::Post, std::string(kFinishPath),
                                                 base::Json{{"grant", outcome->text}}});
  if (!finish) return std::unexpected(api::api_error_text(finish.error()));
  auto email = string_member(*finish, "email");
  auto refresh_token = string_member(*finish, "refreshToken");
  auto access_token = string_member(*finish, "accessToken");
  if (!email || !refresh_token || !access_token) return std::unexpected(std::string(kFailedText));
  // Stored before the sync below, which reads the link from the records; without one it would
  // empty the cache again, the seeded token included.
  if (!save_calendar_link(
          core, CalendarLink{std::string(kGoogleProvider), *email, *refresh_token, false})) {
    return std::unexpected(std::string(kNotSavedText));
  }
  seed_cache(*finish, *access_token, start);
  // Runs on this thread. Its failure is not reported: the link is stored by now, and the events
  // can come with a later fetch.
  sync_calendar_events(core, start);
  return view_json(core);
}

base::Json calendar_disconnect(shell::AppHandle& app) {
  auto& core = app.state<core::Core>();
  // Revoking needs the stored refresh token, so it comes before the removal. Without a link or a
  // client it is skipped, and the local data goes all the same.
  if (auto link = load_calendar_link(core); link && calendar_client()) {
    api::HttpRequest request;
    request.method = api::HttpMethod::Post;
    request.url = google_revoke_url();
    request.content_type = "application/x-www-form-urlencoded";
    request.body = "token=" + form_encode(link->refresh_token);
    request.timeout_ms = kCalendarRequestTimeoutMs;
    request.own_user_agent = false;
    (void)calendar_client()->send(request);
  }
  remove_calendar_link(core);
  {
    auto& slot = calendar_cache();
    std::lock_guard<std::mutex> guard(slot.mutex);
    // The token's expiry may stay, as it is read only when a token is there.
    slot.cache.access_token.reset();
    slot.cache.events.clear();
    slot.cache.fetched_at = 0;
    slot.cache.attempted_at = 0;
  }
  return view_json(core);
}

base::Json calendar_state(shell::AppHandle& app) { return view_json(app.state<core::Core>()); }

}  // namespace wendrova::meetings
