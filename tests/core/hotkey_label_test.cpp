/*
 * Checks two functions that turn the text of a hot key into something else, each with a table of
 * cases run against the headless keyboard. hotkey_label() gives the German label shown to the
 * user, and layout_hotkey() gives the text with a letter key moved to fit the keyboard layout.
 * Both depend on the layout in force, so it is set before each call.
 */
#include <gtest/gtest.h>

#include "core/hotkey.h"
#include "platform/headless/headless.h"

namespace wendrova::core {
namespace {

using platform::headless::HeadlessKeyboard;

// Modifiers are matched without regard to case and come out in a fixed order, so "shift+control"
// and "Super+Shift" are both turned round. An unknown key keeps its name, and a text that cannot
// be parsed, such as "Control++A", comes back unchanged.
TEST(HotkeyLabel, LabelsOnUsAndGermanLayouts) {
  struct Case {
    HeadlessKeyboard::Layout layout;
    const char* text;
    const char* label;
  } cases[] = {
      {HeadlessKeyboard::Layout::kUs, "Control+Alt+Space", "Strg+Alt+Leertaste"},
      {HeadlessKeyboard::Layout::kUs, "shift+control+Numpad7", "Strg+Umschalt+Ziffernblock 7"},
      {HeadlessKeyboard::Layout::kUs, "Super+Shift+F8", "Umschalt+Win+F8"},
      {HeadlessKeyboard::Layout::kUs, "Control+Alt+KeyY", "Strg+Alt+Y"},
      {HeadlessKeyboard::Layout::kUs, "Control+Minus", "Strg+-"},
      {HeadlessKeyboard::Layout::kUs, "Control+PageDown", "Strg+Bild ↓"},
      {HeadlessKeyboard::Layout::kUs, "Alt+NumpadEnter", "Alt+Ziffernblock Eingabe"},
      {HeadlessKeyboard::Layout::kUs, "Control+CapsLock", "Strg+CapsLock"},
      {HeadlessKeyboard::Layout::kUs, "Control++A", "Control++A"},
      {HeadlessKeyboard::Layout::kGerman, "control+alt+KeyZ", "Strg+Alt+Z"},
      // The label names the character of the row's virtual key in the current layout.
      {HeadlessKeyboard::Layout::kGerman, "Control+Alt+KeyY", "Strg+Alt+Y"},
      {HeadlessKeyboard::Layout::kGerman, "Control+BracketLeft", "Strg+ß"},   // ß stays ß
      {HeadlessKeyboard::Layout::kGerman, "Control+Semicolon", "Strg+Ü"},     // ü upper-cased
      {HeadlessKeyboard::Layout::kGerman, "Control+BracketRight", "Strg+´"},  // a dead key
      {HeadlessKeyboard::Layout::kGerman, "Control+Equal", "Strg++"},
  };
  for (const auto& c : cases) {
    auto& hl = platform::headless::install();
    hl.keyboard_.set_layout(c.layout);
    EXPECT_EQ(hotkey_label(c.text), c.label) << c.text;
  }
}

// On a German keyboard Y and Z have changed places, so KeyY becomes KeyZ and the reverse. With a
// letter key the modifiers come back in lower case and in their given order, even if the letter
// stays; "Control+Alt+Space" and the incomplete "Control+" are returned as they were.
TEST(LayoutHotkey, RewritesLayoutKeysForTheCurrentLayout) {
  struct Case {
    HeadlessKeyboard::Layout layout;
    const char* text;
    const char* rewritten;
  } cases[] = {
      {HeadlessKeyboard::Layout::kGerman, "Control+Alt+KeyY", "control+alt+KeyZ"},
      {HeadlessKeyboard::Layout::kGerman, "Shift+Control+KeyZ", "shift+control+KeyY"},
      {HeadlessKeyboard::Layout::kUs, "Control+Alt+KeyA", "control+alt+KeyA"},
      {HeadlessKeyboard::Layout::kUs, "Control+Alt+Space", "Control+Alt+Space"},
      {HeadlessKeyboard::Layout::kUs, "Control+", "Control+"},
  };
  for (const auto& c : cases) {
    auto& hl = platform::headless::install();
    hl.keyboard_.set_layout(c.layout);
    EXPECT_EQ(layout_hotkey(c.text), c.rewritten) << c.text;
  }
}

}  // namespace
}  // namespace wendrova::core
