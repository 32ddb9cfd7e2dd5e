// A computer's team-archive record: which team, the team key and its number, what is uploaded
// from when on, and which recordings went up. One protected record, read and written whole.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "crypto/cipher.h"
#include "storage/protected_store.h"

namespace wendrova::storage {

inline constexpr std::string_view kArchiveRecord = "archive";         // desktop program
inline constexpr std::string_view kArchiveCliRecord = "archive-cli";  // console tool

// The protected store together with one record name.
struct ArchiveStore {
  ProtectedStore store;
  std::string name{kArchiveRecord};
};

struct ArchiveState {
  std::string team_id{};              // "teamId"; empty means no archive
  std::uint32_t key_id = 0;           // "keyId"
  std::string key{};                  // "key": the team key as encode_b64 text
  std::uint64_t since = 0;            // "since": Unix ms; older recordings are never uploaded
  bool share_meetings = false;        // "shareMeetings"
  bool dictations = false;            // "dictations"
  std::string slack_url{};            // "slackUrl"; empty means none
  std::vector<std::string> sent{};    // "sent"
  std::vector<std::string> resend{};  // "resend": ids of sent that must go up again
  bool was_sent(std::string_view id) const;
  bool must_resend(std::string_view id) const;
  bool operator==(const ArchiveState&) const = default;
};

// All nine keys in the record's order.
base::Json archive_state_to_json(const ArchiveState& state);
// Unknown keys are skipped; a known key of the wrong type or range makes the record invalid;
// missing keys take their defaults.
std::expected<ArchiveState, std::string> archive_state_from_json(const base::Json& value);

// Held around every load-modify-save of the record, so that two changes in this process never
// overwrite each other. One lock per record name; never hold it across a network request.
std::unique_lock<std::mutex> lock_archive_state(const ArchiveStore& handle);

// None for every kind of absence: no file, unreadable, not a valid record, empty teamId.
std::optional<ArchiveState> load_archive_state(const ArchiveStore& handle);
// The codec's or the file system's text on failure; the record on disk then stays as it was.
std::expected<void, std::string> save_archive_state(const ArchiveStore& handle,
                                                    const ArchiveState& state);
// A fresh record (meetings shared, dictations off, no webhook, empty lists) over any old one.
std::expected<ArchiveState, std::string> new_archive_state(const ArchiveStore& handle,
                                                           std::string team_id,
                                                           std::uint32_t key_id,
                                                           const crypto::Key& team_key,
                                                           std::uint64_t since);
// The 32-byte team key, or none when `key` is empty, malformed or of another length.
std::optional<crypto::Key> archive_key(const ArchiveState& state);
// Puts an uploaded recording on the resend list once; nothing to do for one not yet sent.
std::expected<void, std::string> mark_for_resend(const ArchiveStore& handle,
                                                 std::string_view recording_id);

}  // namespace wendrova::storage
