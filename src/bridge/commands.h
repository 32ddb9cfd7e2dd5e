// The page commands, one function each, grouped by the subsystem that does their work (one
// source file per group: commands_<group>.cpp). Each function reads its own arguments with the
// readers of args.h and answers the call exactly once through call.reply. The dispatcher's
// table (dispatcher.cpp) says on which thread each one runs; a function never waits for the
// network unless the table runs it as a task.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"
#include "bridge/args.h"
#include "shell/app.h"

namespace wendrova::bridge {

// Answers a body's outcome: the value, or its failure text unchanged.
void answer(const shell::Invoke& call, const std::expected<base::Json, std::string>& outcome);

namespace commands {

using Command = void(shell::AppHandle& app, const shell::Invoke& call);

// commands_state.cpp
Command get_state;

// commands_local.cpp
Command list_mics;
Command copy_text;
Command retry_now;
Command pause_hotkey;
Command bar_buttons;
Command save_settings;
Command set_autostart;
Command ask_paste_permission;
Command word_suggestions;
Command import_dragon_words;

// commands_recordings.cpp
Command clear_history;
Command delete_recording;
Command retry_recording;
Command keep_audio;
Command open_archive;

// commands_bar.cpp
Command use_original;
Command toggle_formulate;
Command bar_control;

// commands_web.cpp
Command open_help;
Command open_konto;
Command open_neuigkeiten;
Command open_review_page;
Command open_legal;
Command team_archive_open_web;

// commands_account.cpp
Command account_state;
Command account_login;
Command account_verify;
Command account_google;
Command account_microsoft;
Command account_logout;
Command account_delete;
Command account_skip_relogin;

// commands_meetings.cpp
Command list_meetings;
Command get_meeting;
Command share_protocol_now;
Command share_protocol_stop;
Command share_protocol_to;
Command export_meeting;
Command calendar_state;
Command calendar_connect;
Command calendar_disconnect;
Command toggle_meeting;
Command meeting_notice;
Command rename_speaker;
Command rewrite_protocol;

// commands_archive.cpp
Command team_archive_settings;
Command team_archive_forget;
Command team_archive_state;
Command team_archive_enable;
Command team_archive_join;
Command team_archive_pair;
Command team_archive_mail;
Command team_archive_team_slack;

// commands_updates.cpp
Command check_updates;
Command whats_new;
Command send_review;
Command send_support;

}  // namespace commands
}  // namespace wendrova::bridge
