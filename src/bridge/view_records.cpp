/*
 * Turns records into the JSON objects the pages read and puts text on the clipboard. The JSON
 * helpers keep the key of an optional value that is missing and write null for it, and a duration
 * that isn't finite becomes null as well. The clipboard function is separate from them and retries
 * a few times before it reports failure.
 */
#include "bridge/view_records.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/platform.h"

namespace wendrova::bridge {
namespace {

// Another program may hold the clipboard for a moment.
constexpr int kClipboardAttempts = 3;
// With three attempts there are two waits, so about 30 ms of sleep are asked for at most. The
// copy_text command runs on the thread that delivers the call, which stands still for that time.
constexpr std::chrono::milliseconds kClipboardRetryWait{15};

base::Json optional_text(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

}  // namespace

// JSON has no NaN or infinity, so these go out as null; readers must expect null where a number is
// usual.
base::Json json_number(double value) {
  return std::isfinite(value) ? base::Json(value) : base::Json(nullptr);
}

base::Json meeting_row_json(const MeetingRow& row) {
  base::Json out = base::Json::object();
  out["id"] = row.id;
  out["title"] = row.title;
  out["createdAt"] = row.created_at;
  out["seconds"] = json_number(row.seconds);
  out["status"] = row.status;
  out["error"] = optional_text(row.error);
  out["audioDeleted"] = row.audio_deleted;
  out["stopped"] = optional_text(row.stopped);
  return out;
}

base::Json speaker_views_json(const std::vector<SpeakerView>& speakers) {
  base::Json list = base::Json::array();
  for (const auto& s : speakers) {
    base::Json out = base::Json::object();
    out["label"] = s.label;
    out["name"] = s.name;
    out["me"] = s.me;
    out["named"] = s.named;
    out["seconds"] = json_number(s.seconds);
    out["suggestion"] = optional_text(s.suggestion);
    out["fromCalendar"] = s.from_calendar;
    list.push_back(std::move(out));
  }
  return list;
}

base::Json swiss_view_json(const SwissView& view) {
  base::Json out = base::Json::object();
  out["region"] = view.region;
  out["offered"] = view.offered;
  out["available"] = view.available;
  out["shown"] = view.shown;
  out["only"] = view.only;
  return out;
}

base::Json counts_json(const storage::Counts& counts) {
  base::Json out = base::Json::object();
  out["firstOkAt"] = counts.first_ok_at;
  out["ok"] = counts.ok;
  out["lastErrorAt"] = counts.last_error_at;
  out["lastOk"] = counts.last_ok;
  return out;
}

base::Json snippet_list_json(const std::vector<storage::Snippet>& snippets) {
  base::Json list = base::Json::array();
  // The shape of a snippet is decided in storage::snippet_to_json, not here.
  for (const auto& s : snippets) list.push_back(storage::snippet_to_json(s));
  return list;
}

std::expected<void, std::string> copy_text(const std::string& text, bool secret) {
  auto& clipboard = platform::clipboard();
  for (int attempt = 0; attempt < kClipboardAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kClipboardRetryWait);
    // The choice holds for each retry: a secret text is never handed to set_text, even when
    // set_secret_text fails.
    if (secret ? clipboard.set_secret_text(text) : clipboard.set_text(text)) return {};
  }
  return std::unexpected(std::string(kClipboardFailedText));
}

}  // namespace wendrova::bridge
