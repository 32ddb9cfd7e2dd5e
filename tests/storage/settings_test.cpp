/*
 * Pins how settings are written, loaded, parsed from a JSON value and cleaned, and how saving them
 * keeps three places in step. The first tests work on settings.json in a temporary folder or on
 * plain values. The SaveSettings tests run core::save_settings against a Core in a headless shell,
 * then compare the live copy, the file and the registered hot key. A refused or failed save must
 * leave all three as they were.
 */
#include "storage/settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "core/core.h"
#include "core/hotkey.h"
#include "core/save_settings.h"
#include "platform/headless/headless.h"
#include "shell/app.h"
#include "shell/shortcut.h"
#include "support/support.h"

namespace wendrova::storage {
namespace {

namespace fs = std::filesystem;
using platform::headless::HeadlessFiles;
using platform::headless::HeadlessKeyboard;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The exact bytes written for the defaults. Later tests compare the file with this text to show
// that a refused save did not touch it, so a new setting or a changed default must be entered here
// too.
constexpr char kDefaultFile[] = R"({
  "hotkey": "Control+Alt+Space",
  "language": "de",
  "smooth": true,
  "tone": "auto",
  "fixups": "",
  "ignoredWords": [],
  "history": true,
  "sounds": true,
  "duckMusic": true,
  "mic": "",
  "archiveDays": 30,
  "swiss": true,
  "detectMeetings": true,
  "domains": [],
  "meetingTemplate": "",
  "snippets": []
})";

// Starts from the defaults, so a test names just the fields it changes and the rest follow
// default_settings().
Settings with(const std::function<void(Settings&)>& change) {
  Settings s = default_settings();
  change(s);
  return s;
}

TEST(SettingsFile, DefaultsAreWrittenExactly) {
  platform::headless::install();
  TempDir dir;
  ASSERT_TRUE(write_settings(dir.path(), default_settings()));
  EXPECT_EQ(read_file(dir / "settings.json"), kDefaultFile);
  EXPECT_EQ(load_settings(dir.path()), default_settings());
}

