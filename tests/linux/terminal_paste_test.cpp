// The paste and copy keys of terminals, by the WM_CLASS pairs (instance, class) their windows
// really carry and the app ids of their Wayland windows.
#include "platform/linux/terminal_paste.h"

#include <gtest/gtest.h>

namespace wendrova::platform::linuxdesk::terminal_paste_test {
namespace {

TEST(TerminalPaste, PasteAndCopyKeysFollowTheClassOrInstanceOfTheWindow) {
  struct Case {
    const char* instance;
    const char* class_name;
    PasteKeys keys;
    CopyKeys copy;
  };
  constexpr auto kPrimary = PasteKeys::kShiftInsertPrimary;
  constexpr auto kShiftV = PasteKeys::kCtrlShiftV;
  constexpr auto kV = PasteKeys::kCtrlV;
  // Every terminal that pastes with Ctrl+Shift+V copies with Ctrl+Shift+C; xterm and rxvt copy
  // by selecting and pass Ctrl+Shift+C on as ^C.
  constexpr auto kNoCopy = CopyKeys::kNone;
  constexpr auto kShiftC = CopyKeys::kCtrlShiftC;
  constexpr auto kC = CopyKeys::kCtrlC;
  const Case cases[] = {
      // PRIMARY with Shift+Insert.
      {"xterm", "XTerm", kPrimary, kNoCopy},
      {"uxterm", "UXTerm", kPrimary, kNoCopy},
      {"urxvt", "URxvt", kPrimary, kNoCopy},
      {"rxvt", "Rxvt", kPrimary, kNoCopy},
      // The clipboard with Ctrl+Shift+V.
      {"gnome-terminal-server", "Gnome-terminal", kShiftV, kShiftC},
      {"", "org.gnome.Terminal", kShiftV, kShiftC},
      {"konsole", "konsole", kShiftV, kShiftC},
      {"xfce4-terminal", "Xfce4-terminal", kShiftV, kShiftC},
      {"mate-terminal", "Mate-terminal", kShiftV, kShiftC},
      {"lxterminal", "Lxterminal", kShiftV, kShiftC},
      {"tilix", "Tilix", kShiftV, kShiftC},
      {"", "com.gexperts.Tilix", kShiftV, kShiftC},
      {"terminator", "Terminator", kShiftV, kShiftC},
      {"kitty", "kitty", kShiftV, kShiftC},
      {"Alacritty", "Alacritty", kShiftV, kShiftC},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", kShiftV, kShiftC},
      {"foot", "foot", kShiftV, kShiftC},
      {"footclient", "footclient", kShiftV, kShiftC},
      {"st-256color", "St", kShiftV, kShiftC},
      {"st", "St", kShiftV, kShiftC},
      {"terminology", "terminology", kShiftV, kShiftC},
      {"qterminal", "qterminal", kShiftV, kShiftC},
      {"guake", "Guake", kShiftV, kShiftC},
      {"yakuake", "yakuake", kShiftV, kShiftC},
      {"tilda", "Tilda", kShiftV, kShiftC},
      // Only one of the two names a terminal.
      {"xterm", "", kPrimary, kNoCopy},
      {"work-shell", "XTerm", kPrimary, kNoCopy},
      {"KONSOLE", "unknown", kShiftV, kShiftC},
      // No terminal: an editor, a browser, names that only contain a terminal's name.
      {"gedit", "Gedit", kV, kC},
      {"Navigator", "firefox", kV, kC},
      {"", "", kV, kC},
      {"xterm-helper", "XTermish", kV, kC},
      {"gnome-terminal-preferences", "Gnome-terminal-preferences", kV, kC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.instance) + " / " + c.class_name);
    const auto keys = window_keys_of(paste_keys_of_class(c.instance, c.class_name));
    EXPECT_EQ(keys.paste, c.keys);
    EXPECT_EQ(keys.copy, c.copy);
    // No terminal undoes a paste.
    EXPECT_EQ(keys.undo, c.keys == kV);
  }
}

}  // namespace
}  // namespace wendrova::platform::linuxdesk::terminal_paste_test
