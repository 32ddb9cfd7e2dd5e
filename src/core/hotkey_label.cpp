// The layout rewrite and the German labels of hot keys.
#include <array>
#include <string_view>

#include "base/utf8.h"
#include "core/hotkey.h"
#include "platform/platform.h"
#include "shell/shortcut.h"

namespace wendrova::core {
namespace {

// Ties a key's name to its position (scan), the virtual key used to find the name a layout gives
// it, and the character shown when the layout supplies no usable one.
struct LayoutKey {
  std::string_view code;
  std::uint32_t scan;
  std::uint32_t virtual_key;
  char32_t character;
};

// The letter, digit and punctuation keys of the main block. Lookups take the first match.
constexpr std::array<LayoutKey, 47> kLayoutKeys{{
    {"KeyA", 0x1E, 0x41, U'A'},        {"KeyB", 0x30, 0x42, U'B'},
    {"KeyC", 0x2E, 0x43, U'C'},        {"KeyD", 0x20, 0x44, U'D'},
    {"KeyE", 0x12, 0x45, U'E'},        {"KeyF", 0x21, 0x46, U'F'},
    {"KeyG", 0x22, 0x47, U'G'},        {"KeyH", 0x23, 0x48, U'H'},
    {"KeyI", 0x17, 0x49, U'I'},        {"KeyJ", 0x24, 0x4A, U'J'},
    {"KeyK", 0x25, 0x4B, U'K'},        {"KeyL", 0x26, 0x4C, U'L'},
    {"KeyM", 0x32, 0x4D, U'M'},        {"KeyN", 0x31, 0x4E, U'N'},
    {"KeyO", 0x18, 0x4F, U'O'},        {"KeyP", 0x19, 0x50, U'P'},
    {"KeyQ", 0x10, 0x51, U'Q'},        {"KeyR", 0x13, 0x52, U'R'},
    {"KeyS", 0x1F, 0x53, U'S'},        {"KeyT", 0x14, 0x54, U'T'},
    {"KeyU", 0x16, 0x55, U'U'},        {"KeyV", 0x2F, 0x56, U'V'},
    {"KeyW", 0x11, 0x57, U'W'},        {"KeyX", 0x2D, 0x58, U'X'},
    {"KeyY", 0x15, 0x59, U'Y'},        {"KeyZ", 0x2C, 0x5A, U'Z'},
    {"Digit1", 0x02, 0x31, U'1'},      {"Digit2", 0x03, 0x32, U'2'},
    {"Digit3", 0x04, 0x33, U'3'},      {"Digit4", 0x05, 0x34, U'4'},
    {"Digit5", 0x06, 0x35, U'5'},      {"Digit6", 0x07, 0x36, U'6'},
    {"Digit7", 0x08, 0x37, U'7'},      {"Digit8", 0x09, 0x38, U'8'},
    {"Digit9", 0x0A, 0x39, U'9'},      {"Digit0", 0x0B, 0x30, U'0'},
    {"Minus", 0x0C, 0xBD, U'-'},       {"Equal", 0x0D, 0xBB, U'='},
    {"BracketLeft", 0x1A, 0xDB, U'['}, {"BracketRight", 0x1B, 0xDD, U']'},
    {"Backslash", 0x2B, 0xDC, U'\\'},  {"Semicolon", 0x27, 0xBA, U';'},
    {"Quote", 0x28, 0xDE, U'\''},      {"Comma", 0x33, 0xBC, U','},
    {"Period", 0x34, 0xBE, U'.'},      {"Slash", 0x35, 0xBF, U'/'},
    {"Backquote", 0x29, 0xC0, U'`'},
}};

// Names for keys whose label does not depend on the keyboard layout.
struct KeyLabel {
  std::string_view code;
  std::string_view label;
};

constexpr KeyLabel kKeyLabels[] = {
    {"Backspace", "Rücktaste"},
    {"Enter", "Eingabe"},
    {"Space", "Leertaste"},
    {"Tab", "Tab"},
    {"Delete", "Entf"},
    {"End", "Ende"},
    {"Home", "Pos1"},
    {"Insert", "Einfg"},
    {"PageDown", "Bild ↓"},
    {"PageUp", "Bild ↑"},
    {"ArrowDown", "↓"},
    {"ArrowLeft", "←"},
    {"ArrowRight", "→"},
    {"ArrowUp", "↑"},
    {"NumpadAdd", "Ziffernblock +"},
    {"NumpadDecimal", "Ziffernblock ,"},
    {"NumpadDivide", "Ziffernblock /"},
    {"NumpadEnter", "Ziffernblock Eingabe"},
    {"NumpadEqual", "Ziffernblock ="},
    {"NumpadMultiply", "Ziffernblock *"},
    {"NumpadSubtract", "Ziffernblock -"},
    {"Escape", "Esc"},
};

// The pointer refers to the constant table and stays valid; null means the key is not one of its
// entries, as with Space or F5.
const LayoutKey* layout_key_by_code(std::string_view code) {
  for (const auto& key : kLayoutKeys)
    if (key.code == code) return &key;
  return nullptr;
}

const LayoutKey* layout_key_by_virtual_key(std::uint32_t vk) {
  for (const auto& key : kLayoutKeys)
    if (key.virtual_key == vk) return &key;
  return nullptr;
}

// Asks the current layout for the key's character and shows it in upper case: 0xE4 (ä) gives "Ä".
std::string layout_key_label(const LayoutKey& key) {
  // Keeps the low 16 bits, a single UTF-16 unit, which is why half of a surrogate pair has to be
  // ruled out below.
  std::uint32_t c = platform::keyboard().char_of_key(key.virtual_key) & 0xFFFF;
  char32_t character = key.character;
  bool surrogate = c >= 0xD800 && c <= 0xDFFF;
  // Control characters, the space and 127 to 159 would give an invisible label. The table's
  // character stands in for them, so a result of 0 for KeyY shows "Y".
  if (!surrogate && c >= 33 && !(c >= 127 && c <= 159)) character = static_cast<char32_t>(c);
  std::string original = base::encode_utf8(std::u32string(1, character));
  std::string upper = base::to_upper(original);
  // A character whose upper case is more than one character (ß) keeps its own form.
  if (base::char_count(upper) != 1) return original;
  return upper;
}

// The order matters: NumpadEnter must meet the table before the general Numpad rule, which would
// label it "Ziffernblock Enter". Numpad7 reaches that rule and becomes "Ziffernblock 7", while F5
// falls through unchanged.
std::string key_label(const std::string& code) {
  if (const auto* key = layout_key_by_code(code)) return layout_key_label(*key);
  for (const auto& entry : kKeyLabels)
    if (entry.code == code) return std::string(entry.label);
  if (code.starts_with("Numpad")) return "Ziffernblock " + code.substr(6);
  return code;
}

}  // namespace

// Not to be applied twice: where Y and Z are swapped, KeyY becomes KeyZ, and a second pass would
// turn it back into KeyY. Text that cannot be parsed, or a key outside the table, comes back as it
// was.
std::string layout_hotkey(const std::string& text) {
  auto parsed = shell::parse_shortcut(text);
  if (!parsed) return text;
  const auto* key = layout_key_by_code(parsed->code);
  if (key == nullptr) return text;
  // Goes from the position to the key the layout has there: KeyY has scan 0x15, a German layout
  // answers 0x5A, and the table names that KeyZ.
  std::uint32_t vk = platform::keyboard().key_at_scan(key->scan);
  const auto* produced = layout_key_by_virtual_key(vk);
  if (produced == nullptr) return text;
  std::string out;
  // Rebuilt as shortcut text and not as a label, because save_settings hands the result to
  // register_hotkey, which parses it again.
  if (parsed->modifiers & platform::kModShift) out += "shift+";
  if (parsed->modifiers & platform::kModControl) out += "control+";
  if (parsed->modifiers & platform::kModAlt) out += "alt+";
  if (parsed->modifiers & platform::kModSuper) out += "super+";
  return out + std::string(produced->code);
}

// Modifiers follow a fixed order whatever the order in the text, so Shift+Control+Space reads
// "Strg+Umschalt+Leertaste". Unparsable text is shown as it is.
std::string hotkey_label(const std::string& text) {
  auto parsed = shell::parse_shortcut(text);
  if (!parsed) return text;
  std::string out;
  if (parsed->modifiers & platform::kModControl) out += "Strg+";
  if (parsed->modifiers & platform::kModAlt) out += "Alt+";
  if (parsed->modifiers & platform::kModShift) out += "Umschalt+";
  if (parsed->modifiers & platform::kModSuper) out += "Win+";
  return out + key_label(parsed->code);
}

}  // namespace wendrova::core
