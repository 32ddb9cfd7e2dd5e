// The team archive's commands. The archive's switching on, joining and settings are not part
// of this build: each command reads its arguments as the page sends them and then says so.
#include "bridge/args.h"
#include "bridge/commands.h"

namespace wendrova::bridge::commands {
namespace {

void not_built(const shell::Invoke& call) { call.reply.fail(std::string(kArchiveMissingText)); }

template <class... Results>
void after_args(const shell::Invoke& call, const Results&... args) {
  refuse_after_args(call, kArchiveMissingText, args...);
}

}  // namespace

void team_archive_settings(shell::AppHandle&, const shell::Invoke& call) {
  after_args(call, bool_arg(call, "shareMeetings"), bool_arg(call, "dictations"),
             optional_text_arg(call, "slackUrl"));
}

void team_archive_forget(shell::AppHandle&, const shell::Invoke& call) { not_built(call); }
void team_archive_state(shell::AppHandle&, const shell::Invoke& call) { not_built(call); }
void team_archive_enable(shell::AppHandle&, const shell::Invoke& call) { not_built(call); }

void team_archive_join(shell::AppHandle&, const shell::Invoke& call) {
  after_args(call, text_arg(call, "code"));
}

void team_archive_pair(shell::AppHandle&, const shell::Invoke& call) { not_built(call); }

void team_archive_mail(shell::AppHandle&, const shell::Invoke& call) {
  after_args(call, bool_arg(call, "on"));
}

void team_archive_team_slack(shell::AppHandle&, const shell::Invoke& call) {
  after_args(call, text_arg(call, "url"));
}

}  // namespace wendrova::bridge::commands
