#include "archive/entry.h"

#include "base/utf8.h"

namespace wendrova::archive {

bool is_meeting(const audio::Meta& meta) { return meta.kind == audio::RecordingKind::kMeeting; }

std::string kind_word(const audio::Meta& meta) {
  return is_meeting(meta) ? "meeting" : "dictation";
}

std::string dictation_title(std::string_view text) {
  std::string joined;
  for (auto word : base::split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string title(base::take_chars(joined, kTitleChars));
  return title.empty() ? std::string(kDictationTitle) : title;
}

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

// The plain nlohmann object keeps its keys in a std::map, which orders them by their bytes.
std::expected<std::string, std::string> entry_text(const nlohmann::json& entry) {
  try {
    return entry.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string(kPackFailed));
  }
}

}  // namespace wendrova::archive
