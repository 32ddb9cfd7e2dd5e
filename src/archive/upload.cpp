#include "archive/upload.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "archive/entry.h"
#include "archive/keys.h"
#include "archive/selection.h"
#include "audio/speakers.h"
#include "crypto/cipher.h"

namespace wendrova::archive {
namespace {

using api::ApiError;
using api::ApiErrorClass;

ApiError local_failure(std::string text) { return ApiError{ApiErrorClass::Retry, std::move(text)}; }

// The id becomes part of the request path and of the associated data, so only a plain id that
// is also its folder's name is sent.
bool is_uploadable(const audio::Recording& recording) {
  return audio::is_valid_recording_id(recording.meta.id) &&
         recording.folder.filename() == recording.meta.id;
}

// The bytes that are sealed for a recording with the names chosen for it.
std::expected<std::string, std::string> entry_bytes(const audio::Meta& meta,
                                                    const audio::SpeakerNames& names) {
  return crypto::entry_text(archive_entry(meta, names));
}

// The chat notice of a meeting's first upload, when this computer has a webhook for it.
void notify_team_chat(const storage::ArchiveState& state, const audio::Meta& meta,
                      const audio::SpeakerNames& names) {
  if (!is_meeting(meta) || state.slack_url.empty() || !is_slack_webhook(state.slack_url)) return;
  const std::string text = slack_notice_text(audio::named_summary(meta, names));
  if (!text.empty()) post_slack_notice(state.slack_url, text);
}

// The record still speaks for the team and key the pass began with.
bool same_archive(const storage::ArchiveState& a, const storage::ArchiveState& b) {
  return a.team_id == b.team_id && a.key == b.key && a.key_id == b.key_id && a.since == b.since;
}

std::optional<storage::ArchiveState> load_locked(const storage::ArchiveStore& handle) {
  auto lock = storage::lock_archive_state(handle);
  return storage::load_archive_state(handle);
}

// An item is stored only when the server answers as it does for one, with a JSON object: a
// 2xx page of a proxy or a captive portal, or an empty body, is a failed request.
std::expected<void, ApiError> put_item(const api::ApiClient& client,
                                       const api::InstallStore& credentials, const std::string& id,
                                       base::Json body) {
  auto reply = api::api_request(client, credentials,
                                {api::HttpMethod::Put, "/v1/archive/items/" + id, std::move(body)});
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_object()) return std::unexpected(api::retry(api::kNoConnectionText));
  return {};
}

// The record keeps only the ids of recordings that are still there: one that is gone never
// goes up again, and a list of every upload ever made outgrows what the record can be read
// back with (the archive then counted as not joined).
void keep_present(std::vector<std::string>& ids, const std::unordered_set<std::string>& listed,
                  const std::filesystem::path& recordings_folder) {
  std::erase_if(ids, [&](const std::string& id) {
    if (listed.contains(id)) return false;
    // A folder whose meta.json cannot be read just now keeps its id.
    if (!audio::is_valid_recording_id(id) || recordings_folder.empty()) return true;
    std::error_code ec;
    return !std::filesystem::exists(std::filesystem::symlink_status(recordings_folder / id, ec));
  });
}

}  // namespace

std::expected<std::uint32_t, ApiError> upload_pending(
    const storage::ArchiveStore& handle, const std::vector<audio::Recording>& recordings,
    const api::ApiClient& client, const api::InstallStore& credentials, std::uint32_t* uploaded) {
  if (uploaded != nullptr) *uploaded = 0;
  auto state = load_locked(handle);
  if (!state) return 0u;
  auto key = storage::archive_key(*state);
  if (!key) return 0u;
  std::vector<audio::Recording> pending;
  for (auto& recording : pending_uploads(*state, recordings))
    if (is_uploadable(recording)) pending.push_back(recording);
  std::unordered_set<std::string> present;
  for (const auto& recording : recordings) present.insert(recording.meta.id);
  const std::filesystem::path recordings_folder =
      recordings.empty() ? std::filesystem::path() : recordings.front().folder.parent_path();

  std::uint32_t count = 0;
  // Whichever way the pass ends, the caller learns what went up.
  struct Tell {
    std::uint32_t* out;
    const std::uint32_t& count;
    ~Tell() {
      if (out != nullptr) *out = count;
    }
  } tell{uploaded, count};
  std::optional<ApiError> first_refusal;
  auto finish = [&]() -> std::expected<std::uint32_t, ApiError> {
    if (first_refusal) return std::unexpected(*first_refusal);
    return count;
  };
  for (const auto& recording : pending) {
    const audio::Meta& meta = recording.meta;
    const std::string kind = kind_word(meta);
    const auto names = audio::read_speaker_names(recording.folder);
    auto entry = entry_bytes(meta, names);
    if (!entry) return std::unexpected(local_failure(entry.error()));
    auto blob =
        crypto::seal(*key, *entry, archive_context({"item", state->team_id, meta.id, kind}));
    if (!blob) return std::unexpected(local_failure(blob.error()));
    const bool replace = state->was_sent(meta.id);
    base::Json body = base::Json::object();
    body["kind"] = kind;
    body["shared"] = is_meeting(meta) && state->share_meetings;
    body["keyId"] = state->key_id;
    body["data"] = crypto::encode_b64(*blob);
    if (replace) body["replace"] = true;
    auto put = put_item(client, credentials, meta.id, body);
    if (!put) {
      // The server keeps an earlier copy of a resend it refuses; a refused first upload is
      // tried again by the next pass while the others go up now.
      if (put.error().kind != ApiErrorClass::Refused) {
        return std::unexpected(first_refusal.value_or(put.error()));
      }
      if (!replace) {
        if (!first_refusal) first_refusal = put.error();
        continue;
      }
    }
    if (!replace) notify_team_chat(*state, meta, names);

    auto lock = storage::lock_archive_state(handle);
    auto fresh = storage::load_archive_state(handle);
    if (!fresh || !same_archive(*fresh, *state)) return finish();
    // A protocol or a name changed while the item was on its way must go up once more.
    bool unchanged = false;
    if (auto now_meta = audio::read_meta(recording.folder)) {
      auto now_entry = entry_bytes(*now_meta, audio::read_speaker_names(recording.folder));
      unchanged = now_entry && *now_entry == *entry;
    }
    if (!fresh->was_sent(meta.id)) fresh->sent.push_back(meta.id);
    if (unchanged) {
      std::erase(fresh->resend, meta.id);
    } else if (!fresh->must_resend(meta.id)) {
      fresh->resend.push_back(meta.id);
    }
    keep_present(fresh->sent, present, recordings_folder);
    keep_present(fresh->resend, present, recordings_folder);
    auto saved = storage::save_archive_state(handle, *fresh);
    if (!saved) return std::unexpected(local_failure(saved.error()));
    lock.unlock();
    state = std::move(fresh);
    ++count;
  }
  return finish();
}

void post_slack_notice(const std::string& address, const std::string& text) {
  auto http = api::HttpClient::create();
  if (!http) return;
  api::HttpRequest request;
  request.method = api::HttpMethod::Post;
  request.url = address;
  request.body =
      nlohmann::json{{"text", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.content_type = "application/json";
  request.timeout_ms = kSlackTimeoutMs;
  (void)(*http)->send(request);
}

}  // namespace wendrova::archive
