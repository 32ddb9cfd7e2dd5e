/*
 * Joins what the server says about the team archive with the record stored on this computer, and
 * changes either side. The two notice setters go through put and leave the stored record alone,
 * while the options and the forgetting work on the record and send nothing. The functions that use
 * the record take its lock first, and the view gives it back before it sends its request.
 */
#include "archive/card.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "archive/entry.h"
#include "archive/pairing.h"
#include "archive/selection.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace wendrova::archive {
namespace {

// Drops the content of a successful reply and returns null, so callers learn only that the server
// accepted the change.
std::expected<base::Json, std::string> put(const api::ApiClient& client,
                                           const api::InstallStore& credentials, std::string path,
                                           base::Json body) {
  auto reply = api::api_request(client, credentials,
                                {api::HttpMethod::Put, std::move(path), std::move(body)});
  if (!reply) return std::unexpected(api::api_error_text(reply.error()));
  return base::Json(nullptr);
}

}  // namespace

base::Json archive_view(const api::ApiClient& client, const api::InstallStore& credentials,
                        const storage::ArchiveStore& store) {
  std::optional<storage::ArchiveState> state;
  {
    // The lock covers the load alone. Held across the request below, it would make others that
    // need the record wait for the network.
    auto lock = storage::lock_archive_state(store);
    state = storage::load_archive_state(store);
  }
  auto answer = api::api_request(client, credentials, {api::HttpMethod::Get, "/v1/archive", {}});
  base::Json view = base::Json::object();
  bool joined = false;
  if (answer) {
    view["server"] = *answer;
    view["error"] = nullptr;
    auto team = archive_team(*answer);
    // Needs a record here, a team in the answer, the same team id in both and a key that can be
    // read. A record of another team therefore shows as not joined.
    joined = state && team && team->team_id == state->team_id && storage::archive_key(*state);
  } else {
    view["server"] = nullptr;
    // A server without this feature is not shown as a failure: server and error are then both
    // null.
    view["error"] = answer.error().kind == api::ApiErrorClass::NotSupported
                        ? base::Json(nullptr)
                        : base::Json(answer.error().text);
  }
  view["joined"] = joined;
  // Without a record the card shows the defaults: meetings shared, dictations off.
  view["shareMeetings"] = state ? state->share_meetings : true;
  view["dictations"] = state ? state->dictations : false;
  // Tells only whether an address is stored, not the address itself.
  view["slack"] = state && !state->slack_url.empty();
  return view;
}

std::expected<base::Json, std::string> set_archive_mail(const api::ApiClient& client,
                                                        const api::InstallStore& credentials,
                                                        bool on) {
  return put(client, credentials, "/v1/archive/notify", base::Json{{"mail", on}});
}

// An address of nothing but blanks is sent as an explicit null, not as an empty text.
std::expected<base::Json, std::string> set_team_slack(const api::ApiClient& client,
                                                      const api::InstallStore& credentials,
                                                      std::string_view url) {
  std::string trimmed(base::trim(url));
  base::Json body = base::Json::object();
  body["url"] = trimmed.empty() ? base::Json(nullptr) : base::Json(trimmed);
  return put(client, credentials, "/v1/archive/slack", std::move(body));
}

// All changes are made on a loaded copy that is saved in the last step, so an early return leaves
// the stored record as it was.
std::expected<void, std::string> set_archive_options(
    const storage::ArchiveStore& store, const std::vector<audio::Recording>& recordings,
    bool share_meetings, bool dictations, const std::optional<std::string>& slack_url) {
  // Held from load to save, so that a change made in between by another holder of the lock is not
  // overwritten.
  auto lock = storage::lock_archive_state(store);
  auto state = storage::load_archive_state(store);
  if (!state) return std::unexpected(std::string(kNoArchiveHere));
  state->share_meetings = share_meetings;
  // Applies only when the option goes from off to on. A repeated call with dictations already on
  // must not mark those still waiting as sent.
  if (dictations && !state->dictations) {
    for (const auto& recording : recordings) {
      if (is_meeting(recording.meta)) continue;
      // Keeps an id from entering the list twice when dictations are switched off and on again.
      if (std::find(state->sent.begin(), state->sent.end(), recording.meta.id) == state->sent.end())
        state->sent.push_back(recording.meta.id);
    }
  }
  state->dictations = dictations;
  // No value leaves the stored address alone, while an empty or blank one clears it.
  if (slack_url) {
    std::string trimmed(base::trim(*slack_url));
    if (!trimmed.empty() && !is_slack_webhook(trimmed))
      return std::unexpected(slack_webhook_hint());
    state->slack_url = std::move(trimmed);
  }
  return storage::save_archive_state(store, *state);
}

std::expected<void, std::string> forget_archive(const storage::ArchiveStore& store) {
  auto lock = storage::lock_archive_state(store);
  // Both forms are removed whatever the store's own setting is, as a key in the other form would
  // otherwise stay on disk. Removing a missing file sets no error code.
  for (bool protect : {true, false}) {
    storage::ProtectedStore form{store.store.folder, protect};
    std::error_code ec;
    std::filesystem::remove(storage::protected_record_path(form, store.name), ec);
    if (ec)
      return std::unexpected("Konnte den Schlüssel nicht löschen: " +
                             base::os_error_text(ec.value()));
  }
  return {};
}

}  // namespace wendrova::archive
