// What the team archive keeps of a recording: a small JSON document, written compactly with its
// keys in byte order, that is sealed and uploaded. Nothing else of a recording goes up.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "audio/recordings.h"
#include "audio/speakers.h"
#include "base/json.h"

namespace wendrova::archive {

inline constexpr int kEntryVersion = 1;
inline constexpr std::size_t kTitleChars = 60;
inline constexpr const char* kDictationTitle = "Diktat";
inline constexpr const char* kMeetingTitle = "Meeting";

// The kind word of the upload body and of the item's associated data.
std::string kind_word(const audio::Meta& meta);
bool is_meeting(const audio::Meta& meta);

// The text's words joined by single blanks, cut to 60 characters; "Diktat" when none is left.
std::string dictation_title(std::string_view text);

// The entry of a recording with the speaker names chosen for it: a dictation's text, or a
// meeting's transcript lines and protocol with the names put in (labels of the user's own
// voice stay as they are).
nlohmann::json archive_entry(const audio::Meta& meta, const audio::SpeakerNames& names);

}  // namespace wendrova::archive
