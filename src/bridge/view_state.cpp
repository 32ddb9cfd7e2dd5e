#include "bridge/view_state.h"

#include <filesystem>

#include "api/client.h"
#include "api/install.h"
#include "api/region.h"
#include "audio/recordings.h"
#include "audio/segments.h"
#include "bridge/view_records.h"
#include "core/autostart.h"
#include "core/core.h"
#include "core/hotkey.h"
#include "platform/consent.h"
#include "platform/platform.h"
#include "storage/review.h"
#include "text/history.h"
#include "text/snippets.h"

namespace wendrova::bridge {
namespace {

constexpr const char* kVersion = WENDROVA_VERSION;
constexpr const char* kUnreadableRecordText =
    "Die Angaben zu dieser Aufnahme sind beschädigt. Die Aufnahme selbst ist noch da: "
    "behalte sie als Datei oder lösche sie.";

double recorded_seconds(const std::filesystem::path& folder) {
  double seconds = 0.0;
  for (const auto& segment : audio::read_segments(folder)) seconds += segment.seconds;
  return seconds;
}

// Dictations still waiting for the server: not meetings, and pending or without a state.
base::Json pending_json(const std::filesystem::path& recordings) {
  base::Json list = base::Json::array();
  for (const auto& recording : audio::list_recordings(recordings)) {
    const auto& meta = recording.meta;
    if (meta.kind == audio::RecordingKind::kMeeting) continue;
    if (meta.state && *meta.state != audio::RecordingState::kPending) continue;
    base::Json view = base::Json::object();
    view["id"] = meta.id;
    view["createdAt"] = meta.created_at;
    view["seconds"] = json_number(recorded_seconds(recording.folder));
    view["error"] = meta.error ? base::Json(*meta.error) : base::Json(nullptr);
    view["failed"] = meta.failed;
    list.push_back(std::move(view));
  }
  // Their kind and state are lost with their record; they are shown with the refused ones,
  // whose audio the user can keep or delete.
  for (const auto& recording : audio::list_unreadable_recordings(recordings)) {
    base::Json view = base::Json::object();
    view["id"] = recording.id;
    view["createdAt"] = recording.created_at;
    view["seconds"] = json_number(recorded_seconds(recording.folder));
    view["error"] = kUnreadableRecordText;
    view["failed"] = true;
    view["unreadable"] = true;
    list.push_back(std::move(view));
  }
  return list;
}

SwissView swiss_view(const api::InstallStore& store) {
  SwissView view;
  const std::string base = api::api_base();
  view.region = api::detect_swiss_region();
  auto install = api::read_install_file(store.records, store.name);
  view.offered = install && install->server == base && install->swiss_offered;
  view.available = api::stored_swiss_node(store, base).has_value();
  view.shown = view.region && view.offered;
  return view;
}

}  // namespace

base::Json view_state(shell::AppHandle& app) {
  auto& core = app.state<core::Core>();
  const auto& data_dir = core.install.data_dir;
  base::Json out = base::Json::object();
  {
    // Held for every read, so the record shows one moment of the program.
    auto state = core.state.lock();
    const auto recordings = audio::recordings_dir(data_dir);
    base::Json pending = pending_json(recordings);
    out["settings"] = storage::settings_to_json(state->settings);
    out["history"] = text::history_to_json(text::read_history(data_dir));
    out["pending"] = std::move(pending);
    out["meetingStarted"] =
        state->meeting ? base::Json(state->meeting->started) : base::Json(nullptr);
    out["archivePath"] = recordings.string();
    const auto* offer = state->account_summary && state->account_summary->review_offer
                            ? &*state->account_summary->review_offer
                            : nullptr;
    if (offer != nullptr) {
      out["reviewOffer"] = base::Json::object();
      out["reviewOffer"]["url"] = offer->url ? base::Json(*offer->url) : base::Json(nullptr);
    } else {
      out["reviewOffer"] = nullptr;
    }
    out["mayPaste"] = true;
    auto autostart = platform::autostart().is_enabled(core::kAutostartName);
    out["autostart"] = autostart && *autostart;
    out["hotkeyLabel"] = core::hotkey_label(state->settings.hotkey);
    auto problem = core::hotkey_problem();
    out["hotkeyProblem"] = problem ? base::Json(*problem) : base::Json(nullptr);
    auto* notice = dynamic_cast<platform::HotKeyNotice*>(&platform::hotkeys());
    std::string notice_text = notice != nullptr ? notice->notice() : std::string();
    out["hotkeyNotice"] = notice_text.empty() ? base::Json(nullptr) : base::Json(notice_text);
    out["defaultHotkey"] = kDefaultHotkey;
    out["isMac"] = false;
    out["version"] = kVersion;
    out["swiss"] = swiss_view_json(swiss_view(core.install));
    out["review"] = counts_json(storage::read_counts(data_dir));
    out["teamSnippets"] = snippet_list_json(text::read_team_snippets(data_dir));
  }
  out["whiteLabel"] = false;
  return out;
}

std::string view_state_json(shell::AppHandle& app) {
  return base::to_compact_json(view_state(app));
}

}  // namespace wendrova::bridge
