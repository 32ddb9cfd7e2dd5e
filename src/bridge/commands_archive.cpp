// The team archive's card: the view, switching on, joining, the pairing code and the server's
// two notices run as tasks; this computer's options and forgetting the key answer at once.
#include "api/client.h"
#include "archive/card.h"
#include "archive/pairing.h"
#include "audio/recordings.h"
#include "bridge/args.h"
#include "bridge/commands.h"
#include "core/core.h"
#include "core/outbox_wake.h"
#include "outbox/outbox.h"

namespace wendrova::bridge::commands {
namespace {

storage::ArchiveStore archive_store(core::Core& core) {
  return storage::ArchiveStore{core.install.records, std::string(storage::kArchiveRecord)};
}

}  // namespace

void team_archive_settings(shell::AppHandle& app, const shell::Invoke& call) {
  auto share = bool_arg(call, "shareMeetings");
  auto dictations = bool_arg(call, "dictations");
  auto slack_url = optional_text_arg(call, "slackUrl");
  if (auto failed = first_failure(share, dictations, slack_url)) return call.reply.fail(*failed);
  auto& core = app.state<core::Core>();
  auto recordings = audio::list_recordings(audio::recordings_dir(core.install.data_dir));
  auto saved = archive::set_archive_options(archive_store(core), recordings, *share, *dictations,
                                            *slack_url);
  if (!saved) return call.reply.fail(saved.error());
  core::wake_outbox(app, core::OutboxWork::kArchive);
  call.reply.ok(nullptr);
}

void team_archive_forget(shell::AppHandle& app, const shell::Invoke& call) {
  auto forgotten = archive::forget_archive(archive_store(app.state<core::Core>()));
  if (!forgotten) return call.reply.fail(forgotten.error());
  call.reply.ok(nullptr);
}

void team_archive_state(shell::AppHandle& app, const shell::Invoke& call) {
  auto& core = app.state<core::Core>();
  call.reply.ok(archive::archive_view(core.api, core.install, archive_store(core)));
}

void team_archive_enable(shell::AppHandle& app, const shell::Invoke& call) {
  const std::uint64_t since = api::now_millis();
  auto& core = app.state<core::Core>();
  auto enabled = archive::enable_archive(core.api, core.install, archive_store(core), since);
  if (!enabled) return call.reply.fail(enabled.error());
  // The server keeps the archive now, so the recovery key must reach the user even when this
  // computer could not keep the team key.
  // The page shows it in the same box as always, with what went wrong beside it; a toast
  // would fade with the team's only key while a second switch-on is refused.
  if (enabled->save_error) {
    base::Json out = base::Json::object();
    out["key"] = enabled->recovery_key;
    out["error"] =
        "Das Archiv ist an, aber dieser Computer konnte den Schlüssel nicht "
        "speichern: " +
        *enabled->save_error;
    return call.reply.ok(out);
  }
  call.reply.ok(enabled->recovery_key);
}

void team_archive_join(shell::AppHandle& app, const shell::Invoke& call) {
  const std::uint64_t since = api::now_millis();
  auto code = text_arg(call, "code");
  if (!code) return call.reply.fail(code.error());
  auto& core = app.state<core::Core>();
  auto joined = archive::join_archive(core.api, core.install, archive_store(core), *code, since);
  if (!joined) return call.reply.fail(joined.error());
  call.reply.ok(nullptr);
}

void team_archive_pair(shell::AppHandle& app, const shell::Invoke& call) {
  auto& core = app.state<core::Core>();
  auto code = archive::issue_pairing_code(core.api, core.install, archive_store(core));
  if (!code) return call.reply.fail(code.error());
  call.reply.ok(*code);
}

void team_archive_mail(shell::AppHandle& app, const shell::Invoke& call) {
  auto on = bool_arg(call, "on");
  if (!on) return call.reply.fail(on.error());
  auto& core = app.state<core::Core>();
  answer(call, archive::set_archive_mail(core.api, core.install, *on));
}

void team_archive_team_slack(shell::AppHandle& app, const shell::Invoke& call) {
  auto url = text_arg(call, "url");
  if (!url) return call.reply.fail(url.error());
  auto& core = app.state<core::Core>();
  answer(call, archive::set_team_slack(core.api, core.install, *url));
}

}  // namespace wendrova::bridge::commands
