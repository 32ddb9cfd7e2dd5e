/*
 * Keeps the display names of a recording's speakers in a JSON file in its folder, puts them into
 * transcript and summary text, and works out from the level pairs which speaker label is the
 * person at the microphone. Names read from the folder pass through apply_speaker_names, which
 * asks speaker_display_name about each label it finds. The level analysis is separate: it takes
 * lines and levels already in memory and gives a label or nothing. The functions share no state in
 * memory; only reading and writing names touches the disk.
 */
#include "audio/speakers.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "storage/data_dir.h"

namespace wendrova::audio {
namespace {

constexpr double kWindowSeconds = 0.1;
constexpr std::size_t kMinActiveWindows = 50;
constexpr std::uint64_t kMinCountedWindows = 15;
constexpr double kMinLocalShare = 0.65;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The window index of a time in seconds, clamped to [0, limit].
std::size_t window_index(double value, std::size_t limit) {
  // Written as a negated comparison so that NaN also gives 0. Both range checks come before the
  // cast, because converting a double that does not fit the integer type is undefined.
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(limit)) return limit;
  return static_cast<std::size_t>(value);
}

// A few hundred speakers with long names fit many times over.
constexpr std::uint64_t kNamesMaxBytes = 1 << 20;

struct Counts {
  std::uint64_t local = 0;
  std::uint64_t remote = 0;
};

// All or nothing: one value that is not a string rejects the whole object. Reading and the damage
// check before writing both use this, so they agree on what counts as damaged.
std::optional<SpeakerNames> parse_speaker_names(std::string_view bytes) {
  auto value = base::parse_json_strict(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  SpeakerNames names;
  for (const auto& [label, name] : value->items()) {
    if (!name.is_string()) return std::nullopt;
    names[label] = name.get<std::string>();
  }
  return names;
}

}  // namespace

SpeakerNames read_speaker_names(const std::filesystem::path& folder) {
  auto bytes = platform::files().read_file(folder / kNamesFile, kNamesMaxBytes);
  // A failed read and damaged content both end as an empty map, so the caller cannot tell them
  // from a recording without names.
  if (!bytes) return {};
  return parse_speaker_names(*bytes).value_or(SpeakerNames{});
}

std::expected<void, std::string> write_speaker_names(const std::filesystem::path& folder,
                                                     const SpeakerNames& names) {
  base::Json object = base::Json::object();
  for (const auto& [label, name] : names) object[label] = name;
  auto& files = platform::files();
  // A damaged names.json read as no names; the names it held stay beside the new file.
  storage::keep_unreadable(folder / kNamesFile, kNamesMaxBytes, [](std::string_view bytes) {
    return parse_speaker_names(bytes).has_value();
  });
  // The new content is written and synced under a temporary name and then renamed over the old
  // file, so a failure before the rename leaves the old names in place.
  const auto temp = folder / kNamesTempFile;
  auto file = files.create_truncate(temp);
  if (!file) return std::unexpected(file.error().text);
  if (auto written = (*file)->write_all(base::to_compact_json(object)); !written) {
    return std::unexpected(written.error().text);
  }
  if (auto synced = (*file)->sync(); !synced) return std::unexpected(synced.error().text);
  // Closes the file before the rename; Windows can refuse to rename a file that is still open.
  file->reset();
  if (auto renamed = files.rename_replace(temp, folder / kNamesFile); !renamed) {
    return std::unexpected(renamed.error().text);
  }
  return {};
}

std::string clean_speaker_name(std::string_view name) {
  std::string joined;
  for (auto piece : base::split_whitespace(name)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  std::u32string kept;
  for (char32_t c : base::decode_utf8(joined)) {
    if (!is_control(c)) kept.push_back(c);
  }
  // The limit counts code points, not bytes, so the cut cannot split a UTF-8 sequence.
  if (kept.size() > kMaxSpeakerNameChars) kept.resize(kMaxSpeakerNameChars);
  return base::encode_utf8(kept);
}

// A given name wins over the label for the user, and that wins over the raw label. names may be
// null.
std::string speaker_display_name(std::string_view label, const std::optional<std::string>& me,
                                 const SpeakerNames* names) {
  if (names) {
    if (auto it = names->find(std::string(label)); it != names->end()) return it->second;
  }
  if (me && *me == label) return std::string(kMeLabel);
  return std::string(label);
}

std::string apply_speaker_names(std::string_view text, const std::optional<std::string>& me,
                                const SpeakerNames& names) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(kSpeakerPrefix, at);
    if (found == std::string_view::npos) {
      out += text.substr(at);
      return out;
    }
    out += text.substr(at, found - at);
    std::size_t end = found + kSpeakerPrefix.size();
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    // A prefix without digits is no label and is copied unchanged. Digits are taken greedily, so
    // label 1 is not replaced inside label 12. Inserted names are not scanned again.
    if (end == found + kSpeakerPrefix.size()) {
      out += kSpeakerPrefix;
    } else {
      out += speaker_display_name(text.substr(found, end - found), me, &names);
    }
    at = end;
  }
}

