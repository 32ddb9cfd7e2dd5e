// The Meetings page's commands: the list and one meeting's detail, sending its protocol, the
// calendar card, the recording button, the notice, speaker names, the protocol rewrite and the
// Markdown export.
#include "audio/protocol_record.h"
#include "base/path_text.h"
#include "bridge/args.h"
#include "bridge/commands.h"
#include "bridge/downloads.h"
#include "bridge/view_records.h"
#include "core/core.h"
#include "meetings/calendar_connection.h"
#include "meetings/call_offer.h"
#include "meetings/meeting_control.h"
#include "meetings/meeting_edits.h"
#include "meetings/meeting_views.h"
#include "meetings/protocol_share.h"
#include "shell/openers.h"

namespace wendrova::bridge::commands {
namespace {

// The keys are the camelCase names sent to the pages; expiresAt is present even without an expiry
// and then holds null.
base::Json share_view_json(const meetings::ShareView& share) {
  base::Json out = base::Json::object();
  out["text"] = share.text;
  out["due"] = share.due;
  out["expiresAt"] = share.expires_at ? base::Json(*share.expires_at) : base::Json(nullptr);
  out["waiting"] = share.waiting;
  out["canSend"] = share.can_send;
  out["sent"] = share.sent;
  out["suggestions"] = share.suggestions;
  return out;
}

// Joins the meeting's row, share view, summary, lines, speakers and attendees into one reply. The
// row and the speakers go through the shared helpers in view_records, so a change to their keys
// there shows up here too.
base::Json meeting_detail_json(const meetings::MeetingDetail& detail) {
  base::Json out = base::Json::object();
  out["view"] = meeting_row_json(detail.view);
  out["share"] = share_view_json(detail.share);
  // A meeting without a summary still has the key, with null as its value.
  out["summary"] = detail.summary ? audio::summary_to_json(*detail.summary) : base::Json(nullptr);
  base::Json lines = base::Json::array();
  for (const auto& line : detail.lines) {
    base::Json l = base::Json::object();
    l["speaker"] = line.speaker;
    // A time that is NaN or infinite becomes null here, because JSON has no number for it.
    l["start"] = json_number(line.start);
    l["end"] = json_number(line.end);
    l["text"] = line.text;
    lines.push_back(std::move(l));
  }
  out["lines"] = std::move(lines);
  out["speakers"] = speaker_views_json(detail.speakers);
  out["markdown"] = detail.markdown;
  out["attendees"] = detail.attendees;
  return out;
}

// For operations that have nothing to return: success is answered with null, failure with its
// text. The call is answered on both paths, so callers must not reply again.
void answer_null(const shell::Invoke& call, const std::expected<void, std::string>& done) {
  if (!done) return call.reply.fail(done.error());
  call.reply.ok(nullptr);
}

}  // namespace

void list_meetings(shell::AppHandle& app, const shell::Invoke& call) {
  auto& core = app.state<core::Core>();
  base::Json rows = base::Json::array();
  // Rows keep the order in which meetings::list_meetings returns them; with none, the reply is an
  // empty array, not null.
  for (const auto& row : meetings::list_meetings(audio::recordings_dir(core.install.data_dir))) {
    rows.push_back(meeting_row_json(row));
  }
  call.reply.ok(rows);
}

void get_meeting(shell::AppHandle& app, const shell::Invoke& call) {
  auto id = text_arg(call, "id");
  if (!id) return call.reply.fail(id.error());
  auto detail = meetings::meeting_detail(app, *id);
  if (!detail) return call.reply.fail(detail.error());
  call.reply.ok(meeting_detail_json(*detail));
}

void share_protocol_now(shell::AppHandle& app, const shell::Invoke& call) {
  auto id = text_arg(call, "id");
  if (!id) return call.reply.fail(id.error());
  answer_null(call, meetings::share_protocol_now(app, *id));
}

void share_protocol_stop(shell::AppHandle& app, const shell::Invoke& call) {
  auto id = text_arg(call, "id");
  if (!id) return call.reply.fail(id.error());
  answer_null(call, meetings::share_protocol_stop(app, *id));
}

void share_protocol_to(shell::AppHandle& app, const shell::Invoke& call) {
  auto id = text_arg(call, "id");
  auto addresses = text_arg(call, "addresses");
  // Both arguments are read before this test, and the dereferences below rely on it: neither value
  // may be used until first_failure has found no error.
  if (auto failed = first_failure(id, addresses)) return call.reply.fail(*failed);
  // Success brings a sentence, which goes to the page as the reply, unlike the two share commands
  // above that answer null.
  auto sentence = meetings::share_protocol_to(app, *id, *addresses);
  if (!sentence) return call.reply.fail(sentence.error());
  call.reply.ok(*sentence);
}

// Builds the Markdown, saves it, then shows the file. Of these steps only the first two can fail
// the call: the result of revealing the file is dropped, since the export is already on disk by
// then.
void export_meeting(shell::AppHandle& app, const shell::Invoke& call) {
  auto id = text_arg(call, "id");
  if (!id) return call.reply.fail(id.error());
  auto exported = meetings::meeting_export(app, *id);
  if (!exported) return call.reply.fail(exported.error());
  auto saved = save_to_downloads(exported->file_name, exported->markdown);
  if (!saved) return call.reply.fail(saved.error());
  (void)shell::reveal_in_folder(*saved);
  // The saved name can differ from exported->file_name, as save_to_downloads numbers it when the
  // name is taken: notes.md may become notes (2).md. So the reply is taken from the path.
  call.reply.ok(base::utf8_from_path(saved->filename()));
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
  // One test covers all three arguments; the call below dereferences each of them.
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
