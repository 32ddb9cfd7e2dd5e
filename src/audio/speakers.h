// Speakers of a meeting: the labels "Sprecher N" of the transcript, the names the user gave
// them (names.json), the label of the person at this computer (`me`, shown as "Ich"), and the
// length of audio parts that a transcription batch overlaps with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/recordings.h"
#include "audio/segments.h"

namespace wendrova::audio {

inline constexpr std::string_view kSpeakerPrefix = "Sprecher ";
inline constexpr std::string_view kMeLabel = "Ich";
inline constexpr std::string_view kNamesFile = "names.json";
inline constexpr std::string_view kNamesTempFile = "names.json.tmp";
inline constexpr std::size_t kMaxSpeakerNameChars = 40;

// Label to chosen name, ordered by the label's bytes.
using SpeakerNames = std::map<std::string, std::string>;

// names.json of the folder; empty when it is missing, unreadable or not an object of strings.
SpeakerNames read_speaker_names(const std::filesystem::path& folder);
// Compact, keys in byte order, through names.json.tmp and a rename. The error is the system's.
std::expected<void, std::string> write_speaker_names(const std::filesystem::path& folder,
                                                     const SpeakerNames& names);
// White space folded to single blanks and trimmed, control characters dropped, at most 40
// characters. An empty result means the name is removed.
std::string clean_speaker_name(std::string_view name);

// The chosen name, else "Ich" for the user's own label, else the label.
std::string speaker_display_name(std::string_view label, const std::optional<std::string>& me,
                                 const SpeakerNames* names);
// Every "Sprecher <digits>" in the text replaced by its display name; the digits are read
// greedily, so "Sprecher 10" is never taken for "Sprecher 1".
std::string apply_speaker_names(std::string_view text, const std::optional<std::string>& me,
                                const SpeakerNames& names);
std::vector<std::string> apply_speaker_names_to_list(const std::vector<std::string>& texts,
                                                     const std::optional<std::string>& me,
                                                     const SpeakerNames& names);

// The meeting's protocol with the display names put into the title, the summary, the
// decisions, to-dos, questions and section items; section titles, hints and template as
// stored. None without a protocol.
std::optional<audio::Summary> named_summary(const audio::Meta& meta, const SpeakerNames& names);

// The value at rank round(q * (n - 1)) of the sorted values; -100 for none.
float level_percentile(std::vector<float> values, double q);
// The label heard loudly in the microphone while the others came through the computer's
// sound, or none when the levels do not tell one speaker apart.
std::optional<std::string> speaker_level_stats(const std::vector<audio::Line>& lines,
                                               const std::vector<std::pair<float, float>>& levels);
// The seconds of the parts numbered from <= n < to.
double parts_seconds(const std::vector<audio::SegmentEntry>& parts, std::uint32_t from,
                     std::uint32_t to);

}  // namespace wendrova::audio
