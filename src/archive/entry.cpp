/*
 * Builds the JSON document that the archive keeps of a recording. archive_entry chooses the form
 * by the recording's kind: a dictation contributes its text, a meeting its lines and its summary
 * with the chosen speaker names put in. The helpers share no state, so the result depends only on
 * the metadata and names passed in. Absent optional values are written as null, which keeps the
 * set of keys the same within a kind.
 */
#include "archive/entry.h"

#include <cmath>

#include "base/utf8.h"

namespace wendrova::archive {

bool is_meeting(const audio::Meta& meta) { return meta.kind == audio::RecordingKind::kMeeting; }

// The entry builders below write the same two words as literals, so a change here has to be made
// there too.
std::string kind_word(const audio::Meta& meta) {
  return is_meeting(meta) ? "meeting" : "dictation";
}

// Joins before it cuts, so surplus white space does not use up the length: "  Hallo \n Welt "
// becomes "Hallo Welt".
std::string dictation_title(std::string_view text) {
  std::string joined;
  for (auto word : base::split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string title(base::take_chars(joined, kTitleChars));
  return title.empty() ? std::string(kDictationTitle) : title;
}

namespace {

// A recording without text gets an empty text and, through dictation_title, the title "Diktat".
nlohmann::json dictation_entry(const audio::Meta& meta) {
  const std::string text = meta.text.value_or("");
  nlohmann::json entry = nlohmann::json::object();
  entry["kind"] = "dictation";
  entry["language"] = meta.language;
  entry["original"] = meta.original ? nlohmann::json(*meta.original) : nlohmann::json(nullptr);
  entry["startedAt"] = meta.created_at;
  entry["text"] = text;
  entry["title"] = dictation_title(text);
  entry["v"] = kEntryVersion;
  return entry;
}

// JSON has no form for NaN or infinity, so such a time becomes null.
nlohmann::json seconds(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// Puts the names into every text of the summary, titles and list items included.
nlohmann::json named_summary_object(const audio::Summary& summary,
                                    const audio::SpeakerNames& names) {
  // Passed on empty, so no label is given as the user's own.
  const std::optional<std::string> no_me;
  auto put = [&](const std::string& text) {
    return audio::apply_speaker_names(text, no_me, names);
  };
  auto put_all = [&](const std::vector<std::string>& texts) {
    return audio::apply_speaker_names_to_list(texts, no_me, names);
  };
  nlohmann::json sections = nlohmann::json::array();
  // nlohmann turns a list of pairs that each start with a string into an object, so every section
  // becomes one with items and title.
  for (const auto& section : summary.sections)
    sections.push_back({{"items", put_all(section.items)}, {"title", put(section.title)}});
  nlohmann::json out = nlohmann::json::object();
  out["decisions"] = put_all(summary.decisions);
  out["questions"] = put_all(summary.questions);
  out["sections"] = std::move(sections);
  out["summary"] = put(summary.summary);
  out["title"] = put(summary.title);
  out["todos"] = put_all(summary.todos);
  return out;
}

nlohmann::json meeting_entry(const audio::Meta& meta, const audio::SpeakerNames& names) {
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& line : meta.lines) {
    // A speaker without a chosen name keeps the label from the recording.
    auto name = names.find(line.speaker);
    lines.push_back({{"end", seconds(line.end)},
                     {"speaker", name != names.end() ? name->second : line.speaker},
                     {"start", seconds(line.start)},
                     {"text", line.text}});
  }
  nlohmann::json summary =
      meta.summary ? named_summary_object(*meta.summary, names) : nlohmann::json(nullptr);
  // Read from the summary with the names already in it, and before that summary is moved into the
  // entry. The check comes first because indexing a null value by key would turn it into an
  // object.
  std::string title =
      meta.summary ? std::string(base::trim(summary["title"].get<std::string>())) : "";
  nlohmann::json entry = nlohmann::json::object();
  entry["endedAt"] = meta.ended_at ? nlohmann::json(*meta.ended_at) : nlohmann::json(nullptr);
  entry["kind"] = "meeting";
  entry["language"] = meta.language;
  entry["lines"] = std::move(lines);
  entry["startedAt"] = meta.created_at;
  entry["summary"] = std::move(summary);
  // A blank title counts as none, since it was trimmed above.
  entry["title"] = title.empty() ? std::string(kMeetingTitle) : title;
  entry["v"] = kEntryVersion;
  return entry;
}

}  // namespace

// The names matter for meetings only; a dictation ignores them.
nlohmann::json archive_entry(const audio::Meta& meta, const audio::SpeakerNames& names) {
  return is_meeting(meta) ? meeting_entry(meta, names) : dictation_entry(meta);
}

// The plain nlohmann object keeps its keys in a std::map, which orders them by their bytes.
}  // namespace wendrova::archive
