// The Meetings page's commands. The calendar card, the recording button, the notice, speaker
// names, the protocol rewrite and the Markdown export work; the meeting list, the detail and
// protocol sending are not part of this build: each reads its arguments as the page sends
// them and then says so.
#include "bridge/args.h"
#include "bridge/commands.h"
#include "bridge/downloads.h"
#include "bridge/openers.h"
#include "meetings/calendar_connection.h"
#include "meetings/call_offer.h"
#include "meetings/meeting_control.h"
#include "meetings/meeting_edits.h"

namespace wendrova::bridge::commands {
namespace {

void not_built(const shell::Invoke& call) { call.reply.fail(std::string(kMeetingsMissingText)); }

template <class... Results>
void after_args(const shell::Invoke& call, const Results&... args) {
  refuse_after_args(call, kMeetingsMissingText, args...);
}

}  // namespace

void list_meetings(shell::AppHandle&, const shell::Invoke& call) { not_built(call); }

void get_meeting(shell::AppHandle&, const shell::Invoke& call) {
  after_args(call, text_arg(call, "id"));
}

void share_protocol_now(shell::AppHandle&, const shell::Invoke& call) {
  after_args(call, text_arg(call, "id"));
}

void share_protocol_stop(shell::AppHandle&, const shell::Invoke& call) {
  after_args(call, text_arg(call, "id"));
}

void share_protocol_to(shell::AppHandle&, const shell::Invoke& call) {
  after_args(call, text_arg(call, "id"), text_arg(call, "addresses"));
}

void export_meeting(shell::AppHandle& app, const shell::Invoke& call) {
  auto id = text_arg(call, "id");
  if (!id) return call.reply.fail(id.error());
  auto exported = meetings::meeting_export(app, *id);
  if (!exported) return call.reply.fail(exported.error());
  auto saved = save_to_downloads(exported->file_name, exported->markdown);
  if (!saved) return call.reply.fail(saved.error());
  (void)reveal_in_folder(*saved);
  call.reply.ok(saved->filename().string());
}

void calendar_state(shell::AppHandle& app, const shell::Invoke& call) {
  call.reply.ok(meetings::calendar_state(app));
}

void calendar_connect(shell::AppHandle& app, const shell::Invoke& call) {
  answer(call, meetings::calendar_connect(app));
}

void calendar_disconnect(shell::AppHandle& app, const shell::Invoke& call) {
  call.reply.ok(meetings::calendar_disconnect(app));
}
void toggle_meeting(shell::AppHandle& app, const shell::Invoke& call) {
  auto started = meetings::toggle_meeting(app);
  if (!started) return call.reply.fail(started.error());
  call.reply.ok(*started);
}

void meeting_notice(shell::AppHandle& app, const shell::Invoke& call) {
  call.reply.ok(meetings::meeting_notice(app));
}

void rename_speaker(shell::AppHandle& app, const shell::Invoke& call) {
  auto id = text_arg(call, "id");
  auto label = text_arg(call, "label");
  auto name = text_arg(call, "name");
  if (auto failed = first_failure(id, label, name)) return call.reply.fail(*failed);
  auto renamed = meetings::rename_speaker(app, *id, *label, *name);
  if (!renamed) return call.reply.fail(renamed.error());
  call.reply.ok(nullptr);
}

void rewrite_protocol(shell::AppHandle& app, const shell::Invoke& call) {
  auto id = text_arg(call, "id");
  auto template_name = text_arg(call, "template");
  if (auto failed = first_failure(id, template_name)) return call.reply.fail(*failed);
  auto rewritten = meetings::rewrite_protocol(app, *id, *template_name);
  if (!rewritten) return call.reply.fail(rewritten.error());
  call.reply.ok(nullptr);
}

}  // namespace wendrova::bridge::commands
