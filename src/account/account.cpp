/*
 * Handles sign-in by mailed code, sign-out and deletion against the account server, and holds the
 * team's protocol rule and meeting template for the whole process. fetch_account is the shared
 * step: it stores the team rule, writes the e-mail address into the installation record and builds
 * the view for the page. The process-wide slots have a mutex each, and neither is held during a
 * request. fetch_team_policy answers from the cache while it is fresh and otherwise asks the
 * server itself.
 */
#include "account/account.h"

#include <mutex>
#include <utility>

#include "account/summary.h"
#include "api/install.h"
#include "core/core.h"
#include "core/outbox_wake.h"
#include "core/windows.h"

namespace wendrova::account {
namespace {

constexpr std::string_view kAccountPath = "/v1/account";

// --- the process-wide slots of the team policy and the team's meeting template -----------

struct PolicySlots {
  // Each mutex guards the member below it. No function here holds both at once, so there is no
  // lock order to keep.
  std::mutex cache_mutex;
  // None until the first store. A filled cache may still hold no policy: that is an answer too and
  // is reused while fresh.
  std::optional<TeamPolicyCache> cache;
  std::mutex template_mutex;
  std::optional<std::string> meeting_template;
};

PolicySlots& slots() {
  // Built on first use; the language runs this initialization once even when several threads
  // arrive together.
  static PolicySlots instance;
  return instance;
}

void store_policy(std::uint64_t fetched_at, std::optional<TeamPolicy> policy) {
  // The mutex is not recursive, so a caller must not hold it already.
  std::lock_guard<std::mutex> guard(slots().cache_mutex);
  slots().cache = TeamPolicyCache{fetched_at, std::move(policy)};
}

// --- reading replies ----------------------------------------------------------------------

std::expected<bool, std::string> flag_member(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  // An absent flag reads as false, but a null one is an error, unlike in text_member, where null
  // counts as absent.
  if (it == object.end()) return false;
  if (!it->is_boolean()) return std::unexpected("expected a boolean at `" + std::string(key) + "`");
  return it->get<bool>();
}

std::expected<std::optional<std::string>, std::string> text_member(const base::Json& object,
                                                                   std::string_view key) {
  auto it = object.find(key);
  // An empty optional inside a successful result means absent or null; the error side is kept for
  // values of another type.
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected("expected a string at `" + std::string(key) + "`");
  return std::optional<std::string>{it->get<std::string>()};
}

// The account's `team`: null when the reply is not an object or has none.
base::Json team_member(const base::Json& reply) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find("team");
  return it == reply.end() ? base::Json(nullptr) : *it;
}

// The protocol record {to, domain} (or [to, domain]); none for anything malformed.
std::optional<TeamPolicy> read_protocol(const base::Json& protocol) {
  TeamPolicy policy;
  if (protocol.is_object()) {
    auto to = text_member(protocol, "to");
    auto domain = text_member(protocol, "domain");
    if (!to || !domain) return std::nullopt;
    // A missing `to` becomes an empty string, which parse_team_policy then refuses.
    policy.to = to->value_or("");
    policy.domain = std::move(*domain);
  } else if (protocol.is_array() && protocol.size() <= 2) {
    // The array form may be short: ["all"] gives a rule without a domain, ["company", null]
    // likewise, and [] leaves `to` empty. A third element gives none.
    if (protocol.size() >= 1) {
      if (!protocol[0].is_string()) return std::nullopt;
      policy.to = protocol[0].get<std::string>();
    }
    if (protocol.size() == 2) {
      if (protocol[1].is_string()) {
        policy.domain = protocol[1].get<std::string>();
      } else if (!protocol[1].is_null()) {
        return std::nullopt;
      }
    }
  } else {
    return std::nullopt;
  }
  return policy;
}

std::expected<base::Json, std::string> signed_out_after(
    shell::AppHandle& app, const std::expected<void, api::ApiError>& request) {
  // The request has already been made when this runs; callers pass its result. On failure the
  // record keeps its e-mail address. On success the address is cleared before the refresh is
  // started.
  if (!request) return std::unexpected(api::api_error_text(request.error()));
  auto& core = app.state<core::Core>();
  if (auto record = api::load_install(core.install)) {
    api::set_account_email(core.install, record->install_id, std::nullopt);
  }
  spawn_me_refresh(app);
  return base::Json(nullptr);
}

}  // namespace

// --- the account view ---------------------------------------------------------------------

