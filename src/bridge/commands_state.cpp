/*
 * Answers the pages' request for the current state with what view_state builds.
 */
#include "bridge/commands.h"
#include "bridge/view_state.h"

namespace wendrova::bridge::commands {

void get_state(shell::AppHandle& app, const shell::Invoke& call) { call.reply.ok(view_state(app)); }

}  // namespace wendrova::bridge::commands
