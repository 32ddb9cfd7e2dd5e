// The outbox's protocol pass: shares scheduled automatically for fresh meetings under the
// team's rule, and every due share sealed with its own key and handed to the server, which
// mails the link; the server's answer and the retries are recorded in share.json.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "audio/recordings.h"
#include "audio/speakers.h"
#include "base/json.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::meetings {

// The associated data of every sealed protocol: names the link format and its version. The
// page that opens a link uses the same text.
inline constexpr std::string_view kProtocolLinkLabel = "wendrova-protocol-v1";
inline constexpr std::string_view kProtocolPath = "/v1/protocol";
inline constexpr std::string_view kShareBusyPrefix = "share:";
inline constexpr std::string_view kSendLaterText = "Wird später nachgeholt.";
// An automatic share waits this long, so speakers can still be named.
inline constexpr std::uint64_t kAutoShareDelayMs = 600'000;
inline constexpr std::uint64_t kFreshMeetingMs = 259'200'000;

// A finished meeting with a calendar event that had attendees, ended less than 72 hours ago.
bool within_three_days(const audio::Meta& meta, std::uint64_t now);

// The sealed document: v, kind "protocol", title, startedAt, from, the summary and the three
// lists with the names the user chose (the own label stays a label), and sections only when
// the protocol has any. An object whose keys are kept in byte order.
nlohmann::json protocol_payload(const audio::Meta& meta, const audio::SpeakerNames& names,
                                std::string_view from);

// What is read from the server's answer: the addresses it still holds back (normalized),
// whether it took the protocol (a positive whole total) and the link's end.
struct ProtocolReply {
  std::vector<std::string> waiting;
  bool taken = false;
  std::optional<std::uint64_t> expires_at;
};
ProtocolReply read_protocol_reply(const base::Json& reply);

// 5 s, 15 s, 60 s, 5 min, then 15 min, by the attempt count after the increment.
std::uint64_t share_retry_delay_ms(std::uint32_t attempts);

// POST /v1/protocol; not sent while the installation must sign in again. Blocks its thread.
std::expected<base::Json, api::ApiError> post_protocol(const api::ApiClient& client,
                                                       const api::InstallStore& store,
                                                       const base::Json& body);

// One pass at time now; true when a share was written or a send was tried.
bool run_share_pass(shell::AppHandle& app, std::uint64_t now);

// Forgets the key of every expired link with nobody left to send to, among the meetings in
// these folders.
void forget_expired_share_keys(const std::vector<std::filesystem::path>& meetings,
                               std::uint64_t now);

}  // namespace wendrova::meetings