TEST(SettingsFile, NonEmptyListsAndEscapesAreWrittenOnePerLine) {
  platform::headless::install();
  TempDir dir;
  // The values need care when written: a non-ASCII letter, quotes, a line break, and the largest
  // 32-bit number, which a signed 32-bit integer could not hold.
  auto s = with([](Settings& s) {
    s.ignored_words = {"Straße", "say \"hi\""};
    s.snippets = {{"mfg", "Mit freundlichen Grüßen\nAnna"}};
    s.archive_days = 4294967295u;
  });
  ASSERT_TRUE(write_settings(dir.path(), s));
  const auto file = read_file(dir / "settings.json");
  // Non-ASCII letters stay as UTF-8 in the file, while quotes and line breaks are escaped.
  EXPECT_NE(file.find("  \"ignoredWords\": [\n    \"Straße\",\n    \"say \\\"hi\\\"\"\n  ],"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("  \"snippets\": [\n    {\n      \"cue\": \"mfg\",\n      \"text\": "
                      "\"Mit freundlichen Grüßen\\nAnna\"\n    }\n  ]\n}"),
            std::string::npos)
      << file;
  EXPECT_EQ(load_settings(dir.path()), s);
}

TEST(SettingsFile, LoadTakesDefaultsForAnyUnreadableFile) {
  const Settings defaults = default_settings();
  // Most of the bad rows also carry a valid "tone": "formal". A loader that kept the good fields
  // and replaced just the bad one would return that tone and fail, so one wrong type must discard
  // the whole file. The array form gives the fields by position: missing trailing ones take their
  // defaults, sixteen fill every field and seventeen are refused.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    Settings expected;
  } cases[] = {
      {"missing", std::nullopt, defaults},
      {"empty", "", defaults},
      {"only an empty language", R"({"language": ""})", defaults},
      {"fraction for archiveDays", R"({"archiveDays": 30.0, "tone": "formal"})", defaults},
      {"exponent for archiveDays", R"({"archiveDays": 3e1, "tone": "formal"})", defaults},
      {"negative archiveDays", R"({"archiveDays": -1, "tone": "formal"})", defaults},
      {"archiveDays above u32", R"({"archiveDays": 4294967296, "tone": "formal"})", defaults},
      {"null mic", R"({"mic": null, "tone": "formal"})", defaults},
      {"string for a boolean", R"({"swiss": "true", "tone": "formal"})", defaults},
      {"number in a text list", R"({"domains": ["law", 3], "tone": "formal"})", defaults},
      {"snippet without text", R"({"snippets": [{"cue": "a"}], "tone": "formal"})", defaults},
      {"snippet array of three", R"({"snippets": [["a", "b", "c"]], "tone": "formal"})", defaults},
      {"duplicate key", R"({"tone": "formal", "tone": "casual"})", defaults},
      {"second object", R"({"tone": "formal"}{"tone": "casual"})", defaults},
      {"trailing text", R"({"tone": "formal"} x)", defaults},
      {"byte order mark", "\xEF\xBB\xBF{\"tone\": \"formal\"}", defaults},
      {"a string", R"("formal")", defaults},
      {"array of seventeen",
       R"(["F8","de",true,"auto","",[],true,true,true,"",30,true,true,[],"",[],1])", defaults},
      {"syntax error", R"({"tone": "formal",})", defaults},
      {"white space around", " \t\r\n{\"tone\": \"formal\"} \n",
       with([](Settings& s) { s.tone = "formal"; })},
      {"unknown keys skipped", R"({"Tone": "casual", "x": {"y": [null]}, "tone": "formal"})",
       with([](Settings& s) { s.tone = "formal"; })},
      {"largest archiveDays", R"({"archiveDays": 4294967295})",
       with([](Settings& s) { s.archive_days = 4294967295u; })},
      {"array with one string", R"(["F8"])", with([](Settings& s) { s.hotkey = "F8"; })},
      {"array with an empty language", R"(["F8", ""])", with([](Settings& s) { s.hotkey = "F8"; })},
      {"both snippet forms", R"({"snippets": [{"text": "b", "cue": "a", "more": 1}, ["c", "d"]]})",
       with([](Settings& s) {
         // An object snippet may have its keys in either order and extra ones besides; an array
         // snippet is cue, then text.
         s.snippets = {{"a", "b"}, {"c", "d"}};
       })},
      {"full array",
       R"(["F9","en",false,"casual","a => b",["x"],false,false,false,"USB",0,false,false,["law"],"t1",[["g","h"]]])",
       Settings{"F9",
                "en",
                false,
                "casual",
                "a => b",
                {"x"},
                false,
                false,
                false,
                "USB",
                0,
                false,
                false,
                {"law"},
                "t1",
                {{"g", "h"}}}},
  };
  // A new platform and folder for each row keep a file from one row out of the next, which matters
  // for the row that writes none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::headless::install();
    TempDir dir;
    if (c.file) write_file(dir / "settings.json", *c.file);
    EXPECT_EQ(load_settings(dir.path()), c.expected);
    if (c.file) {
      // Loading must not repair or rewrite the file, even when it falls back to the defaults, so
      // the user's text is still there to be corrected.
      EXPECT_EQ(read_file(dir / "settings.json"), *c.file);
    }
  }
}

TEST(SettingsFile, UnreadableFileGivesDefaults) {
  auto& hl = platform::headless::install();
  TempDir dir;
  write_file(dir / "settings.json", R"({"tone": "formal"})");
  // The content is valid and has a tone other than the default, so the defaults can come only from
  // the refused open.
  hl.files_.fail(HeadlessFiles::Op::kOpenRead, "settings.json", EACCES);
  EXPECT_EQ(load_settings(dir.path()), default_settings());
}