std::expected<AccountView, std::string> account_from_value(const base::Json& value) {
  // Stops at the first member of a wrong type and returns that error instead of a half-filled
  // view. `available` stays false here; fetch_account sets it.
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  AccountView view;
  auto email = text_member(value, "email");
  if (!email) return std::unexpected(email.error());
  view.email = std::move(*email);
  auto relogin = text_member(value, "relogin");
  if (!relogin) return std::unexpected(relogin.error());
  view.relogin = std::move(*relogin);
  auto google = flag_member(value, "google");
  if (!google) return std::unexpected(google.error());
  view.google = *google;
  auto microsoft = flag_member(value, "microsoft");
  if (!microsoft) return std::unexpected(microsoft.error());
  view.microsoft = *microsoft;
  // Copied whatever its type; parse_team_policy does the checking for the rule.
  if (auto it = value.find("team"); it != value.end() && !it->is_null()) view.team = *it;
  return view;
}

base::Json write_account_view(const AccountView& view) {
  base::Json out = base::Json::object();
  out["available"] = view.available;
  out["email"] = view.email ? base::Json(*view.email) : base::Json(nullptr);
  out["relogin"] = view.relogin ? base::Json(*view.relogin) : base::Json(nullptr);
  out["google"] = view.google;
  out["microsoft"] = view.microsoft;
  out["team"] = view.team ? *view.team : base::Json(nullptr);
  return out;
}

std::expected<AccountView, std::string> fetch_account(shell::AppHandle& app) {
  auto& core = app.state<core::Core>();
  auto reply = api::api_request(
      core.api, core.install,
      api::ApiRequest{api::HttpMethod::Get, std::string(kAccountPath), std::nullopt});
  if (!reply) {
    // A server without accounts: the page offers no sign-in, and nothing stored changes.
    if (reply.error().kind == api::ApiErrorClass::NotSupported) return AccountView{};
    return std::unexpected(api::api_error_text(reply.error()));
  }
  // Runs before the view is read, so the team rule is updated even when another member makes the
  // reply unreadable.
  apply_team_policy(team_member(*reply), api::now_millis());

  // An unreadable reply counts as an account with nothing in it: the error is dropped and email is
  // none from here on.
  AccountView view = account_from_value(*reply).value_or(AccountView{});
  view.available = true;

  if (auto record = api::load_install(core.install)) {
    api::set_account_email(core.install, record->install_id, view.email);
    // `record` was loaded before the write above, so its relogin is the earlier state. The waits
    // are cleared when a new sign-in was pending and the reply now names an address.
    if (record->relogin && view.email) core::clear_retry_waits(app);
  }
  // Loaded again to see the record after the write. Its relogin replaces the one read from the
  // reply.
  auto after = api::load_install(core.install);
  view.relogin = after ? after->relogin : std::nullopt;
  return view;
}

// --- commands -----------------------------------------------------------------------------

std::expected<base::Json, std::string> account_state(shell::AppHandle& app) {
  auto view = fetch_account(app);
  if (!view) return std::unexpected(view.error());
  return write_account_view(*view);
}

std::expected<base::Json, std::string> account_login(shell::AppHandle& app,
                                                     const std::string& email) {
  auto& core = app.state<core::Core>();
  base::Json body = base::Json::object();
  body["email"] = email;
  auto reply = api::api_request(
      core.api, core.install,
      api::ApiRequest{api::HttpMethod::Post, "/v1/account/login", std::move(body)});
  if (!reply) return std::unexpected(api::api_error_text(reply.error()));
  if (reply->is_object()) {
    // The id goes back as the JSON string it arrived as; a reply without one ends in
    // kTryAgainText.
    if (auto it = reply->find("requestId"); it != reply->end() && it->is_string()) return *it;
  }
  return std::unexpected(std::string(kTryAgainText));
}

std::expected<base::Json, std::string> account_verify(shell::AppHandle& app,
                                                      const std::string& request_id,
                                                      const std::string& code) {
  auto& core = app.state<core::Core>();
  base::Json body = base::Json::object();
  body["code"] = code;
  body["requestId"] = request_id;
  auto verified = api::api_request_without_reply(
      core.api, core.install,
      api::ApiRequest{api::HttpMethod::Post, "/v1/account/verify", std::move(body)});
  if (!verified) return std::unexpected(api::api_error_text(verified.error()));
  // The verify reply is not read, so the account is fetched separately, and the refresh below
  // starts after that.
  auto view = fetch_account(app);
  if (!view) return std::unexpected(view.error());
  spawn_me_refresh(app);
  return write_account_view(*view);
}

std::expected<base::Json, std::string> account_logout(shell::AppHandle& app) {
  auto& core = app.state<core::Core>();
  return signed_out_after(app,
                          api::api_request_without_reply(
                              core.api, core.install,
                              api::ApiRequest{api::HttpMethod::Post, "/v1/account/logout", {}}));
}

