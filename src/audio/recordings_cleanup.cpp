#include "audio/recordings_cleanup.h"

#include <algorithm>
#include <string>
#include <vector>

#include "audio/recordings.h"
#include "audio/resample.h"
#include "audio/segments.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace wendrova::audio {
namespace {

// Names that are not valid UTF-8 are left alone: they match none of the patterns below.
std::vector<std::string> sorted_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  audio::FolderListing listing(folder);
  while (auto entry = audio::walk_next(listing)) {
    std::string name = entry->filename().string();
    if (base::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  return names;
}

bool is_leftover(std::string_view name) {
  return name.ends_with(".m4a.tmp") || name.ends_with(".decoded.wav");
}

// An unfinished part: closed into a segment when it holds samples, deleted when it is only
// its header (or its length cannot be read). False when a part with samples stays open.
bool finish_part(const std::filesystem::path& folder, const std::string& name,
                 std::uint32_t number) {
  auto& files = platform::files();
  const auto path = folder / name;
  std::error_code ec;
  const auto length = std::filesystem::file_size(path, ec);
  if (ec || length <= audio::kWavHeaderSize) {
    (void)files.remove_file(path);
    return true;
  }
  // close_segment renames the part by its number; a part under any other spelling of the
  // number ("seg-+7.part.wav") is left alone rather than closing a different file.
  if (name != audio::segment_file_name(number, true)) return true;
  auto file = files.open_read_write(path);
  if (!file) return false;
  // Only the line may fail once the rename went through; the segment then counts from its
  // file all the same.
  (void)audio::close_segment(folder, number, std::move(*file));
  return !std::filesystem::exists(path, ec);
}

// A closed segment that segments.txt does not list gains its line, its length taken from the
// file size.
void list_segment(const std::filesystem::path& folder, const std::string& name,
                  std::uint32_t number) {
  std::error_code ec;
  auto length = std::filesystem::file_size(folder / name, ec);
  if (ec) length = 0;
  const std::uint64_t samples =
      length > audio::kWavHeaderSize ? (length - audio::kWavHeaderSize) / 2 : 0;
  (void)audio::append_segment_line(
      folder, number, static_cast<double>(samples) / static_cast<double>(audio::kSampleRate));
}

}  // namespace

bool repair_segments(const std::filesystem::path& folder) {
  bool closed = true;
  audio::rewrite_damaged_segment_list(folder);
  const auto names = sorted_names(folder);
  std::vector<std::uint32_t> listed;
  for (const auto& entry : audio::read_segment_list(folder)) listed.push_back(entry.number);

  for (const auto& name : names) {
    if (is_leftover(name)) {
      (void)platform::files().remove_file(folder / name);
      continue;
    }
    if (!name.starts_with("seg-")) continue;
    const std::string_view rest = std::string_view(name).substr(4);
    auto number = audio::parse_segment_number(rest.substr(0, rest.find('.')));
    if (!number) continue;
    if (name.ends_with(".part.wav")) {
      if (!finish_part(folder, name, *number)) closed = false;
    } else if (name.ends_with(".wav")) {
      if (std::ranges::find(listed, *number) == listed.end()) list_segment(folder, name, *number);
    }
  }
  return closed;
}

std::uint32_t cleanup_recordings(const std::filesystem::path& data_dir) {
  const auto recordings = audio::recordings_dir(data_dir);
  (void)platform::files().create_dirs(recordings);
  const std::uint64_t now = base::default_clock().wall_ms();

  audio::FolderListing listing(recordings);
  while (auto entry = audio::walk_next(listing)) {
    std::error_code ec;
    if (audio::is_discarded(*entry)) {
      std::filesystem::remove_all(*entry, ec);
    } else if (std::filesystem::is_directory(std::filesystem::symlink_status(*entry, ec))) {
      // Also where meta.json cannot be read: its audio is closed like any other recording's,
      // so nothing stays in an open part.
      repair_segments(*entry);
    }
  }

  std::uint32_t interrupted = 0;
  for (auto& [folder, meta] : audio::list_recordings(recordings)) {
    if (meta.state != audio::RecordingState::kRecording) continue;
    meta.state = audio::RecordingState::kPending;
    meta.ended_at = now;
    meta.next_try = 0;
    (void)audio::write_meta(folder, meta);
    ++interrupted;
  }
  return interrupted;
}

}  // namespace wendrova::audio