std::vector<std::string> apply_speaker_names_to_list(const std::vector<std::string>& texts,
                                                     const std::optional<std::string>& me,
                                                     const SpeakerNames& names) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(apply_speaker_names(text, me, names));
  return out;
}

std::optional<audio::Summary> named_summary(const audio::Meta& meta, const SpeakerNames& names) {
  if (!meta.summary) return std::nullopt;
  // Works on a copy, so the stored summary keeps its raw labels and later name changes can be
  // applied afresh.
  audio::Summary out = *meta.summary;
  out.title = apply_speaker_names(out.title, meta.me, names);
  out.summary = apply_speaker_names(out.summary, meta.me, names);
  out.decisions = apply_speaker_names_to_list(out.decisions, meta.me, names);
  out.todos = apply_speaker_names_to_list(out.todos, meta.me, names);
  out.questions = apply_speaker_names_to_list(out.questions, meta.me, names);
  for (auto& section : out.sections) {
    section.items = apply_speaker_names_to_list(section.items, meta.me, names);
  }
  return out;
}

float level_percentile(std::vector<float> values, double q) {
  if (values.empty()) return -100.0f;
  std::ranges::sort(values);
  // Nearest rank without interpolation: for 50 values and q 0.5, 24.5 rounds to index 25.
  const double rank = std::round(q * static_cast<double>(values.size() - 1));
  const std::size_t index = window_index(rank, values.size() - 1);
  return values[index];
}

std::optional<std::string> speaker_level_stats(const std::vector<audio::Line>& lines,
                                               const std::vector<std::pair<float, float>>& levels) {
  std::vector<float> mic;
  std::vector<float> sound;
  mic.reserve(levels.size());
  sound.reserve(levels.size());
  for (const auto& [m, s] : levels) {
    mic.push_back(m);
    sound.push_back(s);
  }
  // The 10th percentile stands for the background level. A floor of -55 dB gives a threshold of
  // -45; a floor of -85 would give -75 and is raised to -60.
  const float sound_threshold = std::max(level_percentile(sound, 0.1) + 10.0f, -60.0f);
  const float mic_threshold = std::max(level_percentile(std::move(mic), 0.1) + 10.0f, -60.0f);

  std::vector<float> differences;
  for (const auto& [m, s] : levels) {
    if (s > sound_threshold) differences.push_back(m - s);
  }
  if (differences.size() < kMinActiveWindows) return std::nullopt;
  // The median of microphone minus computer sound while the latter is active: the usual difference
  // between the two when sound is playing.
  const float coupling = level_percentile(std::move(differences), 0.5);

  std::vector<std::pair<std::string, Counts>> counts;  // in order of first appearance
  for (const auto& line : lines) {
    auto it = std::ranges::find_if(counts, [&](const auto& c) { return c.first == line.speaker; });
    if (it == counts.end()) {
      counts.emplace_back(line.speaker, Counts{});
      // Adding an entry may move the vector's storage, so the iterator is taken again.
      it = counts.end() - 1;
    }
    // Partly covered windows count: a line from 1.23 to 1.47 s covers windows 12 to 14.
    const std::size_t first = window_index(std::floor(line.start / kWindowSeconds), levels.size());
    const std::size_t last = window_index(std::ceil(line.end / kWindowSeconds), levels.size());
    for (std::size_t i = first; i < last; ++i) {
      const auto [m, s] = levels[i];
      // With a coupling of -20, microphone -30 against sound -25 differs by -5, above -14, and
      // counts as local; microphone -45 differs by -20 and counts as remote. Windows where neither
      // side passes its threshold are not counted.
      if (m > mic_threshold && (m - s > coupling + 6.0f || s <= sound_threshold)) {
        ++it->second.local;
      } else if (s > sound_threshold) {
        ++it->second.remote;
      }
    }
  }

  std::optional<std::string> candidate;
  for (const auto& [label, c] : counts) {
    const std::uint64_t total = c.local + c.remote;
    if (total < kMinCountedWindows) continue;
    if (static_cast<double>(c.local) / static_cast<double>(total) < kMinLocalShare) continue;
    // A second qualifying speaker makes the result ambiguous, so no label is given.
    if (candidate) return std::nullopt;
    candidate = label;
  }
  return candidate;
}

double parts_seconds(const std::vector<audio::SegmentEntry>& parts, std::uint32_t from,
                     std::uint32_t to) {
  double sum = 0.0;
  for (const auto& part : parts) {
    // The range is half-open, so adjoining ranges never count a part twice.
    if (part.number >= from && part.number < to) sum += part.seconds;
  }
  return sum;
}

}  // namespace wendrova::audio
