/*
 * Carries out the edits and the export that the user asks for on one stored recording. Each entry
 * point resolves the id to a folder, reads its meta and returns a text for the user on failure.
 * Speaker names are stored apart from the meta, so renaming leaves the transcript as it is, while
 * a new protocol replaces the summary in the meta itself. After a successful change the archive is
 * told to send the meeting again; the export only reads.
 */
#include "meetings/meeting_edits.h"

#include <algorithm>
#include <utility>

#include "account/account.h"
#include "api/protocol_request.h"
#include "api/request.h"
#include "audio/recordings.h"
#include "audio/speakers.h"
#include "core/core.h"
#include "core/outbox_wake.h"
#include "meetings/protocol_markdown.h"
#include "shell/app.h"
#include "storage/archive_state.h"
#include "storage/protected_store.h"

namespace wendrova::meetings {
namespace {

std::string not_found() { return std::string(audio::kRecordingNotFoundText); }

// The archive sends a meeting it already holds again; failing that changes nothing here.
void resend_to_archive(shell::AppHandle& app, const std::string& id) {
  auto& core = app.state<core::Core>();
  storage::ArchiveStore store{storage::protected_store(core.install.data_dir)};
  if (storage::mark_for_resend(store, id)) {
    core::wake_outbox(app, core::OutboxWork::kArchive);
  }
}

std::expected<std::filesystem::path, std::string> folder_of(shell::AppHandle& app,
                                                            std::string_view id) {
  auto& core = app.state<core::Core>();
  return audio::recording_dir(audio::recordings_dir(core.install.data_dir), id);
}

}  // namespace

std::expected<void, std::string> rename_speaker(shell::AppHandle& app, std::string_view id,
                                                std::string_view label, std::string_view name) {
  auto folder = folder_of(app, id);
  if (!folder) return std::unexpected(folder.error());
  auto meta = audio::read_meta(*folder);
  if (!meta) return std::unexpected(not_found());
  // Names are keyed by label, so a label missing from the transcript would leave an entry that no
  // line uses.
  if (std::ranges::none_of(meta->lines, [&](const audio::Line& l) { return l.speaker == label; })) {
    return std::unexpected(std::string(kUnknownSpeakerText));
  }
  audio::SpeakerNames names = audio::read_speaker_names(*folder);
  std::string cleaned = audio::clean_speaker_name(name);
  if (cleaned.empty()) {
    names.erase(std::string(label));
  } else {
    names[std::string(label)] = std::move(cleaned);
  }
  if (!audio::write_speaker_names(*folder, names))
    return std::unexpected(std::string(api::kSaveFailedText));
  resend_to_archive(app, meta->id);
  return {};
}

std::expected<void, std::string> rewrite_protocol(shell::AppHandle& app, std::string_view id,
                                                  std::string_view template_name) {
  auto folder = folder_of(app, id);
  if (!folder) return std::unexpected(folder.error());
  auto meta = audio::read_meta(*folder);
  if (!meta) return std::unexpected(not_found());
  if (meta->kind != audio::RecordingKind::kMeeting || meta->state != audio::RecordingState::kDone ||
      meta->lines.empty()) {
    return std::unexpected(std::string(kNoTranscriptText));
  }
  auto& core = app.state<core::Core>();
  // An empty id in the meta falls back to the one asked for, so that the claim has a key.
  const std::string busy_id = meta->id.empty() ? std::string(id) : meta->id;
  // From here to the release there is no early return: failures are collected in stored, because
  // an id left claimed would stay busy for the outbox and for later rewrites.
  if (!core::claim_busy_id(core, busy_id)) return std::unexpected(std::string(kBusyText));

  api::ProcessingService service;
  service.settings = core.state.lock()->settings;
  service.client = core.api;
  service.store = core.install;
  service.data_dir = core.install.data_dir;
  api::SummaryRequest request;
  request.transcript = api::transcript_text(*meta);
  request.lang = meta->language;
  request.recording_id = meta->id;
  // The server the meeting was recorded for, whatever the Swiss setting says now.
  request.node = meta->node;
  request.template_name = std::string(template_name);
  auto summary = api::request_summary(service, request);

  std::expected<void, std::string> stored;
  if (!summary) {
    stored = std::unexpected(api::api_error_text(summary.error()));
  } else if (auto fresh = audio::read_meta(*folder); !fresh) {
    stored = std::unexpected(not_found());
  } else {
    // fresh was read after the request, so changes made to the meta during it are kept. The
    // template name must be taken before summary is moved from; when the answer names none, the
    // requested one is stored.
    fresh->template_name =
        summary->template_name.empty() ? std::string(template_name) : summary->template_name;
    fresh->summary = std::move(*summary);
    if (!audio::write_meta(*folder, *fresh))
      stored = std::unexpected(std::string(api::kSaveFailedText));
  }
  core::release_busy_id(core, busy_id);
  // Only a protocol that was written is sent again; the claim is already released, so the outbox
  // can take the meeting.
  if (stored) resend_to_archive(app, meta->id);
  return stored;
}

std::expected<MeetingExport, std::string> meeting_export(shell::AppHandle& app,
                                                         std::string_view id) {
  auto folder = folder_of(app, id);
  if (!folder) return std::unexpected(folder.error());
  auto meta = audio::read_meta(*folder);
  if (!meta) return std::unexpected(not_found());
  // The event may lie in event.json and not in the meta, so it is loaded before the Markdown is
  // built.
  audio::load_event(*folder, *meta);
  const std::string date = audio::format_date(meta->created_at);
  return MeetingExport{"Wendrova Meeting " + date + ".md",
                       protocol_markdown(*meta, audio::read_speaker_names(*folder), date)};
}

}  // namespace wendrova::meetings
