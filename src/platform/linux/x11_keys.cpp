#include "platform/linux/x11_keys.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.h"

namespace wendrova::platform::linuxdesk {
namespace {

struct CodeName {
  std::string_view code;
  std::uint32_t evdev;
};

// Physical positions by their W3C code names, as the kernel numbers them.
constexpr CodeName kCodes[] = {
    {"Escape", 1},
    {"Digit1", 2},
    {"Digit2", 3},
    {"Digit3", 4},
    {"Digit4", 5},
    {"Digit5", 6},
    {"Digit6", 7},
    {"Digit7", 8},
    {"Digit8", 9},
    {"Digit9", 10},
    {"Digit0", 11},
    {"Minus", 12},
    {"Equal", 13},
    {"Backspace", 14},
    {"Tab", 15},
    {"KeyQ", 16},
    {"KeyW", 17},
    {"KeyE", 18},
    {"KeyR", 19},
    {"KeyT", 20},
    {"KeyY", 21},
    {"KeyU", 22},
    {"KeyI", 23},
    {"KeyO", 24},
    {"KeyP", 25},
    {"BracketLeft", 26},
    {"BracketRight", 27},
    {"Enter", 28},
    {"KeyA", 30},
    {"KeyS", 31},
    {"KeyD", 32},
    {"KeyF", 33},
    {"KeyG", 34},
    {"KeyH", 35},
    {"KeyJ", 36},
    {"KeyK", 37},
    {"KeyL", 38},
    {"Semicolon", 39},
    {"Quote", 40},
    {"Backquote", 41},
    {"Backslash", 43},
    {"KeyZ", 44},
    {"KeyX", 45},
    {"KeyC", 46},
    {"KeyV", 47},
    {"KeyB", 48},
    {"KeyN", 49},
    {"KeyM", 50},
    {"Comma", 51},
    {"Period", 52},
    {"Slash", 53},
    {"NumpadMultiply", 55},
    {"Space", 57},
    {"CapsLock", 58},
    {"F1", 59},
    {"F2", 60},
    {"F3", 61},
    {"F4", 62},
    {"F5", 63},
    {"F6", 64},
    {"F7", 65},
    {"F8", 66},
    {"F9", 67},
    {"F10", 68},
    {"NumLock", 69},
    {"ScrollLock", 70},
    {"Numpad7", 71},
    {"Numpad8", 72},
    {"Numpad9", 73},
    {"NumpadSubtract", 74},
    {"Numpad4", 75},
    {"Numpad5", 76},
    {"Numpad6", 77},
    {"NumpadAdd", 78},
    {"Numpad1", 79},
    {"Numpad2", 80},
    {"Numpad3", 81},
    {"Numpad0", 82},
    {"NumpadDecimal", 83},
    {"IntlBackslash", 86},
    {"F11", 87},
    {"F12", 88},
    {"NumpadEnter", 96},
    {"NumpadDivide", 98},
    {"PrintScreen", 99},
    {"Home", 102},
    {"ArrowUp", 103},
    {"PageUp", 104},
    {"ArrowLeft", 105},
    {"ArrowRight", 106},
    {"End", 107},
    {"ArrowDown", 108},
    {"PageDown", 109},
    {"Insert", 110},
    {"Delete", 111},
    {"AudioVolumeMute", 113},
    {"AudioVolumeDown", 114},
    {"AudioVolumeUp", 115},
    {"NumpadEqual", 117},
    {"Pause", 119},
    {"ContextMenu", 127},
    {"MediaTrackNext", 163},
    {"MediaPlayPause", 164},
    {"MediaTrackPrevious", 165},
    {"MediaStop", 166},
    {"F13", 183},
    {"F14", 184},
    {"F15", 185},
    {"F16", 186},
    {"F17", 187},
    {"F18", 188},
    {"F19", 189},
    {"F20", 190},
    {"F21", 191},
    {"F22", 192},
    {"F23", 193},
    {"F24", 194},
};

// Keys behind the 0xE0 prefix of scan code set 1.
constexpr std::pair<std::uint32_t, std::uint32_t> kExtendedScans[] = {
    {0xE01C, 96},  {0xE01D, 97},  {0xE035, 98},  {0xE037, 99},  {0xE038, 100}, {0xE047, 102},
    {0xE048, 103}, {0xE049, 104}, {0xE04B, 105}, {0xE04D, 106}, {0xE04F, 107}, {0xE050, 108},
    {0xE051, 109}, {0xE052, 110}, {0xE053, 111}, {0xE05B, 125}, {0xE05C, 126}, {0xE05D, 127},
};

constexpr std::array<std::uint32_t, kCharacterKeys> kCharacterScans{
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19,
    0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1A, 0x1B, 0x2B, 0x27, 0x28, 0x33, 0x34, 0x35, 0x29, 0x56,
};

// What a US layout gives at each position: the virtual key of a key whose keysym has no
// virtual key of its own.
constexpr std::pair<std::uint32_t, std::uint32_t> kUsByScan[] = {
    {0x01, 0x1B}, {0x02, '1'},  {0x03, '2'},  {0x04, '3'},  {0x05, '4'},  {0x06, '5'},
    {0x07, '6'},  {0x08, '7'},  {0x09, '8'},  {0x0A, '9'},  {0x0B, '0'},  {0x0C, 0xBD},
    {0x0D, 0xBB}, {0x0E, 0x08}, {0x0F, 0x09}, {0x10, 'Q'},  {0x11, 'W'},  {0x12, 'E'},
    {0x13, 'R'},  {0x14, 'T'},  {0x15, 'Y'},  {0x16, 'U'},  {0x17, 'I'},  {0x18, 'O'},
    {0x19, 'P'},  {0x1A, 0xDB}, {0x1B, 0xDD}, {0x1C, 0x0D}, {0x1E, 'A'},  {0x1F, 'S'},
    {0x20, 'D'},  {0x21, 'F'},  {0x22, 'G'},  {0x23, 'H'},  {0x24, 'J'},  {0x25, 'K'},
    {0x26, 'L'},  {0x27, 0xBA}, {0x28, 0xDE}, {0x29, 0xC0}, {0x2B, 0xDC}, {0x2C, 'Z'},
    {0x2D, 'X'},  {0x2E, 'C'},  {0x2F, 'V'},  {0x30, 'B'},  {0x31, 'N'},  {0x32, 'M'},
    {0x33, 0xBC}, {0x34, 0xBE}, {0x35, 0xBF}, {0x39, 0x20}, {0x56, 0xE2},
};

// Punctuation keysyms and the OEM virtual key Windows gives the key that carries them on the
// layouts the program meets (US and German).
constexpr std::pair<std::uint32_t, std::uint32_t> kOemByKeysym[] = {
    {XK_plus, 0xBB},         {XK_equal, 0xBB},           {XK_comma, 0xBC},
    {XK_minus, 0xBD},        {XK_period, 0xBE},          {XK_semicolon, 0xBA},
    {XK_slash, 0xBF},        {XK_grave, 0xC0},           {XK_bracketleft, 0xDB},
    {XK_backslash, 0xDC},    {XK_bracketright, 0xDD},    {XK_apostrophe, 0xDE},
    {XK_udiaeresis, 0xBA},   {XK_numbersign, 0xBF},      {XK_odiaeresis, 0xC0},
    {XK_ssharp, 0xDB},       {XK_dead_circumflex, 0xDC}, {XK_asciicircum, 0xDC},
    {XK_dead_acute, 0xDD},   {XK_acute, 0xDD},           {XK_adiaeresis, 0xDE},
    {XK_space, 0x20},        {XK_Return, 0x0D},          {XK_Tab, 0x09},
    {XK_ISO_Left_Tab, 0x09}, {XK_Escape, 0x1B},          {XK_BackSpace, 0x08},
};

// Dead keys and the spacing character each stands for.
constexpr std::pair<std::uint32_t, char32_t> kDeadKeys[] = {
    {XK_dead_grave, U'`'},          {XK_dead_acute, U'\u00B4'},
    {XK_dead_circumflex, U'^'},     {XK_dead_tilde, U'~'},
    {XK_dead_macron, U'\u00AF'},    {XK_dead_breve, U'\u02D8'},
    {XK_dead_abovedot, U'\u02D9'},  {XK_dead_diaeresis, U'\u00A8'},
    {XK_dead_abovering, U'\u02DA'}, {XK_dead_doubleacute, U'\u02DD'},
    {XK_dead_caron, U'\u02C7'},     {XK_dead_cedilla, U'\u00B8'},
    {XK_dead_ogonek, U'\u02DB'},
};

// Keysyms outside Latin-1 and the Unicode range that layouts still use for common signs.
constexpr std::pair<std::uint32_t, char32_t> kOtherKeysyms[] = {
    {XK_EuroSign, U'\u20AC'}, {XK_KP_Space, U' '},    {XK_KP_Multiply, U'*'}, {XK_KP_Add, U'+'},
    {XK_KP_Separator, U','},  {XK_KP_Subtract, U'-'}, {XK_KP_Decimal, U'.'},  {XK_KP_Divide, U'/'},
    {XK_KP_Equal, U'='},      {XK_Return, U'\r'},     {XK_KP_Enter, U'\r'},   {XK_Tab, U'\t'},
    {XK_BackSpace, U'\b'},    {XK_Escape, U'\x1b'},
};

// The virtual key a keysym names itself: letters, digits, function keys and the punctuation
// above; 0 for any other.
std::uint32_t keysym_virtual_key(std::uint32_t keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return keysym - XK_a + 'A';
  if (keysym >= XK_A && keysym <= XK_Z) return keysym;
  if (keysym >= XK_0 && keysym <= XK_9) return keysym;
  if (keysym >= XK_F1 && keysym <= XK_F24) return 0x70 + (keysym - XK_F1);
  for (const auto& [sym, vk] : kOemByKeysym)
    if (sym == keysym) return vk;
  return 0;
}

}  // namespace

std::optional<std::uint32_t> evdev_of_code(std::string_view code) {
  for (const auto& entry : kCodes)
    if (entry.code == code) return entry.evdev;
  return std::nullopt;
}

std::optional<std::uint32_t> evdev_of_scan(std::uint32_t scan_code) {
  // Below 0x59 the kernel kept the set 1 numbering.
  if (scan_code >= 0x01 && scan_code <= 0x58) return scan_code;
  for (const auto& [scan, evdev] : kExtendedScans)
    if (scan == scan_code) return evdev;
  return std::nullopt;
}

std::span<const std::uint32_t, kCharacterKeys> character_scans() { return kCharacterScans; }

std::uint32_t us_virtual_key(std::uint32_t scan_code) {
  for (const auto& [scan, vk] : kUsByScan)
    if (scan == scan_code) return vk;
  return 0;
}

std::uint32_t virtual_key_of(std::uint32_t keysym, std::uint32_t scan_code) {
  if (std::uint32_t vk = keysym_virtual_key(keysym); vk != 0) return vk;
  return us_virtual_key(scan_code);
}

std::array<std::uint32_t, kCharacterKeys> layout_virtual_keys(
    std::span<const std::uint32_t, kCharacterKeys> keysyms) {
  std::array<std::uint32_t, kCharacterKeys> us{};
  std::array<std::uint32_t, kCharacterKeys> named{};
  for (std::size_t i = 0; i < kCharacterKeys; ++i) us[i] = us_virtual_key(kCharacterScans[i]);
  for (std::size_t i = 0; i < kCharacterKeys; ++i) {
    // Only the virtual keys of character keys: a layout that puts a space or a function key
    // there names no virtual key this table can give back.
    const std::uint32_t vk = keysym_virtual_key(keysyms[i]);
    if (std::find(us.begin(), us.end(), vk) != us.end()) named[i] = vk;
  }
  std::array<std::uint32_t, kCharacterKeys> out{};
  auto taken = [&](std::uint32_t vk) { return std::find(out.begin(), out.end(), vk) != out.end(); };
  auto give = [&](auto wanted) {
    for (std::size_t i = 0; i < kCharacterKeys; ++i) {
      const std::uint32_t vk = wanted(i);
      if (out[i] == 0 && vk != 0 && !taken(vk)) out[i] = vk;
    }
  };
  // Two keys naming one virtual key (Swiss German: ' and ä both VK_OEM_7): the key that has it
  // on a US keyboard keeps it; then the other named ones, then the US ones, then the rest.
  give([&](std::size_t i) { return named[i] == us[i] ? named[i] : 0; });
  give([&](std::size_t i) { return named[i]; });
  give([&](std::size_t i) { return us[i]; });
  for (std::size_t i = 0; i < kCharacterKeys; ++i) {
    if (out[i] != 0) continue;
    for (std::uint32_t vk : us) {
      if (!taken(vk)) {
        out[i] = vk;
        break;
      }
    }
  }
  return out;
}

char32_t char_of_keysym(std::uint32_t keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return keysym;
  // Keysyms 0x01000000 + U stand for the Unicode character U.
  if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) return keysym - 0x01000000;
  for (const auto& [sym, c] : kDeadKeys)
    if (sym == keysym) return c;
  for (const auto& [sym, c] : kOtherKeysyms)
    if (sym == keysym) return c;
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return U'0' + (keysym - XK_KP_0);
  return 0;
}

bool is_dead_keysym(std::uint32_t keysym) { return keysym >= 0xFE50 && keysym <= 0xFE8F; }

std::string latin1_to_utf8(std::string_view bytes) {
  std::u32string chars;
  for (unsigned char c : bytes) chars.push_back(c);
  return base::encode_utf8(chars);
}

std::uint32_t keysym_of_key(Key key) {
  switch (key) {
    case Key::kControl:
      return XK_Control_L;
    case Key::kEscape:
      return XK_Escape;
    case Key::kShift:
      return XK_Shift_L;
    case Key::kInsert:
      return XK_Insert;
  }
  return XK_VoidSymbol;
}

}  // namespace wendrova::platform::linuxdesk
