// The application in front and the selected text: the classification tables, the tone, and the
// selection grab on the headless clipboard, where a "program" answers Ctrl+C by copying.
#include "dictation/context.h"

#include <gtest/gtest.h>

#include "spine_fixture.h"

namespace wendrova::dictation {
namespace {

// Each path is first cut down to a program name, then classified together with the window title if
// there is one. A missing title and an empty title are separate inputs.
TEST(Context, ProgramsAndBrowserTitlesGiveTheirCategory) {
  struct Case {
    const char* image;
    std::optional<std::string> title;
    const char* category;
  };
  // The title rows show what is tolerated. A leading counter such as "(2)" or "(99+)" is skipped,
  // but "(abc)" is not, so "(abc) Gmail" ends as other. The service may stand first, as in
  // "ChatGPT | Work", or last, as in "Feed :: LinkedIn", and several separators are accepted. In
  // the final row the one-letter title "x" is enough for social, because the Vivaldi name with its
  // .beta ending still counts as a browser.
  const std::vector<Case> cases{
      {"C:\\Program Files\\Microsoft Office\\WINWORD.EXE", std::nullopt, "document"},
      {"C:\\Users\\a\\AppData\\Teams.exe", std::nullopt, "chat"},
      {"C:\\Program Files\\WindowsApps\\ms-teams.exe", std::nullopt, "chat"},
      {"C:\\Program Files\\WindowsApps\\olk.exe", std::nullopt, "mail"},
      {"C:\\Windows\\notepad.exe", std::nullopt, "other"},
      {"C:\\Office\\WINWORD.Exe", std::nullopt, "other"},  // only .exe and .EXE are dropped
      {"/usr/lib/thunderbird/thunderbird", std::nullopt, "mail"},
      {"/usr/bin/Slack", std::nullopt, "chat"},
      {"", std::nullopt, "other"},
      {"C:\\Chrome\\chrome.exe", "(2) WhatsApp - Google Chrome", "chat"},
      {"C:\\Chrome\\chrome.exe", "(99+) Gmail - Google Chrome", "mail"},
      {"/usr/lib/firefox/firefox", "Notion \u2013 Claude", "note"},
      {"/usr/lib/firefox/firefox", "ChatGPT | Work", "prompt"},
      {"/usr/lib/firefox/firefox", "Posteingang \u00b7 WEB.DE", "mail"},
      {"/usr/lib/firefox/firefox", "Feed :: LinkedIn", "social"},
      {"/usr/lib/firefox/firefox", "Entwurf \u2014 Google Docs", "document"},
      {"/usr/lib/firefox/firefox", "(abc) Gmail - Mozilla Firefox", "other"},
      {"/usr/lib/firefox/firefox", "Beispiel-Seite - Mozilla Firefox", "other"},
      {"/usr/lib/firefox/firefox", "", "other"},
      {"/usr/bin/evince", "Gmail - notes.pdf", "other"},  // titles count only in browsers
      {"/opt/vivaldi/com.vivaldi.Vivaldi.beta", "x", "social"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " / " + c.title.value_or("-"));
    std::optional<std::string_view> title;
    // The view points into the table's own string, which outlives the call.
    if (c.title) title = *c.title;
    EXPECT_EQ(classify_app(program_name(c.image), title), c.category);
  }
}

TEST(Context, LinuxProgramsHaveTheCategoriesOfTheSameApplicationsElsewhere) {
  struct Case {
    const char* image;
    const char* category;
  };
  // Variants such as thunderbird-bin and soffice.bin keep their ending in the program name, since
  // only .exe and .EXE are dropped, and must still find their category.
  const std::vector<Case> cases{
      {"/usr/lib/thunderbird/thunderbird", "mail"},
      {"/opt/thunderbird/thunderbird-bin", "mail"},
      {"/usr/bin/evolution", "mail"},
      {"/usr/bin/geary", "mail"},
      {"/usr/bin/kmail", "mail"},
      {"/usr/lib/libreoffice/program/soffice.bin", "document"},
      {"/usr/share/code/code", "document"},
      {"/usr/bin/gedit", "document"},
      {"/usr/bin/gnome-text-editor", "document"},
      {"/usr/bin/kate", "document"},
      {"/usr/lib/slack/slack", "chat"},
      {"/opt/Signal/signal-desktop", "chat"},
      {"/usr/bin/telegram-desktop", "chat"},
      {"/opt/teams-for-linux/teams-for-linux", "chat"},
      {"/usr/share/discord/Discord", "chat"},
      {"/opt/Obsidian/obsidian", "note"},
      {"/usr/bin/evince", "other"},
      {"/usr/bin/nautilus", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_app(program_name(c.image), std::nullopt), c.category) << c.image;
  }
  // Browsers as Linux installs name them; their titles are read like any browser's.
  for (const char* image :
       {"/usr/lib/chromium/chromium", "/usr/bin/chromium-browser", "/opt/google/chrome/chrome",
        "/usr/lib/firefox-esr/firefox-esr", "/opt/firefox/firefox-bin",
        "/opt/brave.com/brave/brave", "/opt/microsoft/msedge/msedge", "/opt/vivaldi/vivaldi-bin"}) {
    // Recognising the browser comes first: for any other program the WhatsApp title below would be
    // ignored.
    EXPECT_TRUE(is_browser_app(program_name(image))) << image;
    EXPECT_EQ(classify_app(program_name(image), "(3) WhatsApp - Chromium"), "chat") << image;
  }
}

TEST(Context, BrowsersAndTerminalsByName) {
  // Surrounding blanks and letter case do not matter, and a reverse-domain name with a channel
  // ending is recognised as well.
  for (const char* name : {"chrome", " Firefox ", "com.google.Chrome.canary", "msedge", "arc"}) {
    EXPECT_TRUE(is_browser_app(name)) << name;
  }
  // A known name at the beginning is not enough: "firefoxy" starts with firefox and "arcade" with
  // arc, and neither is a browser.
  for (const char* name : {"firefoxy", "arcade", "", "code"}) {
    EXPECT_FALSE(is_browser_app(name)) << name;
  }
  for (const char* name : {"gnome-terminal-server", "konsole", "xterm", "WindowsTerminal", "cmd",
                           "pwsh", "conhost", "kitty", "Alacritty", "wezterm-gui"}) {
    EXPECT_TRUE(is_terminal_app(name)) << name;
  }
  // The same holds for terminals: "terminalx" does not pass, nor does an empty name.
  for (const char* name : {"", "code", "thunderbird", "terminalx"}) {
    EXPECT_FALSE(is_terminal_app(name)) << name;
  }
}

TEST(Context, LabelsAndTones) {
  // The category other has no label, and an unknown category is treated the same way instead of
  // failing.
  EXPECT_EQ(category_label("mail"), "Mail");
  EXPECT_EQ(category_label("prompt"), "KI-Chat");
  EXPECT_EQ(category_label("social"), "Beitrag");
  EXPECT_EQ(category_label("other"), std::nullopt);
  EXPECT_EQ(category_label("weird"), std::nullopt);

  struct Case {
    const char* setting;
    const char* category;
    std::optional<std::string> tone;
  };
  // A fixed setting wins whatever the category: "formal" holds even in a chat. "auto" and an empty
  // setting go by category: casual for chat, formal for mail, none for a document.
  const std::vector<Case> cases{{"auto", "chat", "casual"},         {"auto", "mail", "formal"},
                                {"auto", "document", std::nullopt}, {"formal", "chat", "formal"},
                                {"casual", "other", "casual"},      {"", "mail", "formal"}};
  for (const auto& c : cases) {
    EXPECT_EQ(tone_for(c.setting, c.category), c.tone) << c.setting << " " << c.category;
  }
}

// Common ground for the grab tests. A test sets the clipboard and the window in front, arms the
// pretended copy with select, runs the grab, and then reads the key and clipboard logs to see what
// was really done.
class Selection : public SpineTest {
 protected:
  void SetUp() override {
    SpineTest::SetUp();
    // Lets the grab's waits pass on the test clock, so timeouts can be measured exactly.
    spine_clock().set_auto_advance(true);
  }
  // The application in front copies this text when it gets Ctrl+C.
  void select(std::string text) {
    // The text is captured by value because the handler runs after select has returned. It is
    // attached to the platform that hl_ points to now, so a test that installs a new one must call
    // select again afterwards. The modifiers must be Control alone.
    hl_->keys_.on_tap([this, text](char32_t c, std::uint32_t modifiers) {
      if (c == U'c' && modifiers == platform::kModControl) hl_->clipboard_.copy_from_user(text);
    });
  }
  std::vector<std::string> key_events() const {
    std::vector<std::string> out;
    for (const auto& e : hl_->keys_.log()) out.push_back(e.event);
    return out;
  }
  std::vector<std::string> clipboard_writes() const {
    std::vector<std::string> out;
    // Reads are left out, as they change nothing. Each entry is the action, a blank and the text,
    // so an action without text ends in a blank.
    for (const auto& e : hl_->clipboard_.log()) {
      if (e.action != "read") out.push_back(e.action + " " + e.text);
    }
    return out;
  }
};

TEST_F(Selection, TheSelectionIsTakenAndTheClipboardPutBack) {
  hl_->clipboard_.copy_from_user("vorher");
  select("  Sehr geehrte Frau Müller,\n ");
  // The blanks and line break around the selection are trimmed; the former text must then be back
  // on the clipboard.
  EXPECT_EQ(grab_selected_text(), "Sehr geehrte Frau Müller,");
  EXPECT_EQ(hl_->clipboard_.content(), "vorher");
}

// No copy handler is armed here, so the keystroke has no effect and the grab has to give up by
// itself.
TEST_F(Selection, NothingSelectedLeavesTheClipboardAloneAfterAbout300ms) {
  hl_->clipboard_.copy_from_user("vorher");
  const auto start = spine_clock().now();
  EXPECT_EQ(grab_selected_text(), std::nullopt);
  EXPECT_EQ(spine_clock().now() - start, 300ms);
  // With no change seen there is nothing to put back, so the grab must not write at all. The
  // user's own copy at the top of the test does not appear in this log.
  EXPECT_TRUE(clipboard_writes().empty());
  EXPECT_EQ(hl_->clipboard_.content(), "vorher");
}

// The image is not restored. The grab clears the clipboard, so that at least the selected text is
// not left behind on it.
TEST_F(Selection, AnImageOnTheClipboardIsGoneAfterAGrab) {
  hl_->clipboard_.set_image();
  select("Auswahl");
  EXPECT_EQ(grab_selected_text(), "Auswahl");
  EXPECT_EQ(hl_->clipboard_.content(), std::nullopt);
  EXPECT_EQ(clipboard_writes().back(), "clear ");
}

// The limit counts characters, not bytes: of 30,000 two-byte letters, 20,000 remain, which is
// 40,000 bytes. A limit in bytes would keep only half of that.
TEST_F(Selection, LongSelectionsKeepTheirFirst20000Characters) {
  std::string text;
  for (int i = 0; i < 30'000; ++i) text += "ä";
  select(text);
  auto material = grab_selected_text();
  ASSERT_TRUE(material);
  EXPECT_EQ(*material, text.substr(0, 40'000));  // two bytes each
}

// Trimming leaves nothing, and that is reported as no material instead of an empty text.
TEST_F(Selection, BlankSelectionIsNoMaterial) {
  select(" \n\t ");
  EXPECT_EQ(grab_selected_text(), std::nullopt);
}

TEST_F(Selection, ContextPublishesTheCategoryOnlyForTheRecordingDictation) {
  hl_->foreground_.set(program_window(900, "/usr/lib/thunderbird/thunderbird"));
  select("Ihre Anfrage");
  // Publishing needs a match with this state: serial 5, currently recording.
  with_state([](core::CoreState& s) {
    s.serial = 5;
    s.dictation_state = core::DictationState::kRecording;
  });
  auto context = detect_app_context(handle_, "auto", 5);
  EXPECT_EQ(context.field, "mail");
  EXPECT_EQ(context.material, "Ihre Anfrage");
  // Detection leaves the flag off; dictation_context later sets it from the dictation itself.
  EXPECT_FALSE(context.formulate);
  EXPECT_EQ(context.tone, "formal");
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.category; }), "mail");

  // A late thread of an earlier dictation changes nothing, but still reports what it found.
  hl_->foreground_.set(program_window(901, "/usr/bin/slack"));
  // Serial 4 is out of date. The returned context describes Slack, with the fixed formal tone
  // instead of the casual one for chats, while the shared category stays at mail.
  context = detect_app_context(handle_, "formal", 4);
  EXPECT_EQ(context.field, "chat");
  EXPECT_EQ(context.tone, "formal");
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.category; }), "mail");
  with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kIdle; });
}

