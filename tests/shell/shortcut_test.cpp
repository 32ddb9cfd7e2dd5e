/*
 * Checks which shortcut texts parse_shortcut turns into a modifier mask and a key code, and which
 * it refuses.
 */
#include "shell/shortcut.h"

#include <gtest/gtest.h>

namespace wendrova::shell {
namespace {

using platform::kModAlt;
using platform::kModControl;
using platform::kModShift;
using platform::kModSuper;

TEST(ParseShortcut, Accepted) {
  // Case and surrounding blanks do not matter, and a bare letter or digit gets its full code, as
  // "d" becomes KeyD. Super and Meta set the same bit, so naming both is no error.
  struct Case {
    const char* text;
    std::uint32_t modifiers;
    const char* code;
  } cases[] = {
      {"Control+Alt+Space", kModControl | kModAlt, "Space"},
      {"control+alt+KeyZ", kModControl | kModAlt, "KeyZ"},
      {" CTRL + shift + d ", kModControl | kModShift, "KeyD"},
      {"CmdOrCtrl+Option+7", kModControl | kModAlt, "Digit7"},
      {"Super+Meta+F8", kModSuper, "F8"},
      {"shift+control+Numpad7", kModShift | kModControl, "Numpad7"},
      {"F13", 0, "F13"},
      {"escape", 0, "Escape"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->code, c.code) << c.text;
  }
}

TEST(ParseShortcut, Refused) {
  // The key has to come last and alone: "Control+A+Alt" puts a modifier after it and "A+B" names
  // two.
  for (const char* text : {"Control+Alt", "Control++A", "Control+A+Alt", "", "Control+Blah", "A+B",
                           "+A", "Control+"}) {
    EXPECT_FALSE(parse_shortcut(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace wendrova::shell