std::expected<base::Json, std::string> account_delete(shell::AppHandle& app) {
  auto& core = app.state<core::Core>();
  return signed_out_after(
      app, api::api_request_without_reply(
               core.api, core.install,
               api::ApiRequest{api::HttpMethod::Delete, std::string(kAccountPath), std::nullopt}));
}

base::Json account_skip_relogin(shell::AppHandle& app) {
  (void)api::clear_relogin(app.state<core::Core>().install);
  // Runs even if the record could not be written, since that result is dropped above.
  core::clear_retry_waits(app);
  return nullptr;
}

// --- the team policy ----------------------------------------------------------------------

std::optional<TeamPolicy> parse_team_policy(const base::Json& team) {
  // None stands for no rule as well as for an unreadable one; a caller cannot tell them apart.
  if (!team.is_object()) return std::nullopt;
  // Someone only invited to a team gets no rule of it.
  if (auto it = team.find("invited"); it != team.end() && it->is_boolean() && it->get<bool>()) {
    return std::nullopt;
  }
  auto protocol = team.find("protocol");
  if (protocol == team.end()) return std::nullopt;
  auto policy = read_protocol(*protocol);
  // The match is exact: "All" or an empty string gives no rule.
  if (!policy || (policy->to != "all" && policy->to != "company")) return std::nullopt;
  return policy;
}

void apply_team_policy(const std::optional<base::Json>& team, std::uint64_t now) {
  // A missing or null team empties both slots. They are filled one after the other, so a reader in
  // between can see the new rule with the old template.
  store_policy(now, team ? parse_team_policy(*team) : std::nullopt);
  std::optional<std::string> meeting_template;
  if (team && team->is_object()) {
    if (auto it = team->find("meetingTemplate"); it != team->end() && it->is_string()) {
      meeting_template = it->get<std::string>();
    }
  }
  std::lock_guard<std::mutex> guard(slots().template_mutex);
  slots().meeting_template = std::move(meeting_template);
}

std::optional<TeamPolicyCache> team_policy_cache() {
  std::lock_guard<std::mutex> guard(slots().cache_mutex);
  // The returned copy is made before the guard unlocks.
  return slots().cache;
}

std::optional<std::string> team_meeting_template() {
  std::lock_guard<std::mutex> guard(slots().template_mutex);
  return slots().meeting_template;
}

std::optional<TeamPolicy> fetch_team_policy(shell::AppHandle& app, std::uint64_t now) {
  {
    // The inner block releases the lock before the request and before apply_team_policy, which
    // locks the same mutex and would deadlock.
    std::lock_guard<std::mutex> guard(slots().cache_mutex);
    if (slots().cache) {
      const std::uint64_t fetched_at = slots().cache->fetched_at;
      // A fetched_at later than now, as after the clock was set back, counts as age 0; the bare
      // subtraction would wrap to a huge age.
      const std::uint64_t age = fetched_at > now ? 0 : now - fetched_at;
      if (age < kTeamPolicyFreshMs) return slots().cache->policy;
    }
  }

  auto& core = app.state<core::Core>();
  auto record = api::load_install(core.install);
  // Without a stored address no request is made. The empty answer is cached as well and counts as
  // fresh for 600,000 ms unless another store replaces it.
  if (!record || !record->email) {
    apply_team_policy(std::nullopt, now);
    return std::nullopt;
  }

  auto reply = api::api_request(
      core.api, core.install,
      api::ApiRequest{api::HttpMethod::Get, std::string(kAccountPath), std::nullopt});
  if (reply) {
    base::Json team = team_member(*reply);
    apply_team_policy(team, now);
    return parse_team_policy(team);
  }

  // The read failed. The slot is looked at again under the lock, since another thread may have
  // stored a policy during the request. The meeting template stays as it was.
  std::lock_guard<std::mutex> guard(slots().cache_mutex);
  std::optional<TeamPolicy> previous;
  if (slots().cache) previous = slots().cache->policy;
  // With now = 1,000,000 the entry is dated 520,000: at 1,119,999 its age is 599,999 and it is
  // still fresh, at 1,120,000 it is read again. A now of 480,000 or less gives 0 instead of
  // wrapping.
  const std::uint64_t counted_from =
      now > kTeamPolicyFailedAgeMs ? now - kTeamPolicyFailedAgeMs : 0;
  slots().cache = TeamPolicyCache{counted_from, previous};
  return previous;
}

void refresh_team_policy(shell::AppHandle& app, std::uint64_t now,
                         const std::optional<TeamPolicy>& held) {
  // Compares `to` and `domain`; two missing policies are equal and send no event.
  if (fetch_team_policy(app, now) == held) return;
  (void)app.emit_to(core::kMainWindow, "changed", base::Json());
}

}  // namespace wendrova::account
