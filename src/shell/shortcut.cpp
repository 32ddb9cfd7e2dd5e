/*
 * Turns a text such as "ctrl+shift+a" into a platform::Shortcut holding a modifier mask and one
 * canonical key code. The text is cut at each plus sign, and the trimmed pieces are tried first as
 * modifiers, then as a key. Both lookups work on an upper-cased copy of the piece. The first piece
 * that does not fit ends the parse with an error text. The key table is the one piece of shared
 * state, and it does not change once built.
 */
#include "shell/shortcut.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace wendrova::shell {
namespace {

// The cast to unsigned char matters: toupper is undefined for most negative values, and a plain
// char can be negative for bytes above 127.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Built on first use, once even with several threads, and kept until the program ends, so callers
// may hold the reference. key_code returns these spellings as they stand, so their case counts
// although lookups ignore it.
const std::vector<std::string>& key_codes() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> c;
    for (char l = 'A'; l <= 'Z'; ++l) c.push_back(std::string("Key") + l);
    for (char d = '0'; d <= '9'; ++d) c.push_back(std::string("Digit") + d);
    for (int f = 1; f <= 24; ++f) c.push_back("F" + std::to_string(f));
    for (char d = '0'; d <= '9'; ++d) c.push_back(std::string("Numpad") + d);
    for (const char* name : {"Backquote",
                             "Backslash",
                             "BracketLeft",
                             "BracketRight",
                             "Comma",
                             "Equal",
                             "Minus",
                             "Period",
                             "Quote",
                             "Semicolon",
                             "Slash",
                             "Backspace",
                             "CapsLock",
                             "Enter",
                             "Space",
                             "Tab",
                             "Delete",
                             "End",
                             "Home",
                             "Insert",
                             "PageDown",
                             "PageUp",
                             "PrintScreen",
                             "ScrollLock",
                             "Pause",
                             "NumLock",
                             "ArrowDown",
                             "ArrowLeft",
                             "ArrowRight",
                             "ArrowUp",
                             "NumpadAdd",
                             "NumpadDecimal",
                             "NumpadDivide",
                             "NumpadEnter",
                             "NumpadEqual",
                             "NumpadMultiply",
                             "NumpadSubtract",
                             "Escape",
                             "AudioVolumeDown",
                             "AudioVolumeUp",
                             "AudioVolumeMute",
                             "MediaPlayPause",
                             "MediaStop",
                             "MediaTrackNext",
                             "MediaTrackPrevious",
                             "ContextMenu",
                             "IntlBackslash"}) {
      c.push_back(name);
    }
    return c;
  }();
  return codes;
}

// Maps a token to its canonical code: "f8" gives "F8", "a" gives "KeyA" and "7" gives "Digit7". An
// empty token matches nothing and gives nullopt.
std::optional<std::string> key_code(std::string_view token) {
  std::string up = upper_ascii(token);
  for (const auto& code : key_codes()) {
    if (upper_ascii(code) == up) return code;
  }
  if (up.size() == 1 && up[0] >= 'A' && up[0] <= 'Z') return std::string("Key") + up;
  if (up.size() == 1 && up[0] >= '0' && up[0] <= '9') return std::string("Digit") + up;
  if (up == "ESC") return std::string("Escape");
  if (up == "RETURN") return std::string("Enter");
  return std::nullopt;
}

// nullopt tells parse_shortcut to try the token as a key instead. The combined command-or-control
// words mean Control here, while "command" alone means Super.
std::optional<std::uint32_t> modifier(std::string_view token) {
  std::string up = upper_ascii(token);
  if (up == "ALT" || up == "OPTION") return platform::kModAlt;
  if (up == "CONTROL" || up == "CTRL" || up == "COMMANDORCONTROL" || up == "COMMANDORCTRL" ||
      up == "CMDORCTRL" || up == "CMDORCONTROL")
    return platform::kModControl;
  if (up == "SHIFT") return platform::kModShift;
  if (up == "SUPER" || up == "COMMAND" || up == "CMD" || up == "META") return platform::kModSuper;
  return std::nullopt;
}

}  // namespace

std::expected<platform::Shortcut, std::string> parse_shortcut(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (;;) {
    auto plus = text.find('+', start);
    // For the last piece plus is npos, so substr takes the rest. After a trailing '+', start
    // equals the text's length, which substr allows, and an empty token is added.
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  platform::Shortcut shortcut;
  // A lone token must be a key: "F8" needs no modifier, while "Control" fails as an unknown key.
  // Empty text also lands here, as one empty token.
  if (tokens.size() == 1) {
    auto code = key_code(trim_ascii(tokens[0]));
    if (!code) return std::unexpected("unknown key: " + std::string(text));
    shortcut.code = *code;
    return shortcut;
  }
  bool have_key = false;
  for (auto raw : tokens) {
    auto token = trim_ascii(raw);
    if (token.empty()) return std::unexpected("empty token in shortcut: " + std::string(text));
    // Tested before the modifier lookup so that whatever follows the key is refused, a second key
    // ("A+B") as well as a late modifier ("A+Shift").
    if (have_key) return std::unexpected("the key must come last: " + std::string(text));
    if (auto mod = modifier(token)) {
      // Repeating a modifier changes nothing: "Ctrl+Ctrl+A" gives the same mask as "Ctrl+A".
      shortcut.modifiers |= *mod;
      continue;
    }
    auto code = key_code(token);
    if (!code) return std::unexpected("unknown key: " + std::string(token));
    shortcut.code = *code;
    have_key = true;
  }
  if (!have_key) return std::unexpected("no key in shortcut: " + std::string(text));
  return shortcut;
}

}  // namespace wendrova::shell
