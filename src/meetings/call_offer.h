// The call offer on the recording bar: "Aufnehmen", "Hinweis kopieren" and "Nicht jetzt" for a
// call the call watch has seen, named by the calendar's event of the moment or by the call
// program, and the notice the user reads out or posts before recording.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bar/bar.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::meetings {

inline constexpr const char* kNoticeLocal =
    "Kurzer Hinweis: Ich nehme dieses Gespräch mit Wendrova auf, damit ich hinterher ein "
    "Protokoll habe. Gespeichert wird es nur auf meinem Rechner. Ist das für alle in Ordnung?";
inline constexpr const char* kNoticeTeam =
    "Kurzer Hinweis: Ich nehme dieses Gespräch mit Wendrova auf, damit ich hinterher ein "
    "Protokoll habe. Transkript und Protokoll liegen verschlüsselt im Archiv meines Teams, lesen "
    "können sie nur ich und mein Team. Ist das für alle in Ordnung?";
inline constexpr const char* kNoticeCopiedLabel = "Kopiert. In den Chat einfügen, dann aufnehmen.";
inline constexpr const char* kNoticeCopiedInfo =
    "Hinweis kopiert. Einfügen und vorlesen oder schicken.";

// The event title as the offer shows it: trimmed, at most 40 characters (39 and "…" when
// longer); none when blank.
std::optional<std::string> offer_title(std::string_view title);

// The offer bar's label for a call program's display name and an optional prepared title.
std::string offer_label(const std::string& app, const std::optional<std::string>& title);

// The offer task: asks the calendar (at most 4 s), checks that the call still runs and the
// program is free, then shows the offer and sets the offer token.
void offer_meeting(shell::AppHandle app, std::string call_app);

// The offer bar from the last offer's program and title; with notice the label confirms the
// copied notice.
bar::BarState show_call_offer(bool notice);

// The team wording when this computer has a team archive, else the local one.
std::string meeting_notice(shell::AppHandle& app);

// The tray's item: the notice on the clipboard (a failure is ignored) and a short info notice.
void copy_meeting_notice(shell::AppHandle& app);

}  // namespace wendrova::meetings
