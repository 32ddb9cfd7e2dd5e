// Sending a finished meeting's protocol to people as a link: the sending state of a meeting
// (Share, share.json in its folder), the rules for typed and calendar e-mail addresses under
// the team's rule, and the user's commands that schedule, hurry and stop a share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "audio/recordings.h"
#include "base/json.h"

namespace wendrova::core {
struct Core;
}
namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::meetings {

inline constexpr std::string_view kShareFile = "share.json";
// Where a share.json that could not be read is kept, so its sent addresses are not lost.
inline constexpr std::string_view kShareUnreadableFile = "share.json.unreadable";
// Nobody gets one protocol link beyond this many addresses.
inline constexpr std::size_t kMaxShareAddresses = 30;
inline constexpr std::size_t kMaxAddressBytes = 254;

inline constexpr std::string_view kNotFinishedText = "Das Protokoll ist noch nicht fertig.";
inline constexpr std::string_view kSignInFirstText = "Bitte zuerst unter Konto anmelden.";
inline constexpr std::string_view kNoTeamRuleText =
    "Dein Team hat das Verschicken von Protokollen nicht eingeschaltet.";
inline constexpr std::string_view kNoAddressText = "Bitte mindestens eine E-Mail-Adresse eingeben.";
inline constexpr std::string_view kAddressesRefusedText =
    "An diese Adressen geht das Protokoll nicht.";
inline constexpr std::string_view kAlreadySentText = "Diese Adressen haben das Protokoll schon.";
inline constexpr std::string_view kShareUnknownText =
    "Ob das Protokoll schon verschickt wurde, ist nicht bekannt: die Datei dazu war beschädigt. "
    "Automatisch geht nichts raus; schick es bei Bedarf selbst.";

// The sending state of one meeting. A default Share holds what missing keys read as.
struct Share {
  std::string key;  // base64url of the 32-byte protocol key; empty until someone is scheduled
  std::vector<std::string> pending;
  std::uint64_t due = 0;   // not sent before; 0 is at once
  bool automatic = false;  // JSON key "auto"
  bool stopped = false;
  std::vector<std::string> sent;
  std::optional<std::uint64_t> expires_at;
  std::uint32_t attempts = 0;
  std::uint64_t next_try = 0;
  std::optional<std::string> error;
  bool failed = false;
  bool operator==(const Share&) const = default;
};

// Pretty JSON, keys key, pending, due, auto, stopped, sent, expiresAt, attempts, nextTry,
// error, failed.
base::Json share_to_json(const Share& share);
// An object (every key optional, unknown keys skipped) or an array of the values in key order;
// a value of the wrong type makes the whole record unreadable.
std::optional<Share> share_from_json(const base::Json& value);

// share.json of the folder; none when it is missing, not JSON (a key twice included) or of
// the wrong form.
std::optional<Share> read_share_store(const std::filesystem::path& folder);
// True when the meeting's sending state is lost: share.json is there but cannot be read, or it
// was kept aside as share.json.unreadable and nothing was written since. A share.json that
// cannot be read is moved aside first, with one line on standard error, so nothing that
// writes a share anew wipes the addresses it had sent to.
bool share_state_unknown(const std::filesystem::path& folder);
// Written whole through a temporary file; the error is the system's text.
std::expected<void, std::string> write_share_store(const std::filesystem::path& folder,
                                                   const Share& share);
// Held for every read-modify-write of any share.json of this process, so a command and the
// sending pass never write over each other's change. Never held across a request.
std::unique_lock<std::mutex> lock_share_store();

// The address lower-cased and stripped of white space and ",;<>" at its ends, or none when it
// is not one address (an "@" not first, one "." after it but not right after it, not ending
// in ".", no white space, at most 254 bytes).
std::optional<std::string> normalize_address(std::string_view text);
// Some entry equals the address, both trimmed, ignoring ASCII case.
bool address_in_list(const std::vector<std::string>& list, std::string_view address);
// The normalized candidates the team's rule lets through, in order, without duplicates and
// without the user's own addresses.
std::vector<std::string> allowed_recipients(const account::TeamPolicy& policy,
                                            const std::vector<std::string>& own,
                                            const std::vector<std::string>& candidates);
// The meeting's calendar attendees the rule lets through that have not received it yet.
std::vector<std::string> share_suggestions(const audio::Meta& meta,
                                           const std::optional<Share>& share,
                                           const account::TeamPolicy& policy,
                                           const std::vector<std::string>& own);

// "1 Teilnehmer", "2 Teilnehmer".
std::string participants_text(std::size_t count);
// A finished meeting: kind meeting, state done, a protocol.
bool is_finished_meeting(const audio::Meta& meta);
// 32 random bytes as unpadded base64url.
std::expected<std::string, std::string> new_share_key();

// The connected calendar's e-mail; none without a link or with an empty one.
std::optional<std::string> calendar_email(core::Core& core);
// The signed-in account's e-mail and the calendar's, those present.
std::vector<std::string> own_addresses(core::Core& core);

// Schedules the typed addresses (split at white space, "," and ";") for sending at once and
// answers the sentence for the user. Asks the server for the team's rule when the cache is
// old, so it blocks its thread.
std::expected<std::string, std::string> share_protocol_to(shell::AppHandle& app,
                                                          std::string_view id,
                                                          std::string_view addresses);
// Makes a scheduled share due now and wakes the outbox.
std::expected<void, std::string> share_protocol_now(shell::AppHandle& app, std::string_view id);
// Empties what is still pending and marks the share stopped; a share whose state is unknown
// is written anew as stopped.
std::expected<void, std::string> share_protocol_stop(shell::AppHandle& app, std::string_view id);

}  // namespace wendrova::meetings
