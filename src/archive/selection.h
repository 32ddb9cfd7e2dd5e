// Which stored recordings the team archive still lacks, and the team chat notice of a new
// meeting with the check of the webhook address it is posted to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recordings.h"
#include "storage/archive_state.h"

namespace wendrova::archive {

// Finished, made at or after `since`, not sent or marked for a resend, and with something to
// keep: a meeting's transcript or protocol, a dictation's text while dictations are archived.
bool is_due_for_archive(const storage::ArchiveState& state, const audio::Meta& meta);

// Every due recording, oldest first; equal times keep the order of the list.
std::vector<audio::Recording> pending_uploads(const storage::ArchiveState& state,
                                              const std::vector<audio::Recording>& recordings);

// The start every accepted webhook address has: WENDROVA_SLACK_WEBHOOK_PREFIX, else the chat
// service's own webhook address.
std::string slack_webhook_prefix();
// The prefix, at most 216 more bytes, and no white space anywhere.
bool is_slack_webhook(std::string_view address);
// The answer of the settings command to an address that is not a webhook.
std::string slack_webhook_hint();

// The notice for a protocol with the names already put in; empty without one. Every inserted
// text has "&", "<" and ">" escaped, so nothing in a protocol can address the channel.
std::string slack_notice_text(const std::optional<audio::Summary>& named);

}  // namespace wendrova::archive
