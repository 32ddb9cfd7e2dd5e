/*
 * Fetches the account summary and spreads it over three places: the stored Swiss node, the team
 * snippets file and the shared Core state. A refresh runs on the blocking pool; fetch_me does the
 * request and both disk writes, and apply_me_state takes over once it has succeeded. The two
 * stores are written before the reply's type is finally judged, so a valid JSON reply of the wrong
 * type clears them and still counts as a failure. Transport errors, error statuses and unparsable
 * bodies return earlier and leave both as they were.
 */
#include "account/summary.h"

#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "core/core.h"
#include "core/windows.h"
#include "storage/review.h"
#include "text/snippets.h"

namespace wendrova::account {
namespace {

constexpr std::string_view kMePath = "/v1/me";

api::ApiError no_connection() {
  return api::ApiError{api::ApiErrorClass::Retry, std::string(api::kNoConnectionText)};
}

// Tells a missing key from a wrong type only in the error text; either one makes
// team_snippets_from_value drop the whole list.
std::expected<std::string, std::string> string_member(const base::Json& item,
                                                      std::string_view key) {
  auto it = item.find(key);
  if (it == item.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return std::unexpected("expected a string at `" + std::string(key) + "`");
  return it->get<std::string>();
}

}  // namespace

std::expected<std::vector<storage::Snippet>, std::string> team_snippets_from_value(
    const base::Json& value) {
  // A JSON null lands here too, which is how a reply without teamSnippets becomes an error and
  // then an empty list in fetch_me.
  if (!value.is_array()) return std::unexpected(std::string("expected an array"));
  std::vector<storage::Snippet> list;
  list.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_object()) return std::unexpected(std::string("expected an object"));
    auto cue = string_member(item, "cue");
    if (!cue) return std::unexpected(cue.error());
    auto text = string_member(item, "text");
    if (!text) return std::unexpected(text.error());
    list.push_back(storage::Snippet{std::move(*cue), std::move(*text)});
  }
  return list;
}

std::expected<core::AccountSummary, api::ApiError> fetch_me(const api::ApiClient& client,
                                                            const api::InstallStore& store) {
  const std::string url = client.base + std::string(kMePath);
  auto sent = api::send_authorized(client, store, false, api::kNoConnectionText,
                                   [&]() -> std::expected<api::HttpRequest, std::string> {
                                     // Built inside the callback because send_authorized may ask
                                     // twice: once more after a 401, with a renewed credential.
                                     api::HttpRequest request;
                                     request.method = api::HttpMethod::Get;
                                     request.url = url;
                                     return request;
                                   });
  if (!sent) return std::unexpected(sent.error());
  if (!api::is_success(sent->response.status))
    return std::unexpected(api::read_api_error(sent->response));
  auto body = base::parse_json_strict(sent->response.body);
  if (!body) return std::unexpected(no_connection());

  // A body of another type still clears the node and the team snippets before it fails.
  const bool is_object = body->is_object();
  std::optional<std::string> node;
  bool offered = false;
  base::Json snippets_value = nullptr;
  if (is_object) {
    if (auto it = body->find("swiss"); it != body->end() && it->is_string()) {
      node = it->get<std::string>();
    }
    auto flag = body->find("swissOffered");
    // A node that is not blank counts as an offer even without the flag. With "swiss" set to a
    // single space and no "swissOffered", the trimmed node is empty and offered stays false.
    offered = (flag != body->end() && flag->is_boolean() && flag->get<bool>()) ||
              (node && !base::trim(*node).empty());
    if (auto it = body->find("teamSnippets"); it != body->end()) snippets_value = *it;
  }
  api::store_swiss_node(store, sent->install.install_id, node, offered);

  auto snippets = team_snippets_from_value(snippets_value);
  // An unreadable list is written as an empty one, so snippets from an earlier reply do not
  // linger.
  text::write_team_snippets(store.data_dir, snippets ? *snippets : std::vector<storage::Snippet>{});

  if (!is_object) return std::unexpected(no_connection());
  return core::AccountSummary{storage::read_review_ask(*body)};
}

void apply_me_state(shell::AppHandle& app, core::AccountSummary summary) {
  auto& core = app.state<core::Core>();
  {
    // The inner block releases the state lock before the outbox is woken and the window is told,
    // so neither has to wait for this thread to let go of it.
    auto state = core.state.lock();
    state->account_summary = std::move(summary);
  }
  // A new Swiss node or a finished sign-in may let waiting recordings go out.
  core.outbox_wake->notify();
  (void)app.emit_to(core::kMainWindow, "changed", base::Json());
}

void refresh_me(shell::AppHandle& app) {
  auto& core = app.state<core::Core>();
  auto summary = fetch_me(core.api, core.install);
  if (!summary) return;
  apply_me_state(app, std::move(*summary));
}

// The lambda holds its own copy of the handle, since the caller's reference may be gone by the
// time the work runs.
void spawn_me_refresh(shell::AppHandle& app) {
  // The request blocks its thread, so it runs on the blocking pool; nobody waits for it.
  (void)app.runtime().spawn_blocking([app]() mutable { refresh_me(app); });
}

}  // namespace wendrova::account
