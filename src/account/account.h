// account: sign-in, the account page, team policy and summary. Uses core and below.
// The account on the maker's server: what the account page shows (AccountView), sign-in by a
// code sent by e-mail, sign-out and deletion, and the team's rule for sending meeting protocols
// with its process-wide cache. Every call blocks on the network; run it on the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/json.h"
#include "shell/app.h"

namespace wendrova::account {

inline constexpr std::string_view kTryAgainText = "Bitte nochmal versuchen.";

// What the account page receives. Lives only for one command's answer.
struct AccountView {
  bool available = false;
  std::optional<std::string> email;
  std::optional<std::string> relogin;
  bool google = false;
  bool microsoft = false;
  std::optional<base::Json> team;
  bool operator==(const AccountView&) const = default;
};

// Reads a GET /v1/account reply: an object whose keys are all optional. Another type, or a
// known key of the wrong type, makes the whole reply unreadable.
std::expected<AccountView, std::string> account_from_value(const base::Json& value);
// {available, email, relogin, google, microsoft, team} in this order, null for what is absent.
base::Json write_account_view(const AccountView& view);

// The user's text of a failed account request: not supported and sign in again get their
// fixed sentences, everything else its own message.
std::string account_error_text(const api::ApiError& error);

// Reads the account and brings the installation record up to date with it; also refreshes
// the team policy. A server without accounts (404) gives a view with available false.
std::expected<AccountView, std::string> fetch_account(shell::AppHandle& app);

// --- the account page's commands (each answers with the JSON the page receives) ----------

std::expected<base::Json, std::string> account_state(shell::AppHandle& app);
// Asks the server to mail a code; answers with the request id (a JSON string).
std::expected<base::Json, std::string> account_login(shell::AppHandle& app,
                                                     const std::string& email);
std::expected<base::Json, std::string> account_verify(shell::AppHandle& app,
                                                      const std::string& request_id,
                                                      const std::string& code);
std::expected<base::Json, std::string> account_logout(shell::AppHandle& app);
std::expected<base::Json, std::string> account_delete(shell::AppHandle& app);
// Dismisses a pending sign-in-again request without signing in; recordings that waited for it
// go out at once. Answers null; a failed write of the record is not reported.
base::Json account_skip_relogin(shell::AppHandle& app);

// --- the team's protocol policy ---------------------------------------------------------

// to: "all" (any address) or "company" (only addresses of domain).
struct TeamPolicy {
  std::string to;
  std::optional<std::string> domain;
  bool operator==(const TeamPolicy&) const = default;
};

// The filled cache slot.
struct TeamPolicyCache {
  std::uint64_t fetched_at = 0;  // Unix ms
  std::optional<TeamPolicy> policy;
};

inline constexpr std::uint64_t kTeamPolicyFreshMs = 600'000;
// A failed read counts as made this long ago, so it is retried after two minutes.
inline constexpr std::uint64_t kTeamPolicyFailedAgeMs = 480'000;

// The rule in the account's `team` value (null included), or none.
std::optional<TeamPolicy> parse_team_policy(const base::Json& team);
// Stores the parsed policy with fetched_at = now, and the team's meeting template.
void apply_team_policy(const std::optional<base::Json>& team, std::uint64_t now);
// Copies of the process-wide slots; none until the first store.
std::optional<TeamPolicyCache> team_policy_cache();
std::optional<std::string> team_meeting_template();

// The cached policy while fresh, else read from the server; never fails (a failed read keeps
// the previous policy for another two minutes).
std::optional<TeamPolicy> fetch_team_policy(shell::AppHandle& app, std::uint64_t now);
// Fetches and tells the main window when the result differs from the one it showed.
void refresh_team_policy(shell::AppHandle& app, std::uint64_t now,
                         const std::optional<TeamPolicy>& held);

}  // namespace wendrova::account
