/*
 * Turns the settings into JSON and back, and loads and saves settings.json. One table of sixteen
 * fields, each with a key, a reader and a writer, drives both directions and the array form, so
 * its order is part of the format. Loading reports no error: a file that cannot be read or parsed
 * gives the defaults. Saving checks the size, has an unreadable old file moved aside and then
 * replaces the file whole. Cleaning snippets is a separate step that neither loading nor saving
 * runs.
 */
#include "storage/settings.h"

#include <array>
#include <type_traits>

#include "base/utf8.h"
#include "platform/platform.h"
#include "storage/data_dir.h"

namespace wendrova::storage {
namespace {

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kDefaultLanguage = "de";

using FieldResult = std::expected<void, std::string>;

// Stores into out only after the whole value has been read, so a bad one leaves the field as it
// was. One bad snippet refuses the whole list.
template <class T>
FieldResult read_value(const base::Json& value, T& out) {
  if constexpr (std::is_same_v<T, std::vector<Snippet>>) {
    if (!value.is_array()) return std::unexpected(std::string("expected an array"));
    std::vector<Snippet> snippets;
    snippets.reserve(value.size());
    for (const auto& item : value) {
      auto snippet = snippet_from_json(item);
      if (!snippet) return std::unexpected(snippet.error());
      snippets.push_back(std::move(*snippet));
    }
    out = std::move(snippets);
  } else {
    auto parsed = base::json_as<T>(value);
    if (!parsed) return std::unexpected(parsed.error());
    out = std::move(*parsed);
  }
  return {};
}

struct Field {
  std::string_view key;
  FieldResult (*read)(const base::Json&, Settings&);
  void (*write)(const Settings&, base::Json&);
};

// The member pointer is a template argument, so the lambdas capture nothing and convert to the
// plain function pointers that Field holds. That lets the table be constexpr.
template <auto Member>
constexpr Field field(std::string_view key) {
  return Field{key,
               [](const base::Json& value, Settings& settings) {
                 return read_value(value, settings.*Member);
               },
               [](const Settings& settings, base::Json& out) {
                 if constexpr (std::is_same_v<std::remove_cvref_t<decltype(settings.*Member)>,
                                              std::vector<Snippet>>) {
                   base::Json list = base::Json::array();
                   for (const auto& snippet : settings.*Member)
                     list.push_back(snippet_to_json(snippet));
                   out = std::move(list);
                 } else {
                   out = settings.*Member;
                 }
               }};
}

// The sixteen keys in file order, which is also the order of the array form.
constexpr std::array<Field, 16> kFields = {
    field<&Settings::hotkey>("hotkey"),
    field<&Settings::language>("language"),
    field<&Settings::smooth>("smooth"),
    field<&Settings::tone>("tone"),
    field<&Settings::fixups>("fixups"),
    field<&Settings::ignored_words>("ignoredWords"),
    field<&Settings::history>("history"),
    field<&Settings::sounds>("sounds"),
    field<&Settings::duck_music>("duckMusic"),
    field<&Settings::mic>("mic"),
    field<&Settings::archive_days>("archiveDays"),
    field<&Settings::swiss>("swiss"),
    field<&Settings::detect_meetings>("detectMeetings"),
    field<&Settings::domains>("domains"),
    field<&Settings::meeting_template>("meetingTemplate"),
    field<&Settings::snippets>("snippets"),
};

// Object or array form; missing keys take their defaults.
std::expected<Settings, std::string> settings_from_json(const base::Json& value) {
  Settings settings = default_settings();
  if (value.is_object()) {
    // Goes by the table, not by the input: an unknown key is ignored and is missing from the file
    // after the next save.
    for (const auto& f : kFields) {
      auto it = value.find(f.key);
      if (it == value.end()) continue;
      if (auto read = f.read(*it, settings); !read) {
        return std::unexpected(read.error() + " at `" + std::string(f.key) + "`");
      }
    }
    return settings;
  }
  if (value.is_array()) {
    // Values go by position: an array of two sets hotkey and language and leaves fourteen
    // defaults, while seventeen values are refused. A field added in the middle of the table would
    // shift the meaning of those after it.
    if (value.size() > kFields.size()) {
      return std::unexpected("expected at most " + std::to_string(kFields.size()) + " values");
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto read = kFields[i].read(value[i], settings); !read) {
        return std::unexpected(read.error() + " at `" + std::string(kFields[i].key) + "`");
      }
    }
    return settings;
  }
  return std::unexpected(std::string("expected an object or an array"));
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<Settings> parse_settings_file(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_json_space(text[start])) ++start;
  // Only an object or an array counts; a byte order mark makes the file unreadable.
  if (start == text.size() || (text[start] != '{' && text[start] != '[')) return std::nullopt;
  auto parsed = base::parse_json_strict(text);
  if (!parsed) return std::nullopt;
  auto settings = settings_from_json(*parsed);
  if (!settings) return std::nullopt;
  return std::move(*settings);
}

// Joins the words with single spaces, so "  guten   tag " becomes "guten tag". The cut comes after
// joining, so extra spaces do not use up the limit.
std::string clean_cue(std::string_view cue) {
  std::string joined;
  for (auto piece : base::split_whitespace(cue)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return std::string(base::take_chars(joined, kMaxCueChars));
}

// Turns "a\r\nb\rc" into "a\nb\nc": a \n right after a \r is skipped, or one line break would
// become two. Trimming before the cut keeps outer white space from using up the limit.
std::string clean_text(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified += text[i];
    }
  }
  return std::string(base::take_chars(base::trim(unified), kMaxSnippetTextChars));
}

