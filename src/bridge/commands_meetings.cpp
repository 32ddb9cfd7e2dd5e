// The Meetings page's commands. The calendar card, the recording button and the notice work;
// the meeting list, detail and protocol commands are not part of this build: each reads its
// arguments as the page sends them and then says so.
#include "bridge/args.h"
#include "bridge/commands.h"
#include "meetings/call_offer.h"
#include "meetings/calendar_connection.h"
#include "meetings/meeting_control.h"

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

void export_meeting(shell::AppHandle&, const shell::Invoke& call) {
  after_args(call, text_arg(call, "id"));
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

void rename_speaker(shell::AppHandle&, const shell::Invoke& call) {
  after_args(call, text_arg(call, "id"), text_arg(call, "label"), text_arg(call, "name"));
}

void rewrite_protocol(shell::AppHandle&, const shell::Invoke& call) {
  after_args(call, text_arg(call, "id"), text_arg(call, "template"));
}

}  // namespace wendrova::bridge::commands
