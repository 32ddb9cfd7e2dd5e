#include "platform/linux/terminal_paste.h"

#include <algorithm>
#include <cctype>

namespace wendrova::platform::linuxdesk {
namespace {

struct Terminal {
  std::string_view name;  // a class, instance or app id the terminal really uses
  PasteKeys keys;
};

// xterm and the rxvt family paste PRIMARY (and only that) with Shift+Insert and have no key
// for the clipboard by default; the others paste the clipboard with Ctrl+Shift+V.
constexpr Terminal kTerminals[] = {
    {"xterm", PasteKeys::kShiftInsertPrimary},
    {"uxterm", PasteKeys::kShiftInsertPrimary},
    {"urxvt", PasteKeys::kShiftInsertPrimary},
    {"urxvt-256color", PasteKeys::kShiftInsertPrimary},
    {"rxvt", PasteKeys::kShiftInsertPrimary},
    {"rxvt-unicode", PasteKeys::kShiftInsertPrimary},
    {"gnome-terminal", PasteKeys::kCtrlShiftV},
    {"gnome-terminal-server", PasteKeys::kCtrlShiftV},
    {"org.gnome.terminal", PasteKeys::kCtrlShiftV},
    {"konsole", PasteKeys::kCtrlShiftV},
    {"org.kde.konsole", PasteKeys::kCtrlShiftV},
    {"xfce4-terminal", PasteKeys::kCtrlShiftV},
    {"mate-terminal", PasteKeys::kCtrlShiftV},
    {"lxterminal", PasteKeys::kCtrlShiftV},
    {"tilix", PasteKeys::kCtrlShiftV},
    {"com.gexperts.tilix", PasteKeys::kCtrlShiftV},
    {"terminator", PasteKeys::kCtrlShiftV},
    {"kitty", PasteKeys::kCtrlShiftV},
    {"alacritty", PasteKeys::kCtrlShiftV},
    {"wezterm", PasteKeys::kCtrlShiftV},
    {"wezterm-gui", PasteKeys::kCtrlShiftV},
    {"org.wezfurlong.wezterm", PasteKeys::kCtrlShiftV},
    {"foot", PasteKeys::kCtrlShiftV},
    {"footclient", PasteKeys::kCtrlShiftV},
    {"st", PasteKeys::kCtrlShiftV},
    {"st-256color", PasteKeys::kCtrlShiftV},
    {"terminology", PasteKeys::kCtrlShiftV},
    {"qterminal", PasteKeys::kCtrlShiftV},
    {"guake", PasteKeys::kCtrlShiftV},
    {"yakuake", PasteKeys::kCtrlShiftV},
    {"org.kde.yakuake", PasteKeys::kCtrlShiftV},
    {"tilda", PasteKeys::kCtrlShiftV},
};

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

PasteKeys paste_keys_of_class(std::string_view instance, std::string_view class_name) {
  for (const auto& terminal : kTerminals) {
    if (same_ignoring_case(terminal.name, instance) ||
        same_ignoring_case(terminal.name, class_name))
      return terminal.keys;
  }
  return PasteKeys::kCtrlV;
}

}  // namespace wendrova::platform::linuxdesk
