// The paste keys of terminals, by the WM_CLASS pairs (instance, class) their windows really carry
// and the app ids of their Wayland windows.
#include "platform/linux/terminal_paste.h"

#include <gtest/gtest.h>

namespace wendrova::platform::linuxdesk {
namespace {

TEST(TerminalPaste, KeysFollowTheClassOrInstanceOfTheWindow) {
  struct Case {
    const char* instance;
    const char* class_name;
    PasteKeys keys;
  };
  constexpr auto kPrimary = PasteKeys::kShiftInsertPrimary;
  constexpr auto kShiftV = PasteKeys::kCtrlShiftV;
  constexpr auto kV = PasteKeys::kCtrlV;
  const Case cases[] = {
      // PRIMARY with Shift+Insert.
      {"xterm", "XTerm", kPrimary},
      {"uxterm", "UXTerm", kPrimary},
      {"urxvt", "URxvt", kPrimary},
      {"rxvt", "Rxvt", kPrimary},
      // The clipboard with Ctrl+Shift+V.
      {"gnome-terminal-server", "Gnome-terminal", kShiftV},
      {"", "org.gnome.Terminal", kShiftV},
      {"konsole", "konsole", kShiftV},
      {"xfce4-terminal", "Xfce4-terminal", kShiftV},
      {"mate-terminal", "Mate-terminal", kShiftV},
      {"lxterminal", "Lxterminal", kShiftV},
      {"tilix", "Tilix", kShiftV},
      {"", "com.gexperts.Tilix", kShiftV},
      {"terminator", "Terminator", kShiftV},
      {"kitty", "kitty", kShiftV},
      {"Alacritty", "Alacritty", kShiftV},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", kShiftV},
      {"foot", "foot", kShiftV},
      {"footclient", "footclient", kShiftV},
      {"st-256color", "St", kShiftV},
      {"st", "St", kShiftV},
      {"terminology", "terminology", kShiftV},
      {"qterminal", "qterminal", kShiftV},
      {"guake", "Guake", kShiftV},
      {"yakuake", "yakuake", kShiftV},
      {"tilda", "Tilda", kShiftV},
      // Only one of the two names a terminal.
      {"xterm", "", kPrimary},
      {"work-shell", "XTerm", kPrimary},
      {"KONSOLE", "unknown", kShiftV},
      // No terminal: an editor, a browser, names that only contain a terminal's name.
      {"gedit", "Gedit", kV},
      {"Navigator", "firefox", kV},
      {"", "", kV},
      {"xterm-helper", "XTermish", kV},
      {"gnome-terminal-preferences", "Gnome-terminal-preferences", kV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.instance) + " / " + c.class_name);
    EXPECT_EQ(paste_keys_of_class(c.instance, c.class_name), c.keys);
  }
}

}  // namespace
}  // namespace wendrova::platform::linuxdesk