bool has_letter_or_digit(std::string_view text) {
  for (char32_t c : base::decode_utf8(text)) {
    if (base::is_alphabetic(c) || base::is_numeric(c)) return true;
  }
  return false;
}

}  // namespace

Settings default_settings() { return Settings{}; }

base::Json settings_to_json(const Settings& settings) {
  base::Json out = base::Json::object();
  // Writes all sixteen keys, defaults included; operator[] creates the key and the writer fills
  // it.
  for (const auto& f : kFields) f.write(settings, out[std::string(f.key)]);
  return out;
}

std::expected<Settings, std::string> settings_from_value(const base::Json& value) {
  return settings_from_json(value);
}

// Falls back as a whole: one field of the wrong type gives up the entire file, not just that
// field. An empty language becomes "de", whether it came from the file or the defaults.
Settings load_settings(const std::filesystem::path& dir) {
  Settings settings = default_settings();
  if (auto bytes = platform::files().read_file(dir / kSettingsFile, kSettingsMaxBytes)) {
    if (auto parsed = parse_settings_file(*bytes)) settings = std::move(*parsed);
  }
  if (settings.language.empty()) settings.language = kDefaultLanguage;
  return settings;
}

std::expected<void, std::string> write_settings(const std::filesystem::path& dir,
                                                const Settings& settings) {
  // The size is checked before the old file is touched, so a save refused as too large leaves it
  // as it was.
  const std::string text = base::to_pretty_json(settings_to_json(settings));
  // Written, a larger file would read back as no settings at all at the next start.
  if (text.size() > kSettingsMaxBytes) return std::unexpected(std::string(kSettingsTooLargeText));
  // Tests the old file with the parser load_settings uses, so a file it could not parse is moved
  // aside before the write replaces it.
  keep_unreadable(dir / kSettingsFile, kSettingsMaxBytes,
                  [](std::string_view bytes) { return parse_settings_file(bytes).has_value(); });
  return write_atomic(dir / kSettingsFile, text);
}

std::expected<Snippet, std::string> snippet_from_json(const base::Json& value) {
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected(std::string("expected cue and text"));
    auto cue = base::json_as<std::string>(value[0]);
    if (!cue) return std::unexpected(cue.error() + " at `cue`");
    auto text = base::json_as<std::string>(value[1]);
    if (!text) return std::unexpected(text.error() + " at `text`");
    return Snippet{std::move(*cue), std::move(*text)};
  }
  auto cue = base::json_field<std::string>(value, "cue");
  if (!cue) return std::unexpected(cue.error());
  auto text = base::json_field<std::string>(value, "text");
  if (!text) return std::unexpected(text.error());
  return Snippet{std::move(*cue), std::move(*text)};
}

base::Json snippet_to_json(const Snippet& snippet) {
  base::Json out = base::Json::object();
  out["cue"] = snippet.cue;
  out["text"] = snippet.text;
  return out;
}

std::vector<Snippet> clean_snippets(const std::vector<Snippet>& snippets) {
  std::vector<Snippet> kept;
  for (const auto& snippet : snippets) {
    // Counts the snippets kept, not those seen, so a dropped one takes no place. Order and
    // duplicates stay as given, and what follows once the limit is reached is cut off.
    if (kept.size() >= kMaxSnippets) break;
    Snippet cleaned{clean_cue(snippet.cue), clean_text(snippet.text)};
    // Tested after cleaning: a text of white space alone is empty by now, and a cue such as "?!"
    // has no letter or digit.
    if (cleaned.text.empty() || !has_letter_or_digit(cleaned.cue)) continue;
    kept.push_back(std::move(cleaned));
  }
  return kept;
}

}  // namespace wendrova::storage
