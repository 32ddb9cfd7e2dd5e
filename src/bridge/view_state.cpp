/*
 * Builds the main window's record from two kinds of source: files and platform queries, read first
 * without Core's main lock, and CoreState, read while that lock is held. The history and the
 * waiting recordings are already JSON values by then, so the locked block merely moves them into
 * the result. Helpers turn the unfinished recordings and the Swiss flags into their parts, and
 * view_state_json serialises the finished object.
 */
#include "bridge/view_state.h"

#include <filesystem>

#include "api/client.h"
#include "api/install.h"
#include "api/region.h"
#include "audio/recordings.h"
#include "audio/recordings_index.h"
#include "audio/segments.h"
#include "base/path_text.h"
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

// The length is the sum of the segment lengths: segments of 12.5 and 7.5 seconds give 20, and a
// folder without segments gives 0.
double recorded_seconds(const std::filesystem::path& folder) {
  double seconds = 0.0;
  for (const auto& segment : audio::read_segments(folder)) seconds += segment.seconds;
  return seconds;
}

// Dictations still waiting for the server: not meetings, and pending or without a state.
base::Json pending_json(audio::RecordingIndex& recordings) {
  base::Json list = base::Json::array();
  const auto waiting = recordings.list_unfinished([](const audio::RecordingSummary& r) {
    // A missing state counts as waiting. A state other than kPending drops out, and so does a
    // meeting whatever its state.
    return r.kind != audio::RecordingKind::kMeeting &&
           (!r.state || *r.state == audio::RecordingState::kPending);
  });
  for (const auto& recording : waiting) {
    base::Json view = base::Json::object();
    view["id"] = recording.id;
    view["createdAt"] = recording.created_at;
    view["seconds"] = json_number(recorded_seconds(recording.folder));
    view["error"] = recording.error ? base::Json(*recording.error) : base::Json(nullptr);
    view["failed"] = recording.failed;
    list.push_back(std::move(view));
  }
  // Their kind and state are lost with their record; they are shown with the refused ones,
  // whose audio the user can keep or delete.
  for (const auto& recording : recordings.unreadable()) {
    base::Json view = base::Json::object();
    view["id"] = recording.id;
    view["createdAt"] = recording.created_at;
    view["seconds"] = json_number(recorded_seconds(recording.folder));
    view["error"] = kUnreadableRecordText;
    view["failed"] = true;
    // Entries from the first loop lack this key altogether instead of carrying false.
    view["unreadable"] = true;
    list.push_back(std::move(view));
  }
  return list;
}

// Combines the detected region, the install record and the stored node. The field only keeps its
// default false, as nothing here sets it.
SwissView swiss_view(const api::InstallStore& store) {
  SwissView view;
  const std::string base = api::api_base();
  view.region = api::detect_swiss_region();
  auto install = api::read_install_file(store.records, store.name);
  // The record counts only for the server now in use: one written for a different base gives
  // false, just as a missing record does.
  view.offered = install && install->server == base && install->swiss_offered;
  view.available = api::stored_swiss_node(store, base).has_value();
  // Both must hold: a computer in the region whose server does not offer Swiss processing has
  // region true and shown false.
  view.shown = view.region && view.offered;
  return view;
}

}  // namespace

base::Json view_state(shell::AppHandle& app) {
  auto& core = app.state<core::Core>();
  const auto& data_dir = core.install.data_dir;
  // The files are read before the main lock is taken: a press waits for that lock, and the
  // record's other members change only with it.
  base::Json pending = pending_json(*core.recordings);
  base::Json history = text::history_to_json(text::read_history(data_dir));
  auto autostart = platform::autostart().is_enabled(core::kAutostartName);
  // The hot key backend need not implement HotKeyNotice. The cast then gives null, the text stays
  // empty, and the page receives null for hotkeyNotice.
  auto* notice = dynamic_cast<platform::HotKeyNotice*>(&platform::hotkeys());
  std::string notice_text = notice != nullptr ? notice->notice() : std::string();
  base::Json swiss = swiss_view_json(swiss_view(core.install));
  base::Json review = counts_json(storage::read_counts(data_dir));
  base::Json team_snippets = snippet_list_json(text::read_team_snippets(data_dir));

  base::Json out = base::Json::object();
  {
    auto state = core.state.lock();
    out["settings"] = storage::settings_to_json(state->settings);
    out["history"] = std::move(history);
    out["pending"] = std::move(pending);
    out["meetingStarted"] =
        state->meeting ? base::Json(state->meeting->started) : base::Json(nullptr);
    out["archivePath"] = base::utf8_from_path(core.recordings->folder());
    // Points into the locked state, so it must not be used after this block ends. It is null
    // without a summary as well as with a summary that holds no offer.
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
    // A failed query is shown as off, the same as an entry that is not there.
    out["autostart"] = autostart && *autostart;
    out["hotkeyLabel"] = core::hotkey_label(state->settings.hotkey);
    // Takes the problem text's own mutex while the main lock is held. hotkey_problem never asks
    // for the main lock, so the two cannot wait for each other here.
    auto problem = core::hotkey_problem();
    out["hotkeyProblem"] = problem ? base::Json(*problem) : base::Json(nullptr);
  }
  out["hotkeyNotice"] = notice_text.empty() ? base::Json(nullptr) : base::Json(notice_text);
  out["defaultHotkey"] = kDefaultHotkey;
  out["isMac"] = false;
  out["version"] = kVersion;
  out["swiss"] = std::move(swiss);
  out["review"] = std::move(review);
  out["teamSnippets"] = std::move(team_snippets);
  out["whiteLabel"] = false;
  return out;
}

std::string view_state_json(shell::AppHandle& app) {
  return base::to_compact_json(view_state(app));
}

}  // namespace wendrova::bridge
