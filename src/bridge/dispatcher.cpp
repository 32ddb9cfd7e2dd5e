/*
 * Takes each call from the pages, looks its name up in one fixed table and runs the function found
 * there. The table also decides where the function runs: on the thread that delivers the call, or
 * as a task on the app's runtime. An unknown name is handed back unanswered, and arguments of the
 * wrong shape are refused before a command starts. Commands answer through the reply inside the
 * call, so a task can answer after invoke_handler has returned.
 */
#include "bridge/dispatcher.h"

#include <array>
#include <string>

#include "bridge/args.h"
#include "shell/runtime.h"

namespace wendrova::bridge {
namespace {

using namespace commands;

constexpr Runs kInline = Runs::kInline;
constexpr Runs kFunction = Runs::kFunction;
constexpr Runs kAsync = Runs::kAsync;

// Each row ties the name a page sends to the function and the way it runs. Names must be unique:
// the search stops at the first match, so a second row of the same name would never run. A kInline
// or kFunction row keeps the delivering thread busy until its function returns, so slow work
// belongs in a kAsync row.
constexpr std::array kCommands = {
    CommandEntry{"get_state", kAsync, get_state},
    CommandEntry{"list_mics", kInline, list_mics},
    CommandEntry{"copy_text", kInline, copy_text},
    CommandEntry{"retry_now", kInline, retry_now},
    CommandEntry{"open_help", kInline, open_help},
    CommandEntry{"pause_hotkey", kInline, pause_hotkey},
    CommandEntry{"bar_buttons", kInline, bar_buttons},
    CommandEntry{"share_protocol_now", kInline, share_protocol_now},
    CommandEntry{"save_settings", kInline, save_settings},
    CommandEntry{"set_autostart", kInline, set_autostart},
    CommandEntry{"check_updates", kInline, check_updates},
    CommandEntry{"rename_speaker", kInline, rename_speaker},
    CommandEntry{"ask_paste_permission", kInline, ask_paste_permission},
    CommandEntry{"clear_history", kFunction, clear_history},
    CommandEntry{"delete_recording", kFunction, delete_recording},
    CommandEntry{"retry_recording", kFunction, retry_recording},
    CommandEntry{"keep_audio", kFunction, keep_audio},
    CommandEntry{"open_archive", kFunction, open_archive},
    CommandEntry{"list_meetings", kFunction, list_meetings},
    CommandEntry{"get_meeting", kFunction, get_meeting},
    CommandEntry{"share_protocol_stop", kFunction, share_protocol_stop},
    CommandEntry{"export_meeting", kFunction, export_meeting},
    CommandEntry{"calendar_state", kFunction, calendar_state},
    CommandEntry{"toggle_meeting", kFunction, toggle_meeting},
    CommandEntry{"meeting_notice", kFunction, meeting_notice},
    CommandEntry{"team_archive_settings", kFunction, team_archive_settings},
    CommandEntry{"team_archive_forget", kFunction, team_archive_forget},
    CommandEntry{"account_skip_relogin", kFunction, account_skip_relogin},
    CommandEntry{"use_original", kFunction, use_original},
    CommandEntry{"toggle_formulate", kFunction, toggle_formulate},
    CommandEntry{"bar_control", kFunction, bar_control},
    CommandEntry{"team_archive_open_web", kFunction, team_archive_open_web},
    CommandEntry{"open_konto", kFunction, open_konto},
    CommandEntry{"open_neuigkeiten", kFunction, open_neuigkeiten},
    CommandEntry{"open_review_page", kFunction, open_review_page},
    CommandEntry{"open_legal", kFunction, open_legal},
    CommandEntry{"word_suggestions", kAsync, word_suggestions},
    CommandEntry{"import_dragon_words", kAsync, import_dragon_words},
    CommandEntry{"share_protocol_to", kAsync, share_protocol_to},
    CommandEntry{"rewrite_protocol", kAsync, rewrite_protocol},
    CommandEntry{"calendar_connect", kAsync, calendar_connect},
    CommandEntry{"calendar_disconnect", kAsync, calendar_disconnect},
    CommandEntry{"account_state", kAsync, account_state},
    CommandEntry{"account_login", kAsync, account_login},
    CommandEntry{"account_verify", kAsync, account_verify},
    CommandEntry{"account_google", kAsync, account_google},
    CommandEntry{"account_microsoft", kAsync, account_microsoft},
    CommandEntry{"account_logout", kAsync, account_logout},
    CommandEntry{"account_delete", kAsync, account_delete},
    CommandEntry{"team_archive_state", kAsync, team_archive_state},
    CommandEntry{"team_archive_enable", kAsync, team_archive_enable},
    CommandEntry{"team_archive_join", kAsync, team_archive_join},
    CommandEntry{"team_archive_pair", kAsync, team_archive_pair},
    CommandEntry{"team_archive_mail", kAsync, team_archive_mail},
    CommandEntry{"team_archive_team_slack", kAsync, team_archive_team_slack},
    CommandEntry{"whats_new", kAsync, whats_new},
    CommandEntry{"send_review", kAsync, send_review},
    CommandEntry{"send_support", kAsync, send_support},
};

}  // namespace

// Shared reply for commands whose result is already JSON; success and failure each send one reply.
void answer(const shell::Invoke& call, const std::expected<base::Json, std::string>& outcome) {
  if (outcome) {
    call.reply.ok(*outcome);
  } else {
    call.reply.fail(outcome.error());
  }
}

std::span<const CommandEntry> command_table() { return kCommands; }

// A linear search over the table. The pointer leads into constant data, so callers may keep it and
// must not free it.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands)
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  return nullptr;
}

bool invoke_handler(shell::AppHandle& app, shell::Invoke& call) {
  const CommandEntry* entry = find_command(call.command);
  // Nothing is replied here, because the shell answers unknown names itself. The lookup comes
  // before the argument check, so an unknown name with bad arguments still returns false.
  if (entry == nullptr) return false;
  // Arguments come as an object of keys (or not at all); any other value is refused before a
  // command without arguments could run on it.
  if (!call.args.is_object() && !call.args.is_null()) {
    // The result is still true: the refusal is the answer, and returning false would have the
    // shell send a second one.
    call.reply.fail(args_shape_text(call.command, call.args));
    return true;
  }
  // kInline and kFunction take the same path here.
  if (entry->runs != Runs::kAsync) {
    entry->run(app, call);
    return true;
  }
  // The task owns the call; when it cannot start, the dropped reply answers with an error.
  shell::AppHandle handle = app;
  // Handle and call are captured by copy, since the caller's references may be gone when the task
  // runs; mutable lets run take the copied handle by non-const reference.
  app.runtime().spawn(std::string(entry->name),
                      [handle, call, run = entry->run]() mutable { run(handle, call); });
  return true;
}

}  // namespace wendrova::bridge
