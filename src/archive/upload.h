// archive: the team's encrypted archive and its console tool. Uses bar and below.
// The upload pass: seals every recording the team archive still lacks under the team key and
// sends it, oldest first, keeping the record's sent and resend lists up to date after each one.
// Also the one post of a meeting's notice to the team's chat webhook. Both block on requests.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/install.h"
#include "audio/recordings.h"
#include "storage/archive_state.h"

namespace wendrova::archive {

inline constexpr long kSlackTimeoutMs = 20'000;

// The number of recordings uploaded, or the first failure. No record or no usable key: 0.
// A first upload the server refuses does not hold the others back: the pass goes on and
// returns that refusal at the end. Any other failure ends the pass at once. `uploaded`, when
// given, receives the number that went up also when the pass fails.
std::expected<std::uint32_t, api::ApiError> upload_pending(
    const storage::ArchiveStore& handle, const std::vector<audio::Recording>& recordings,
    const api::ApiClient& client, const api::InstallStore& credentials,
    std::uint32_t* uploaded = nullptr);

// POST {"text": text} to the address without any credential, 20 s at most. The outcome is
// dropped: a lost notice is never retried and never shown.
void post_slack_notice(const std::string& address, const std::string& text);

}  // namespace wendrova::archive
