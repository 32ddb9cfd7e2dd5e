// What the main window's team-archive card asks of the archive: the card's view, the two
// notices the server keeps, this computer's options, and forgetting the key here. The view and
// the notices block on their requests.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/install.h"
#include "audio/recordings.h"
#include "base/json.h"
#include "storage/archive_state.h"

namespace wendrova::archive {

// {server, error, joined, shareMeetings, dictations, slack}; never fails: a failed request is
// told through `server` and `error`.
base::Json archive_view(const api::ApiClient& client, const api::InstallStore& credentials,
                        const storage::ArchiveStore& store);

// PUT /v1/archive/notify {mail}; null or the failure text.
std::expected<base::Json, std::string> set_archive_mail(const api::ApiClient& client,
                                                        const api::InstallStore& credentials,
                                                        bool on);
// PUT /v1/archive/slack {url}: the trimmed address, null when nothing is left.
std::expected<base::Json, std::string> set_team_slack(const api::ApiClient& client,
                                                      const api::InstallStore& credentials,
                                                      std::string_view url);

// This computer's options. Turning dictations on marks every stored dictation as sent, so only
// later ones go up. A slack address that is not a webhook saves nothing of the call.
std::expected<void, std::string> set_archive_options(
    const storage::ArchiveStore& store, const std::vector<audio::Recording>& recordings,
    bool share_meetings, bool dictations, const std::optional<std::string>& slack_url);

// Deletes the record in either stored form; a record that is not there is no failure.
std::expected<void, std::string> forget_archive(const storage::ArchiveStore& store);

}  // namespace wendrova::archive