TEST_F(Selection, NoGrabInTerminalsOrWithOwnOrMissingWindow) {
  struct Case {
    std::optional<platform::ForegroundWindow> front;
    bool grabs;
  };
  const std::uint32_t own = platform::system().process_id();
  // The terminals get no grab. A window of this very process, or no window at all, does not stop
  // it. In all four rows the field is other.
  const std::vector<Case> cases{
      {program_window(50, "/usr/libexec/gnome-terminal-server", "bash"), false},
      {program_window(51, "C:\\Windows\\System32\\cmd.exe"), false},
      {program_window(own, "/usr/bin/wendrova"), true},
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.front ? c.front->image_path.value_or("") : "no window");
    // A fresh platform per row empties the logs and drops the previous handler. The window and the
    // selection must be set after this, or they would land on the old one.
    hl_ = &platform::headless::install();
    hl_->foreground_.set(c.front);
    select("ls -la");
    auto context = detect_app_context(handle_, "auto", 0);
    EXPECT_EQ(context.field, "other");
    EXPECT_EQ(context.material.has_value(), c.grabs);
    // Missing material alone would not prove enough: without a grab, not a single key may have
    // been sent.
    EXPECT_EQ(hl_->keys_.log().empty(), !c.grabs);
  }
}

// Two signs decide the stroke: the paste keys reported for the window's class, and the program
// name. If the class asks for Ctrl+Shift+V, the copy uses Ctrl+Shift+C, even for an unknown
// program. If only the name says terminal, the signs disagree and nothing is sent, since Ctrl+C
// could interrupt the program running inside.
TEST_F(Selection, TheCopyStrokeFollowsTheWindowInFrontAndNoTerminalGetsCtrlC) {
  using platform::PasteKeys;
  struct Case {
    const char* name;
    PasteKeys window;  // what the window's class says
    const char* image;
    std::vector<std::string> keys;
    bool grabs;
  };
  // The modifiers are pressed before the tap and released in reverse order, so none stays down
  // after the grab.
  const std::vector<std::string> ctrl_c{"down Control", "tap c", "up Control"};
  const std::vector<std::string> ctrl_shift_c{"down Control", "down Shift", "tap c", "up Shift",
                                              "up Control"};
  const std::vector<Case> cases{
      {"editor", PasteKeys::kCtrlV, "/usr/bin/gedit", ctrl_c, true},
      {"terminal by class and program", PasteKeys::kCtrlShiftV,
       "/usr/libexec/gnome-terminal-server", ctrl_shift_c, true},
      {"terminal by class only", PasteKeys::kCtrlShiftV, "/opt/kitty/bin/kitty-wrapper",
       ctrl_shift_c, true},
      // xterm copies by selecting and passes Ctrl+Shift+C on as ^C.
      {"xterm", PasteKeys::kShiftInsertPrimary, "/usr/bin/xterm", {}, false},
      {"xterm family by class only",
       PasteKeys::kShiftInsertPrimary,
       "/usr/local/bin/myterm",
       {},
       false},
      {"terminal by program only", PasteKeys::kCtrlV, "/usr/bin/konsole", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hl_ = &platform::headless::install();
    hl_->foreground_.set(program_window(80, c.image, "bash"));
    hl_->keys_.set_paste_keys(c.window);
    bool interrupted = false;
    // A terminal: Ctrl+Shift+C copies, a plain Ctrl+C reaches the program running in it.
    hl_->keys_.on_tap([&](char32_t key, std::uint32_t modifiers) {
      if (key != U'c') return;
      // This only notices Ctrl+C in windows whose class marks them as terminals. For the konsole
      // row, whose class says Ctrl+V, the empty key list is what proves that nothing was sent.
      if (modifiers == platform::kModControl && c.window != PasteKeys::kCtrlV) interrupted = true;
      if (modifiers == (platform::kModControl | platform::kModShift) ||
          c.window == PasteKeys::kCtrlV)
        hl_->clipboard_.copy_from_user("make -j4");
    });
    auto context = detect_app_context(handle_, "auto", 0);
    EXPECT_EQ(key_events(), c.keys);
    EXPECT_FALSE(interrupted);
    EXPECT_EQ(context.material, c.grabs ? std::optional<std::string>("make -j4") : std::nullopt);
  }
}

TEST_F(Selection, OnlyABrowsersWindowTitleIsRead) {
  hl_->foreground_.set(program_window(70, "/usr/bin/gedit", "Gmail - Kündigung.txt"));
  EXPECT_EQ(detect_app_context(handle_, "auto", 0).field, "document");
  // It is not enough that the Gmail title has no influence: for a program that is not a browser,
  // the title must not even be fetched.
  EXPECT_EQ(hl_->foreground_.titles_read(), 0u);
  hl_->foreground_.set(program_window(71, "/usr/lib/chromium/chromium", "Gmail - Chromium"));
  EXPECT_EQ(detect_app_context(handle_, "auto", 0).field, "mail");
  // The counter runs on over both calls, so 1 means that only the Chromium title was read.
  EXPECT_EQ(hl_->foreground_.titles_read(), 1u);
}

// Keys the user holds down would mix with the stroke: with Control and Alt held, a sent c would
// arrive as a different shortcut. The grab is therefore left out completely, with no key sent and
// no clipboard write, although a selection is ready to be copied.
TEST_F(Selection, ModifiersTheUserStillHoldsSkipTheGrab) {
  hl_->foreground_.set(program_window(60, "/usr/bin/gedit"));
  hl_->keys_.set_user_modifiers(platform::kModControl | platform::kModAlt);
  select("Auswahl");
  auto context = detect_app_context(handle_, "auto", 0);
  EXPECT_EQ(context.material, std::nullopt);
  EXPECT_TRUE(hl_->keys_.log().empty());
  EXPECT_TRUE(clipboard_writes().empty());
}

}  // namespace
}  // namespace wendrova::dictation
