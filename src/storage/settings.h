// The user's settings and settings.json.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace wendrova::storage {

// One snippet: the spoken cue and the text put in for it.
struct Snippet {
  std::string cue;
  std::string text;
  bool operator==(const Snippet&) const = default;
};

// Field order is the key order of settings.json and of the array form.
struct Settings {
  std::string hotkey = "Control+Alt+Space";
  std::string language = "de";
  bool smooth = true;
  std::string tone = "auto";
  std::string fixups;
  std::vector<std::string> ignored_words;
  bool history = true;
  bool sounds = true;
  bool duck_music = true;
  std::string mic;
  std::uint32_t archive_days = 30;
  bool swiss = true;
  bool detect_meetings = true;
  std::vector<std::string> domains;
  std::string meeting_template;
  std::vector<Snippet> snippets;
  bool operator==(const Settings&) const = default;
};

inline constexpr std::size_t kMaxSnippets = 100;
inline constexpr std::size_t kMaxCueChars = 60;
inline constexpr std::size_t kMaxSnippetTextChars = 2000;

Settings default_settings();

// Reads settings.json of the data folder. Never fails: a missing or unreadable file gives the
// defaults; an empty language becomes "de".
Settings load_settings(const std::filesystem::path& dir);

// Writes settings.json (all sixteen keys, pretty-printed) with write_atomic.
// What a settings.json may hold at most: the reader stops there, so nothing larger is written.
inline constexpr std::uint64_t kSettingsMaxBytes = 4 << 20;
inline constexpr std::string_view kSettingsTooLargeText =
    "Die Einstellungen sind zu groß zum Speichern: Bitte die Wortliste oder die Textbausteine "
    "kürzen.";

std::expected<void, std::string> write_settings(const std::filesystem::path& dir,
                                                const Settings& settings);

// The `settings` argument of the page (object or array form). The error describes the first
// bad value; the command bridge turns it into its invalid-argument error.
std::expected<Settings, std::string> settings_from_value(const base::Json& value);

base::Json settings_to_json(const Settings& settings);

// A snippet as an object {cue, text} (both required, other keys skipped) or a two-element
// array [cue, text]. Also the form of a team's snippet list.
std::expected<Snippet, std::string> snippet_from_json(const base::Json& value);
base::Json snippet_to_json(const Snippet& snippet);

// Normalises cues and texts, drops snippets without a letter or digit in the cue or with an
// empty text, and keeps at most kMaxSnippets.
std::vector<Snippet> clean_snippets(const std::vector<Snippet>& snippets);

}  // namespace wendrova::storage
