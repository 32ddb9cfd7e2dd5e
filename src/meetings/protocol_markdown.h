// A meeting as Markdown: title, date, the protocol and the transcript with speaker names and
// start times. Built in memory for the meeting view, the export and the file mode.
#pragma once

#include <string>
#include <string_view>

#include "audio/recordings.h"
#include "audio/speakers.h"

namespace wendrova::meetings {

// Lines end with "\n" only.
std::string protocol_markdown(const audio::Meta& meta, const audio::SpeakerNames& names,
                              std::string_view date);
// Whole seconds of a line's start: "0:05", "59:59", "1:00:00"; negative times as 0.
std::string markdown_time(double start);

}  // namespace wendrova::meetings