TEST(SettingsArgument, SameTypeRulesButErrorsFailAndEmptyLanguageStays) {
  // settings_from_value accepts the same object and array forms as the file loader, but reports a
  // wrong type as an error where the loader falls back to the defaults. It also keeps an empty
  // language, which the loader turns into "de".
  struct Case {
    const char* name;
    const char* json;
    std::optional<Settings> expected;  // none: an error
  } cases[] = {
      {"empty object", "{}", default_settings()},
      {"empty language stays", R"({"language": ""})", with([](Settings& s) { s.language = ""; })},
      {"array form", R"(["F8", "en"])", with([](Settings& s) {
         s.hotkey = "F8";
         s.language = "en";
       })},
      {"unknown key ignored", R"({"whatever": 1, "sounds": false})",
       with([](Settings& s) { s.sounds = false; })},
      {"fraction", R"({"archiveDays": 7.5})", std::nullopt},
      {"null text", R"({"fixups": null})", std::nullopt},
      {"seventeen values",
       R"(["F8","de",true,"auto","",[],true,true,true,"",30,true,true,[],"",[],null])",
       std::nullopt},
      {"a number", "7", std::nullopt},
      {"null", "null", std::nullopt},
      {"snippet of wrong type", R"({"snippets": [{"cue": 1, "text": "x"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text in these rows is well-formed JSON, so a failure comes from the conversion to
    // settings and not from the parser.
    auto parsed = settings_from_value(base::Json::parse(c.json));
    // This has to be an ASSERT because the branches below read the value or the error, and reading
    // the one that is not there is undefined.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value())
        << (parsed ? std::string("parsed") : parsed.error());
    if (c.expected) {
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST(Snippets, CleaningNormalisesCuesAndTexts) {
  // 59 letters, a space and a "b" make 61 characters. Cutting to 60 leaves the space at the end,
  // which shows that the cut comes after trimming and that no second trim follows.
  const std::string cue_61 = std::string(59, 'a') + " b";  // 60th character is the space
  // Lengths count characters, not bytes: 1999 "x" and "ÄÖ" are cut to 2000 characters, which take
  // 2001 bytes in UTF-8 because "Ä" needs two. A snippet is dropped when its cue has no letter or
  // digit, or when its text is blank.
  struct Case {
    const char* name;
    Snippet in;
    std::optional<Snippet> out;  // none: dropped
  } cases[] = {
      {"runs of white space in the cue",
       {" \t mit   freundlichen\t\tGrüßen  ", "x"},
       Snippet{"mit freundlichen Grüßen", "x"}},
      {"line breaks in the text",
       {"gruss", "\r\nHallo\rWelt\r\n"},
       Snippet{"gruss", "Hallo\nWelt"}},
      {"unicode white space trimmed",
       {"\u3000cue\u00a0", "\u2003text\u2028"},
       Snippet{"cue", "text"}},
      {"cue cut after the join", {cue_61, "x"}, Snippet{std::string(59, 'a') + " ", "x"}},
      {"cue cut in characters",
       {std::string(30, 'a') + std::string(40, 'b') + "ü", "x"},
       Snippet{std::string(30, 'a') + std::string(30, 'b'), "x"}},
      {"text cut at 2000 characters",
       {"c", std::string(1999, 'x') + "ÄÖ"},
       Snippet{"c", std::string(1999, 'x') + "Ä"}},
      {"cue of punctuation only", {"!!!", "text"}, std::nullopt},
      {"digits count", {"42", "die Antwort"}, Snippet{"42", "die Antwort"}},
      {"letters of any script", {"привет", "hi"}, Snippet{"привет", "hi"}},
      {"empty text", {"cue", ""}, std::nullopt},
      {"text of white space only", {"cue", " \r\n\t "}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cleaned = clean_snippets({c.in});
    if (c.out) {
      // Stops the test before cleaned[0] is read from an empty list.
      ASSERT_EQ(cleaned.size(), 1u);
      EXPECT_EQ(cleaned[0], *c.out);
    } else {
      EXPECT_TRUE(cleaned.empty());
    }
  }
}

TEST(Snippets, DroppedSnippetsDoNotCountTowardsTheHundred) {
  std::vector<Snippet> many;
  // The first 30 have no text and are dropped, which leaves 90. Cutting the list to 100 before
  // dropping would leave 70, so the limit must apply to the snippets that are kept.
  for (int i = 0; i < 120; ++i) many.push_back({"cue " + std::to_string(i), i < 30 ? "" : "t"});
  auto kept = clean_snippets(many);
  ASSERT_EQ(kept.size(), 90u);
  EXPECT_EQ(kept.front().cue, "cue 30");
  EXPECT_EQ(kept.back().cue, "cue 119");

  many.clear();
  // Here every snippet is valid, so the limit itself cuts the list: the first hundred stay in
  // order, "cue 0" to "cue 99".
  for (int i = 0; i < 150; ++i) many.push_back({"cue " + std::to_string(i), "t"});
  kept = clean_snippets(many);
  ASSERT_EQ(kept.size(), kMaxSnippets);
  EXPECT_EQ(kept.back().cue, "cue 99");
}

// save_settings against a real Core on the headless desktop.
class SaveSettings : public ::testing::Test {
 protected:
  // The order matters: the backend must be installed before Core and the shell are built, and the
  // hot key is registered through the handle of the finished app. A fatal failure here makes
  // GoogleTest skip the test body, so the tests can use core_ and handle_ without checking them.
  void SetUp() override {
    hl_ = &platform::headless::install();
    auto api = api::make_api_client("http://127.0.0.1:9");
    ASSERT_TRUE(api) << api.error();
    core_ =
        std::make_shared<core::Core>(api::InstallStore{dir_.path(), ProtectedStore{dir_.path()}},
                                     std::move(*api), default_settings(), base::Instant{});
    auto app = shell::Builder().manage(core_).build();
    ASSERT_TRUE(app) << app.error();
    app_.emplace(std::move(*app));
    handle_ = app_->handle();
    // Registers the default key and writes the default file, so that the desktop, the file and
    // Core's live settings agree before a test changes something.
    ASSERT_TRUE(core::register_hotkey(handle_, default_settings().hotkey));
    ASSERT_TRUE(write_settings(dir_.path(), default_settings()));
  }

  // Returns a copy taken while the temporary lock is held. The lock is released before the caller
  // compares, so a following save_settings can take it.
  Settings live() { return core_->state.lock()->settings; }
  // The text must be a shortcut that parse_shortcut knows, because the result is dereferenced
  // directly.
  bool registered(const std::string& text) {
    return hl_->hotkeys_.is_registered(*shell::parse_shortcut(text));
  }

  // Points at the installed backend and does not own it; tests use it to inject failures and to
  // look at registrations.
  platform::headless::HeadlessBackend* hl_ = nullptr;
  std::shared_ptr<core::Core> core_;
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
  TempDir dir_;
};

TEST_F(SaveSettings, CleansWritesAndReplacesTheLiveCopy) {
  // Cleaning trims the first snippet to "mfg" and "Grüße" and drops the second, whose cue has no
  // letter or digit. The empty language must pass through unchanged.
  auto sent = with([](Settings& s) {
    s.language = "";
    s.mic = "USB Mikrofon";
    s.snippets = {{"  mfg  ", "Grüße\r\n"}, {"???", "weg"}};
  });
  const auto calls_before = hl_->hotkeys_.calls();

  // No value means success; a refused or failed save returns the message for the user.
  EXPECT_EQ(core::save_settings(handle_, sent, dir_.path()), std::nullopt);
  auto expected = sent;
  expected.snippets = {{"mfg", "Grüße"}};
  EXPECT_EQ(live(), expected);
  EXPECT_EQ(storage::load_settings(dir_.path()), with([&](Settings& s) {
              s = expected;
              s.language = "de";  // an empty language becomes "de" only at the next start
            }));
  // Looks at the raw text, because load_settings would hide the empty language behind "de".
  EXPECT_NE(read_file(dir_ / "settings.json").find("\"language\": \"\""), std::string::npos);
  // The hot key in the sent settings equals the current one, so saving must not register or
  // unregister anything.
  EXPECT_EQ(hl_->hotkeys_.calls(), calls_before);
}

TEST_F(SaveSettings, UnchangedHotkeyLeavesAPausedRegistrationAlone) {
  core::pause_hotkey(handle_, true);
  // Read after the pause, so that calls made by pausing itself are not counted. Registering the
  // unchanged key again on save would bring a paused key back to life.
  const auto calls_before = hl_->hotkeys_.calls();
  EXPECT_EQ(core::save_settings(handle_, with([](Settings& s) { s.sounds = false; }), dir_.path()),
            std::nullopt);
  EXPECT_EQ(hl_->hotkeys_.calls(), calls_before);
  EXPECT_FALSE(live().sounds);
}

TEST_F(SaveSettings, ChangedHotkeyFollowsTheKeyboardLayout) {
  // The key in the US position of Y types Z on a German keyboard, so KeyY is converted to KeyZ.
  // The converted text, with its modifiers in lower case, is what must reach the live copy, the
  // file and the registration.
  hl_->keyboard_.set_layout(HeadlessKeyboard::Layout::kGerman);
  EXPECT_EQ(core::save_settings(handle_, with([](Settings& s) { s.hotkey = "Control+Alt+KeyY"; }),
                                dir_.path()),
            std::nullopt);
  EXPECT_EQ(live().hotkey, "control+alt+KeyZ");
  EXPECT_EQ(storage::load_settings(dir_.path()).hotkey, "control+alt+KeyZ");
  EXPECT_TRUE(registered("control+alt+KeyZ"));
  EXPECT_FALSE(registered("Control+Alt+Space"));
}

TEST_F(SaveSettings, RefusedHotkeyChangesNothing) {
  // F8 is a known shortcut whose registration is refused, while the second row's key cannot be
  // parsed at all. The two failures give different messages but must leave the same state behind.
  hl_->hotkeys_.set_taken(*shell::parse_shortcut("F8"), true);
  struct Case {
    const char* hotkey;
    std::string error;
  } cases[] = {
      {"F8",
       core::hotkey_label("F8") + " benutzt schon ein anderes Programm. Bitte ein anderes wählen."},
      {"Control+Nonsense", "Dieses Tastenkürzel kennt Wendrova nicht."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotkey);
    // The tone changes along with the hot key, so a save that applied the other fields despite the
    // refusal would show up in the live copy and in the file.
    auto sent = with([&](Settings& s) {
      s.hotkey = c.hotkey;
      s.tone = "formal";
    });
    EXPECT_EQ(core::save_settings(handle_, sent, dir_.path()), c.error);
    EXPECT_EQ(live(), default_settings());
    EXPECT_EQ(read_file(dir_ / "settings.json"), kDefaultFile);
    EXPECT_TRUE(registered("Control+Alt+Space"));
  }
}

// The reader stops at 4 MiB: a larger file, saved "ok", would come back as the defaults.
TEST_F(SaveSettings, SettingsTooLargeToReadBackAreRefusedWhenSaved) {
  // Builds 5.3 million bytes, well above 4 MiB. The number in each word is the length so far, so
  // no word repeats, and the plain ASCII text needs no escaping and takes one byte per character
  // in the file.
  std::string words;
  while (words.size() < 5'300'000) words += "Eigenwort" + std::to_string(words.size()) + " ";
  // The hot key changes as well, to show that a save refused for its size does not leave the new
  // key registered.
  auto sent = with([&](Settings& s) {
    s.fixups = words;
    s.hotkey = "Control+Shift+KeyD";
  });
  EXPECT_EQ(core::save_settings(handle_, sent, dir_.path()), std::string(kSettingsTooLargeText));
  EXPECT_EQ(live(), default_settings());
  EXPECT_EQ(read_file(dir_ / "settings.json"), kDefaultFile);
  EXPECT_TRUE(registered("Control+Alt+Space"));

  // Just below the limit is written and reads back whole.
  const std::size_t room = kSettingsMaxBytes - std::string_view(kDefaultFile).size() - 16;
  // The text differs from the default file just by what goes between the quotes of "fixups", so
  // the file comes to the default size plus room, which is 16 bytes below the limit.
  auto fits = with([&](Settings& s) { s.fixups = words.substr(0, room); });
  EXPECT_EQ(core::save_settings(handle_, fits, dir_.path()), std::nullopt);
  EXPECT_EQ(storage::load_settings(dir_.path()), fits);
}

TEST_F(SaveSettings, FailedWriteRestoresThePreviousHotkey) {
  // The failure hits the temporary file that is written first, so settings.json must still hold
  // its old content afterwards.
  hl_->files_.fail(HeadlessFiles::Op::kCreateNew, "settings.tmp", EACCES);
  auto sent = with([](Settings& s) {
    s.hotkey = "Control+Shift+KeyD";
    s.tone = "formal";
  });
  EXPECT_EQ(core::save_settings(handle_, sent, dir_.path()), "Konnte nicht speichern.");
  EXPECT_EQ(live(), default_settings());
  EXPECT_EQ(read_file(dir_ / "settings.json"), kDefaultFile);
  EXPECT_TRUE(registered("Control+Alt+Space"));
  EXPECT_FALSE(registered("Control+Shift+KeyD"));
  // Core keeps its own record of the registered key. It has to go back together with the desktop's
  // registration, or a later change would start from the wrong key.
  EXPECT_EQ(core_->state.lock()->hotkey,
            (core::RegisteredHotkey{*shell::parse_shortcut("Control+Alt+Space")}));
}

}  // namespace
}  // namespace wendrova::storage
