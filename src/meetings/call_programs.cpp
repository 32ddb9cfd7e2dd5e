/*
 * Maps the name of a recording application to the display name of a call program, using two
 * constant tables and no other state. The prefix table is searched first, from top to bottom, and
 * the whole names for Linux come second. Many rows share a display name, and "Browser" has a
 * meaning beyond display: it must equal kBrowserApp, by which the call watch ranks browsers below
 * other programs and the offer picks its wording.
 */
#include "meetings/call_programs.h"

#include <array>

#include "base/utf8.h"

namespace wendrova::meetings {
namespace {

// The prefix must be lower case, because it is compared with a name already lowered; a capital
// letter would keep the row from matching.
struct CallProgram {
  std::string_view prefix;
  std::string_view name;
};

// The size must equal the number of rows. With a size too large, the spare rows would hold an
// empty prefix, which begins every name, and unknown programs would come back with an empty
// display name. The first match wins, so a longer prefix with a different display name belongs
// above a shorter one that it starts with.
constexpr std::array<CallProgram, 52> kCallPrograms{{
    {"us.zoom.", "Zoom"},
    {"zoom.exe", "Zoom"},
    {"com.microsoft.teams", "Teams"},
    {"ms-teams.exe", "Teams"},
    {"teams.exe", "Teams"},
    {"msteams_", "Teams"},
    {"cisco-systems.spark", "Webex"},
    {"com.webex.", "Webex"},
    {"com.cisco.webex", "Webex"},
    {"webexhost.exe", "Webex"},
    {"ciscocollabhost.exe", "Webex"},
    {"webex.exe", "Webex"},
    {"atmgr.exe", "Webex"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"slack.exe", "Slack"},
    {"com.apple.facetime", "FaceTime"},
    {"com.apple.avconferenced", "FaceTime"},
    {"com.hnc.discord", "Discord"},
    {"discord.exe", "Discord"},
    {"net.whatsapp.", "WhatsApp"},
    {"desktop.whatsapp", "WhatsApp"},
    {"whatsapp.exe", "WhatsApp"},
    {"5319275a.whatsappdesktop_", "WhatsApp"},
    {"com.skype.", "Skype"},
    {"skype.exe", "Skype"},
    {"microsoft.skypeapp_", "Skype"},
    {"org.whispersystems.signal-desktop", "Signal"},
    {"signal.exe", "Signal"},
    {"ru.keepcoder.telegram", "Telegram"},
    {"org.telegram.", "Telegram"},
    {"telegram.exe", "Telegram"},
    {"com.logmein.", "GoTo"},
    {"gotomeeting.exe", "GoTo"},
    {"g2mcomm.exe", "GoTo"},
    {"org.jitsi.", "Jitsi"},
    {"com.google.chrome", "Browser"},
    {"org.chromium.", "Browser"},
    {"com.microsoft.edgemac", "Browser"},
    {"org.mozilla.", "Browser"},
    {"com.apple.safari", "Browser"},
    {"com.apple.webkit.", "Browser"},
    {"company.thebrowser.", "Browser"},
    {"com.brave.browser", "Browser"},
    {"com.operasoftware.", "Browser"},
    {"com.vivaldi.", "Browser"},
    {"chrome.exe", "Browser"},
    {"msedge.exe", "Browser"},
    {"firefox.exe", "Browser"},
    {"brave.exe", "Browser"},
    {"opera.exe", "Browser"},
    {"vivaldi.exe", "Browser"},
    {"arc.exe", "Browser"},
}};

// Linux names, whole: executables as the sound server reports them, and the application names
// programs give their streams where the executable is a shared runtime or not reported. Short
// names like "zoom" would begin too many others to be prefixes.
struct LinuxProgram {
  std::string_view name;
  std::string_view display;
};

// These names are compared whole and in lower case: "Zoom Workplace" is found as "zoom workplace".
// "zoom.real" needs its row here, since "zoom.real.exe" does not begin with "zoom.exe".
constexpr LinuxProgram kLinuxPrograms[] = {
    {"zoom", "Zoom"},
    {"zoom.real", "Zoom"},
    {"zoom workplace", "Zoom"},
    {"teams", "Teams"},
    {"teams-for-linux", "Teams"},
    {"teams-insiders", "Teams"},
    {"microsoft teams", "Teams"},
    {"webex", "Webex"},
    {"ciscocollabhost", "Webex"},
    {"slack", "Slack"},
    {"discord", "Discord"},
    {"discordptb", "Discord"},
    {"discordcanary", "Discord"},
    {"whatsapp", "WhatsApp"},
    {"whatsapp-for-linux", "WhatsApp"},
    {"skype", "Skype"},
    {"skypeforlinux", "Skype"},
    {"signal", "Signal"},
    {"signal-desktop", "Signal"},
    {"signal-desktop-beta", "Signal"},
    {"telegram", "Telegram"},
    {"telegram-desktop", "Telegram"},
    {"telegram desktop", "Telegram"},
    {"gotomeeting", "GoTo"},
    {"goto", "GoTo"},
    {"jitsi-meet", "Jitsi"},
    {"jitsi meet", "Jitsi"},
    {"element", "Element"},
    {"element-desktop", "Element"},
    {"firefox", "Browser"},
    {"firefox-esr", "Browser"},
    {"firefox-bin", "Browser"},
    {"librewolf", "Browser"},
    {"chromium", "Browser"},
    {"chromium-browser", "Browser"},
    {"chrome", "Browser"},
    {"google-chrome", "Browser"},
    {"google-chrome-stable", "Browser"},
    {"google chrome", "Browser"},
    {"msedge", "Browser"},
    {"microsoft-edge", "Browser"},
    {"microsoft-edge-stable", "Browser"},
    {"microsoft edge", "Browser"},
    {"brave", "Browser"},
    {"brave-browser", "Browser"},
    {"vivaldi", "Browser"},
    {"vivaldi-bin", "Browser"},
    {"opera", "Browser"},
};

}  // namespace

std::optional<std::string> call_app_name(std::string_view name) {
  const std::string lower = base::to_lower(name);
  // Lets a bare executable name use the ".exe" rows: "Slack" becomes "slack.exe" and matches. The
  // ending also closes the name, so "slackline" becomes "slackline.exe" and does not match the
  // Slack row. Bundle identifiers still match, because the addition comes after their prefix.
  const std::string with_exe = lower.ends_with(".exe") ? lower : lower + ".exe";
  for (const auto& program : kCallPrograms) {
    if (lower.starts_with(program.prefix) || with_exe.starts_with(program.prefix)) {
      return std::string(program.name);
    }
  }
  for (const auto& program : kLinuxPrograms) {
    // Equality keeps short names from catching others: "element" is found, "elementary" is not.
    if (lower == program.name) return std::string(program.display);
  }
  return std::nullopt;
}

}  // namespace wendrova::meetings
