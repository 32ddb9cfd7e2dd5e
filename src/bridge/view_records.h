// The records several commands share, written exactly as the pages receive them (compact JSON,
// keys in a fixed order, absent values as null, numbers that are not finite as null), and the
// body of copy_text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "base/json.h"
#include "updates/review.h"

namespace wendrova::bridge {

// One meeting of the meeting list.
struct MeetingRow {
  std::string id;
  std::string title;
  std::uint64_t created_at = 0;
  double seconds = 0;
  std::string status;  // "running", "working", "waiting", "failed", "done"
  std::optional<std::string> error;
  bool audio_deleted = false;
  std::optional<std::string> stopped;
};

// One speaker of a meeting's transcript.
struct SpeakerView {
  std::string label;
  std::string name;
  bool me = false;
  bool named = false;
  double seconds = 0;
  std::optional<std::string> suggestion;
  bool from_calendar = false;
};

// What the settings page shows of Swiss processing.
struct SwissView {
  bool region = false;
  bool offered = false;
  bool available = false;
  bool shown = false;
  bool only = false;
};

// A floating-point value, or null when it is not finite.
base::Json json_number(double value);

base::Json meeting_row_json(const MeetingRow& row);
base::Json speaker_views_json(const std::vector<SpeakerView>& speakers);
base::Json swiss_view_json(const SwissView& view);
base::Json counts_json(const updates::Counts& counts);
base::Json snippet_list_json(const std::vector<app::Snippet>& snippets);

inline constexpr const char* kClipboardFailedText = "Zwischenablage nicht erreichbar.";

// Puts the text on the clipboard. A secret (a recovery key, a pairing code) asks the desktop to
// keep it out of its clipboard history where it supports that.
std::expected<void, std::string> copy_text(const std::string& text, bool secret = false);

}  // namespace wendrova::bridge
