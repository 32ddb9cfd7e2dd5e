// Stored meetings for the transcription tests: meta.json and short audio parts written
// directly, so a meeting of many parts costs little.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/recordings.h"
#include "audio/segments.h"
#include "dictation/send_fixture.h"

namespace wendrova::meetings {

inline audio::Meta pending_meeting(std::string id = "1700000000000-0000beef") {
  audio::Meta meta = dictation::pending_dictation(std::move(id));
  meta.kind = audio::RecordingKind::kMeeting;
  meta.words = {"Müller", "say \"hi\"\\"};
  return meta;
}

// Audio part n lasts seconds[n]; its samples are a quiet tone.
inline void write_parts(const std::filesystem::path& folder, const std::vector<double>& seconds) {
  std::filesystem::create_directories(folder);
  std::ofstream list(folder / "segments.txt", std::ios::binary | std::ios::app);
  for (std::uint32_t n = 0; n < seconds.size(); ++n) {
    const auto samples =
        dictation::tone_samples(static_cast<std::size_t>(std::lround(seconds[n] * 16000.0)));
    std::ofstream part(folder / audio::segment_file_name(n, false), std::ios::binary);
    part << audio::write_wav(samples);
    list << audio::segment_line(n, seconds[n]);
  }
}

inline std::filesystem::path store_meeting(const std::filesystem::path& recordings,
                                           const audio::Meta& meta,
                                           const std::vector<double>& seconds) {
  const auto folder = recordings / meta.id;
  write_parts(folder, seconds);
  EXPECT_TRUE(audio::write_meta(folder, meta));
  return folder;
}

// 0.5 s plus 10 ms per part number, so every overlap is told apart.
inline std::vector<double> growing_parts(std::uint32_t count) {
  std::vector<double> out;
  for (std::uint32_t n = 0; n < count; ++n) out.push_back(0.5 + 0.01 * n);
  return out;
}

}  // namespace wendrova::meetings
