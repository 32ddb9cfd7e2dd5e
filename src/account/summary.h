// The account summary at GET /v1/me: the Swiss node offered to the account, the team's
// snippets and the review offer. Read in the background and handed on; failures stay silent.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/install.h"
#include "base/json.h"
#include "core/core.h"
#include "shell/app.h"
#include "storage/settings.h"

namespace wendrova::account {

// Starts refresh_me as background work and returns at once.
void spawn_me_refresh(shell::AppHandle& app);
// One refresh with Core's client and record; a failure changes nothing and is dropped.
void refresh_me(shell::AppHandle& app);
// Reads /v1/me, stores the Swiss node and writes team-snippets.json next to the record.
std::expected<core::AccountSummary, api::ApiError> fetch_me(const api::ApiClient& client,
                                                            const api::InstallStore& store);
// Puts the summary into CoreState, wakes the outbox and tells the main window.
void apply_me_state(shell::AppHandle& app, core::AccountSummary summary);

// An array of {cue, text} objects; one bad element makes the whole list unreadable.
std::expected<std::vector<storage::Snippet>, std::string> team_snippets_from_value(
    const base::Json& value);

}  // namespace wendrova::account
