// The history page's and the recordings' commands: clearing the history, deleting, retrying
// and keeping a recording, and opening the recordings folder.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "audio/recordings.h"
#include "audio/segments.h"
#include "base/path_text.h"
#include "bridge/args.h"
#include "bridge/commands.h"
#include "bridge/downloads.h"
#include "core/core.h"
#include "core/outbox_wake.h"
#include "outbox/outbox.h"
#include "platform/platform.h"
#include "shell/openers.h"
#include "text/history.h"

namespace wendrova::bridge::commands {
namespace {

constexpr const char* kNotDeletedText = "Konnte nicht löschen.";
constexpr const char* kMeetingRunningText = "Das Meeting läuft noch.";
constexpr const char* kBusyText = "Wird gerade verarbeitet. Gleich nochmal.";
constexpr const char* kUnreadableText = "Aufnahme ließ sich nicht lesen.";
constexpr const char* kEmptyText = "Die Aufnahme ist leer.";
constexpr const char* kFolderFailedText = "Ordner ließ sich nicht öffnen.";
constexpr const char* kProductName = "Wendrova";

std::filesystem::path recordings_of(shell::AppHandle& app) {
  return audio::recordings_dir(app.state<core::Core>().install.data_dir);
}

// The folder of the call's `id`, through the recordings store's one path guard.
std::expected<std::filesystem::path, std::string> folder_arg(shell::AppHandle& app,
                                                             const shell::Invoke& call) {
  auto id = text_arg(call, "id");
  if (!id) return std::unexpected(id.error());
  return audio::recording_dir(recordings_of(app), *id);
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

// "Wendrova Aufnahme 14.03.2026 1a2b.wav": the UTC date and the id's last four characters.
std::string kept_audio_name(const audio::Meta& meta) {
  const std::string& id = meta.id;
  std::string tail = id.size() <= 4 ? id : id.substr(id.size() - 4);
  return std::string(kProductName) + " Aufnahme " + audio::format_date(meta.created_at) + " " +
         tail + ".wav";
}

}  // namespace

void clear_history(shell::AppHandle& app, const shell::Invoke& call) {
  if (!text::clear_history(app.state<core::Core>().install.data_dir)) {
    return call.reply.fail(kNotDeletedText);
  }
  call.reply.ok(nullptr);
}

void delete_recording(shell::AppHandle& app, const shell::Invoke& call) {
  auto folder = folder_arg(app, call);
  if (!folder) return call.reply.fail(folder.error());
  auto& core = app.state<core::Core>();
  {
    auto state = core.state.lock();
    if (state->meeting && same_folder(state->meeting->folder, *folder))
      return call.reply.fail(kMeetingRunningText);
  }
  // Held for the whole deletion, so no send or rewrite starts on a half-deleted folder.
  const std::string id = folder->filename().string();
  if (!core::claim_busy_id(core, id)) return call.reply.fail(kBusyText);
  std::error_code ec;
  std::filesystem::remove_all(*folder, ec);
  core::release_busy_id(core, id);
  if (ec) return call.reply.fail(kNotDeletedText);
  call.reply.ok(nullptr);
}

void retry_recording(shell::AppHandle& app, const shell::Invoke& call) {
  auto folder = folder_arg(app, call);
  if (!folder) return call.reply.fail(folder.error());
  auto meta = audio::read_meta(*folder);
  if (!meta) return call.reply.fail(std::string(audio::kRecordingNotFoundText));
  meta->attempts = 0;
  meta->next_try = 0;
  meta->failed = false;
  meta->error.reset();
  if (auto written = audio::write_meta(*folder, *meta); !written)
    return call.reply.fail(written.error());
  core::wake_outbox(app);
  call.reply.ok(nullptr);
}

void keep_audio(shell::AppHandle& app, const shell::Invoke& call) {
  auto folder = folder_arg(app, call);
  if (!folder) return call.reply.fail(folder.error());
  auto meta = audio::read_meta(*folder);
  // The audio of a recording whose record was damaged is still the user's to keep.
  if (!meta) {
    if (auto unreadable = audio::unreadable_recording(*folder)) {
      meta.emplace();
      meta->id = unreadable->id;
      meta->created_at = unreadable->created_at;
    }
  }
  if (!meta) return call.reply.fail(std::string(audio::kRecordingNotFoundText));
  auto samples = audio::load_segment_audio(*folder, 0, std::numeric_limits<std::uint32_t>::max());
  if (!samples) return call.reply.fail(kUnreadableText);
  if (samples->empty()) return call.reply.fail(kEmptyText);
  auto saved = save_to_downloads(kept_audio_name(*meta), audio::write_wav(*samples));
  if (!saved) return call.reply.fail(saved.error());
  // The file is saved either way; the file manager is only a courtesy.
  (void)shell::reveal_in_folder(*saved);
  call.reply.ok(base::utf8_from_path(saved->filename()));
}

void open_archive(shell::AppHandle& app, const shell::Invoke& call) {
  const auto folder = recordings_of(app);
  (void)platform::files().create_dirs(folder);
  if (!shell::open_folder(folder)) return call.reply.fail(kFolderFailedText);
  call.reply.ok(nullptr);
}

}  // namespace wendrova::bridge::commands
