// Connecting the user's Google calendar through the browser and the maker's server, and
// disconnecting it again. Both block on the network; the bridge runs them as async commands.
#pragma once

#include <expected>
#include <string>

#include "base/json.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::meetings {

// Answers the calendar card's view (connected, email, broken) or a German sentence.
std::expected<base::Json, std::string> calendar_connect(shell::AppHandle& app);
// Revokes the refresh token at Google (the answer is not looked at), removes the link and
// empties the cache; answers the view of what is stored afterwards.
base::Json calendar_disconnect(shell::AppHandle& app);
// The view of the stored link.
base::Json calendar_state(shell::AppHandle& app);

}  // namespace wendrova::meetings
