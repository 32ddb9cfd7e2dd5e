// Bringing a computer to the team key: switching the team's archive on (a new key under a new
// recovery key), joining by pairing code or recovery key, and issuing a one-time pairing code.
// Each call blocks on its requests; run it on the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/install.h"
#include "base/json.h"
#include "storage/archive_state.h"

namespace wendrova::archive {

inline constexpr std::string_view kOnlyInTeam = "Das Archiv gibt es nur im Team.";
inline constexpr std::string_view kCodeLength =
    "Bitte den Code (16 Zeichen) oder den Wiederherstellungsschlüssel (32 Zeichen) eingeben.";
inline constexpr std::string_view kCodeNoMatch = "Der Code passt nicht.";
inline constexpr std::string_view kRecoveryNoMatch = "Der Wiederherstellungsschlüssel passt nicht.";
inline constexpr std::string_view kNoArchiveHere = "Dieser Computer hat das Archiv noch nicht.";
inline constexpr std::string_view kNoKeyHere = "Der Schlüssel fehlt auf diesem Computer.";

struct ArchiveTeam {
  std::string team_id;
  std::uint32_t key_id = 1;
};

// The team id (a string `id` in `team`) and the key id (`keyId`'s low 32 bits, else 1) of
// the reply of GET /v1/archive.
std::expected<ArchiveTeam, std::string> archive_team(const base::Json& answer);

struct EnableResult {
  std::string recovery_key;  // grouped, 39 characters
  // Set when the server took the setup but the record could not be saved: the recovery key is
  // then the only way to the team key, so it is handed out together with the store's text.
  std::optional<std::string> save_error;
};

// `since` is the moment the command started (Unix ms); it becomes the record's start.
std::expected<EnableResult, std::string> enable_archive(const api::ApiClient& client,
                                                        const api::InstallStore& credentials,
                                                        const storage::ArchiveStore& store,
                                                        std::uint64_t since);
// `code` as typed: a pairing code or a recovery key in any case, with blanks and dashes.
std::expected<void, std::string> join_archive(const api::ApiClient& client,
                                              const api::InstallStore& credentials,
                                              const storage::ArchiveStore& store,
                                              std::string_view code, std::uint64_t since);
// The grouped pairing code (19 characters); the record stays unchanged.
std::expected<std::string, std::string> issue_pairing_code(const api::ApiClient& client,
                                                           const api::InstallStore& credentials,
                                                           const storage::ArchiveStore& store);

}  // namespace wendrova::archive
