/*
 * Turns the archive record into JSON and back, and changes it by load, modify and save under one
 * lock per record name. A field survives a save and the next load only if both
 * archive_state_to_json and archive_state_from_json handle it under the same key.
 * load_archive_state and save_archive_state take no lock themselves, while new_archive_state and
 * mark_for_resend do. A caller already holding the lock for that name must not call those two,
 * since the mutex is not recursive.
 */
#include "storage/archive_state.h"

#include <algorithm>
#include <map>

namespace wendrova::storage {
namespace {

// The value already in out serves as the default, so a missing key leaves the field's initializer
// in place.
template <class T>
bool read_key(const base::Json& obj, std::string_view key, T& out) {
  auto value = base::json_or<T>(obj, key, out);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

}  // namespace

bool ArchiveState::was_sent(std::string_view id) const {
  return std::find(sent.begin(), sent.end(), id) != sent.end();
}

bool ArchiveState::must_resend(std::string_view id) const {
  return std::find(resend.begin(), resend.end(), id) != resend.end();
}

base::Json archive_state_to_json(const ArchiveState& state) {
  base::Json out = base::Json::object();
  out["teamId"] = state.team_id;
  out["keyId"] = state.key_id;
  out["key"] = state.key;
  out["since"] = state.since;
  out["shareMeetings"] = state.share_meetings;
  out["dictations"] = state.dictations;
  out["slackUrl"] = state.slack_url;
  out["sent"] = state.sent;
  out["resend"] = state.resend;
  return out;
}

std::expected<ArchiveState, std::string> archive_state_from_json(const base::Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("Kein Archiv-Eintrag."));
  ArchiveState s;
  const bool ok = read_key(value, "teamId", s.team_id) && read_key(value, "keyId", s.key_id) &&
                  read_key(value, "key", s.key) && read_key(value, "since", s.since) &&
                  read_key(value, "shareMeetings", s.share_meetings) &&
                  read_key(value, "dictations", s.dictations) &&
                  read_key(value, "slackUrl", s.slack_url) && read_key(value, "sent", s.sent) &&
                  read_key(value, "resend", s.resend);
  if (!ok) return std::unexpected(std::string("Archiv-Eintrag ungültig."));
  return s;
}

// The registry lock covers only the map lookup and is released before the wait for the record's
// own mutex, so a long hold on "archive" does not block "archive-cli". The name alone picks the
// mutex: stores in different folders share it when their record names match.
std::unique_lock<std::mutex> lock_archive_state(const ArchiveStore& handle) {
  static std::mutex registry_lock;
  static std::map<std::string, std::mutex, std::less<>> locks;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(registry_lock);
    lock = &locks[handle.name];  // map nodes never move, so the pointer stays valid
  }
  return std::unique_lock<std::mutex>(*lock);
}

std::optional<ArchiveState> load_archive_state(const ArchiveStore& handle) {
  auto record = read_protected_record(handle.store, handle.name);
  if (!record) return std::nullopt;
  auto state = archive_state_from_json(*record);
  if (!state || state->team_id.empty()) return std::nullopt;
  return std::move(*state);
}

std::expected<void, std::string> save_archive_state(const ArchiveStore& handle,
                                                    const ArchiveState& state) {
  return write_protected_record(handle.store, handle.name, archive_state_to_json(state));
}

std::expected<ArchiveState, std::string> new_archive_state(const ArchiveStore& handle,
                                                           std::string team_id,
                                                           std::uint32_t key_id,
                                                           const crypto::Key& team_key,
                                                           std::uint64_t since) {
  ArchiveState state;
  state.team_id = std::move(team_id);
  state.key_id = key_id;
  state.key = crypto::encode_b64(crypto::key_bytes(team_key));
  state.since = since;
  state.share_meetings = true;
  // Nothing is loaded here, yet the lock is needed: a mark_for_resend between its load and its
  // save could otherwise write the old record back over the new one.
  auto lock = lock_archive_state(handle);
  auto saved = save_archive_state(handle, state);
  if (!saved) return std::unexpected(saved.error());
  return state;
}

std::optional<crypto::Key> archive_key(const ArchiveState& state) {
  auto bytes = crypto::decode_b64(state.key);
  if (!bytes) return std::nullopt;
  auto key = crypto::key_from_bytes(*bytes);
  if (!key) return std::nullopt;
  return *key;
}

std::expected<void, std::string> mark_for_resend(const ArchiveStore& handle,
                                                 std::string_view recording_id) {
  auto lock = lock_archive_state(handle);
  auto state = load_archive_state(handle);
  // With sent = a, b and resend = a, marking b gives resend = a, b; marking a or c writes nothing
  // and still counts as success, as does having no archive.
  if (!state || !state->was_sent(recording_id) || state->must_resend(recording_id)) return {};
  state->resend.emplace_back(recording_id);
  return save_archive_state(handle, *state);
}

}  // namespace wendrova::storage
