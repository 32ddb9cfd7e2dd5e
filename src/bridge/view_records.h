// The records several commands share, written exactly as the pages receive them (compact JSON,
// keys in a fixed order, absent values as null, numbers that are not finite as null), and the
// body of copy_text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "meetings/meeting_views.h"
#include "storage/review.h"
#include "storage/settings.h"

namespace wendrova::bridge {

// One meeting of the meeting list and one speaker of a meeting's transcript.
using meetings::MeetingRow;
using meetings::SpeakerView;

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
base::Json counts_json(const storage::Counts& counts);
base::Json snippet_list_json(const std::vector<storage::Snippet>& snippets);

inline constexpr const char* kClipboardFailedText = "Zwischenablage nicht erreichbar.";

// Puts the text on the clipboard. A secret (a recovery key, a pairing code) asks the desktop to
// keep it out of its clipboard history where it supports that.
std::expected<void, std::string> copy_text(const std::string& text, bool secret = false);

}  // namespace wendrova::bridge
