// What the user changes on a stored meeting from the Meetings page: a speaker's name, the
// protocol written anew with another template, and the protocol saved as Markdown.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::meetings {

inline constexpr std::string_view kUnknownSpeakerText = "Diesen Sprecher gibt es nicht.";
inline constexpr std::string_view kNoTranscriptText =
    "Für dieses Meeting gibt es noch kein Transkript.";
inline constexpr std::string_view kBusyText = "Wird gerade verarbeitet. Gleich nochmal.";

// Names one speaker label that occurs in the transcript (an empty cleaned name removes the
// name); the team archive is told to send the meeting again.
std::expected<void, std::string> rename_speaker(shell::AppHandle& app, std::string_view id,
                                                std::string_view label, std::string_view name);
// Asks for the protocol of a finished meeting with this template and stores it in place of
// the old one. Blocks its thread for the request.
std::expected<void, std::string> rewrite_protocol(shell::AppHandle& app, std::string_view id,
                                                  std::string_view template_name);
// "Wendrova Meeting DD.MM.YYYY.md" and its Markdown text, of any recording.
struct MeetingExport {
  std::string file_name;
  std::string markdown;
};
std::expected<MeetingExport, std::string> meeting_export(shell::AppHandle& app,
                                                         std::string_view id);

}  // namespace wendrova::meetings
