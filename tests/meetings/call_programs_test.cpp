// The call program table, by the names the sound server gives the streams of real programs.
#include "meetings/call_programs.h"

#include <gtest/gtest.h>

namespace wendrova::meetings {
namespace {

TEST(CallPrograms, LinuxExecutablesAndApplicationNamesGiveTheirProgram) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      // Executables of Debian's browsers and the usual Linux builds of call programs.
      {"firefox-esr", "Browser"},
      {"firefox", "Browser"},
      {"chromium", "Browser"},
      {"google-chrome", "Browser"},
      {"chrome", "Browser"},
      {"vivaldi-bin", "Browser"},
      {"brave", "Browser"},
      {"msedge", "Browser"},
      {"signal-desktop", "Signal"},
      {"telegram-desktop", "Telegram"},
      {"teams-for-linux", "Teams"},
      {"skypeforlinux", "Skype"},
      {"element-desktop", "Element"},
      {"webex", "Webex"},
      {"CiscoCollabHost", "Webex"},
      {"zoom", "Zoom"},
      {"slack", "Slack"},
      {"discord", "Discord"},
      // Application names, used where no executable is reported.
      {"Google Chrome", "Browser"},
      {"Microsoft Teams", "Teams"},
      {"Telegram Desktop", "Telegram"},
      {"Jitsi Meet", "Jitsi"},
      // The prefix rows stay as they are.
      {"us.zoom.xos", "Zoom"},
      {"ms-teams.exe", "Teams"},
      {"com.microsoft.teams2", "Teams"},
      {"org.mozilla.firefox", "Browser"},
      {"5319275a.whatsappdesktop_cv1g1gvanyjgm", "WhatsApp"},
      {"chrome.exe", "Browser"},
      // Linux names count whole: programs that merely begin like one are no call.
      {"zoomer", std::nullopt},
      {"signal-cli", std::nullopt},
      {"firefox-esr-helper", std::nullopt},
      {"parecord", std::nullopt},
      {"wendrova", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(call_app_name(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace wendrova::meetings
