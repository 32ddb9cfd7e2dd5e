// The clean-up of the recordings folder at every start: what an earlier run left half done is
// finished or removed, and recordings interrupted while recording are handed on as pending.
#pragma once

#include <cstdint>
#include <filesystem>

namespace wendrova::audio {

// Removes discarded recordings and conversion leftovers, closes part files, lists unlisted
// segments and turns every recording in state "recording" into "pending" (ended now, to be
// sent at once). Never fails as a whole; returns the number of interrupted recordings found.
std::uint32_t cleanup_recordings(const std::filesystem::path& data_dir);

// For one recording whose capture has ended: removes conversion leftovers, closes part files
// that hold samples and lists closed segments that segments.txt lacks (writing a damaged list
// anew). False when a part with samples could not be closed (a full disk): its audio is not
// yet part of the recording.
bool repair_segments(const std::filesystem::path& folder);

}  // namespace wendrova::audio
