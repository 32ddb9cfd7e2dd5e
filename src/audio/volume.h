// Turning the speakers down while a dictation records, and back up afterwards. What is about
// to change is written to volume.json first, so that a run that ends without giving the volume
// back has it given back at the next start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio.h"

namespace wendrova::shell {
class AppHandle;
}
namespace wendrova::audio {

// One lowering: the playback device's id, its level before and the level it was set to.
struct Ducked {
  std::string device;
  float original = 0.0f;
  float set = 0.0f;
  bool operator==(const Ducked&) const = default;
};

// {"device":…,"original":…,"set":…} without white space, numbers in their shortest f32 form.
std::string ducked_json(const Ducked& ducked);
// All three keys required, unknown keys skipped, a key twice is an error.
std::expected<Ducked, std::string> parse_ducked(std::string_view text);
// Writes the file in place; with no path nothing is written and the result is true.
bool write_ducked(const std::optional<std::filesystem::path>& path, const Ducked& ducked);

// Lowers the default playback device to 30 %, at most once until restore_volume; the caller
// decides whether the moment calls for it.
void duck_output_volume();

// Gives the volume back unless the user moved it more than 0.04 away meanwhile.
void restore_volume();

// Sets the place of volume.json in the data folder, repairs a lowering an earlier run left
// behind and deletes the file in every case.
void restore_volume_at_start(const std::filesystem::path& data_dir);

// The playback-volume operations; set_device_volume clamps the level to 0..1.
std::optional<platform::Volume::DeviceLevel> default_output_volume();
std::optional<float> get_device_volume(const std::string& device_id);
bool set_device_volume(const std::string& device_id, float level);

}  // namespace wendrova::audio
