// Terminal emulators and console hosts, in one table for all that treats them apart: the
// dictation's context (Ctrl+C would interrupt the program running there) and the keys that
// paste and copy. A terminal is known by its program name, the class of its X11 window or the
// app id of its Wayland window; rows hold each name a terminal really uses.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "platform/input.h"

namespace wendrova::platform {

struct Terminal {
  std::string_view name;  // lower case
  // The stroke that pastes the clipboard (or PRIMARY) there; none when no stroke is known to
  // paste, so the text is left for the user to paste by hand.
  std::optional<PasteKeys> paste;
};

namespace terminal_table {
constexpr auto kPrimary = PasteKeys::kShiftInsertPrimary;
constexpr auto kShiftV = PasteKeys::kCtrlShiftV;
constexpr auto kV = PasteKeys::kCtrlV;
constexpr std::optional<PasteKeys> kUnknown;

// xterm and its relatives paste PRIMARY (and only that) with Shift+Insert; the Windows console
// hosts take Ctrl+V; nearly every other terminal pastes the clipboard with Ctrl+Shift+V.
inline constexpr Terminal kTerminals[] = {
    {"alacritty", kShiftV},
    {"aterm", kPrimary},
    {"blackbox", kShiftV},
    {"cmd", kV},
    {"com.apple.terminal", kUnknown},
    {"com.gexperts.tilix", kShiftV},
    {"com.googlecode.iterm2", kUnknown},
    {"com.mitchellh.ghostty", kShiftV},
    {"com.raggesilver.blackbox", kShiftV},
    {"conemu", kV},
    {"conemu64", kV},
    {"conhost", kV},
    {"contour", kShiftV},
    {"cool-retro-term", kShiftV},
    {"deepin-terminal", kShiftV},
    {"dev.warp.warp-stable", kShiftV},
    {"eterm", kPrimary},
    {"foot", kShiftV},
    {"footclient", kShiftV},
    {"ghostty", kShiftV},
    {"gnome-console", kShiftV},
    {"gnome-terminal", kShiftV},
    {"gnome-terminal-server", kShiftV},
    {"guake", kShiftV},
    {"hyper", kShiftV},
    {"io.elementary.terminal", kShiftV},
    {"iterm2", kUnknown},
    {"kgx", kShiftV},
    {"kitty", kShiftV},
    {"konsole", kShiftV},
    {"kterm", kPrimary},
    {"lxterminal", kShiftV},
    {"mate-terminal", kShiftV},
    {"mintty", kUnknown},
    {"net.kovidgoyal.kitty", kShiftV},
    {"openconsole", kV},
    {"org.alacritty", kShiftV},
    {"org.gnome.console", kShiftV},
    {"org.gnome.ptyxis", kShiftV},
    {"org.gnome.terminal", kShiftV},
    {"org.kde.konsole", kShiftV},
    {"org.kde.yakuake", kShiftV},
    {"org.wezfurlong.wezterm", kShiftV},
    {"powershell", kV},
    {"powershell_ise", kV},
    {"ptyxis", kShiftV},
    {"putty", kUnknown},
    {"pwsh", kV},
    {"qterminal", kShiftV},
    {"rxvt", kPrimary},
    {"rxvt-unicode", kPrimary},
    {"sakura", kShiftV},
    {"st", kShiftV},
    {"st-256color", kShiftV},
    {"tabby", kShiftV},
    {"terminal", kUnknown},
    {"terminator", kShiftV},
    {"terminology", kShiftV},
    {"termite", kShiftV},
    {"tilda", kShiftV},
    {"tilix", kShiftV},
    {"urxvt", kPrimary},
    {"urxvt-256color", kPrimary},
    {"uxterm", kPrimary},
    {"warp", kShiftV},
    {"wezterm", kShiftV},
    {"wezterm-gui", kShiftV},
    {"windowsterminal", kV},
    {"wt", kV},
    {"xfce4-terminal", kShiftV},
    {"xterm", kPrimary},
    {"yakuake", kShiftV},
};
}  // namespace terminal_table

// The terminal the name stands for, compared without regard to case and surrounding spaces;
// none for any other program.
inline const Terminal* find_terminal(std::string_view name) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  for (const auto& terminal : terminal_table::kTerminals) {
    if (std::ranges::equal(terminal.name, name, [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        }))
      return &terminal;
  }
  return nullptr;
}

}  // namespace wendrova::platform
