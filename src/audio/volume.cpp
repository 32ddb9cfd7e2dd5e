/*
 * Lowers the playback volume and puts it back, keeping a record of the lowering in memory and,
 * once a path is set, on disk. duck_output_volume writes down the old and the new level before
 * touching the device; restore_volume, or restore_volume_at_start in a later run, undoes it if the
 * level still matches. One mutex covers these three, so a lowering and its restoring cannot
 * interleave. restore_volume_at_start has to come first, as it sets the path.
 */
#include "audio/volume.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/json.h"
#include "platform/platform.h"
#include "shell/app.h"

namespace wendrova::audio {
namespace {

constexpr const char* kVolumeFile = "volume.json";
constexpr std::uint64_t kVolumeMaxBytes = 64 << 10;
constexpr float kDuckFactor = 0.3f;
constexpr float kQuietLevel = 0.1f;
// The device still counts as where the program left it within this distance.
constexpr float kRestoreTolerance = 0.04f;

struct VolumeState {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
  std::optional<Ducked> held;
};

VolumeState& volume_state() {
  static VolumeState* state = new VolumeState();  // used until the last thread ends
  return *state;
}

std::string f32_text(float v) {
  // JSON has no infinity or NaN. Whole numbers gain a fraction below, so 1 is written as 1.0.
  if (!std::isfinite(v)) return "0.0";
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  std::string text(buf, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void remove_file(const std::optional<std::filesystem::path>& path) {
  if (path) (void)platform::files().remove_file(*path);
}

bool still_where_set(const std::optional<float>& level, float set) {
  // An unreadable level counts as moved, so nothing is set. With set at 0.15, a reading of 0.18
  // passes and 0.20 does not.
  return level && std::fabs(*level - set) <= kRestoreTolerance;
}

}  // namespace

std::string ducked_json(const Ducked& ducked) {
  return "{\"device\":" + base::to_compact_json(base::Json(ducked.device)) +
         ",\"original\":" + f32_text(ducked.original) + ",\"set\":" + f32_text(ducked.set) + "}";
}

std::expected<Ducked, std::string> parse_ducked(std::string_view text) {
  auto value = base::parse_json_strict(text);
  if (!value) return std::unexpected(value.error());
  auto device = base::json_field<std::string>(*value, "device");
  if (!device) return std::unexpected(device.error());
  auto original = base::json_field<float>(*value, "original");
  if (!original) return std::unexpected(original.error());
  auto set = base::json_field<float>(*value, "set");
  if (!set) return std::unexpected(set.error());
  return Ducked{std::move(*device), *original, *set};
}

bool write_ducked(const std::optional<std::filesystem::path>& path, const Ducked& ducked) {
  // Without a path the lowering still goes ahead and is held in memory alone.
  if (!path) return true;
  auto file = platform::files().create_truncate(*path);
  if (!file) return false;
  return (*file)->write_all(ducked_json(ducked)).has_value();
}

std::optional<platform::Volume::DeviceLevel> default_output_volume() {
  return platform::volume().default_output_volume();
}

std::optional<float> get_device_volume(const std::string& device_id) {
  return platform::volume().device_volume(device_id);
}

bool set_device_volume(const std::string& device_id, float level) {
  return platform::volume().set_device_volume(device_id, std::clamp(level, 0.0f, 1.0f));
}

void duck_output_volume() {
  auto& vs = volume_state();
  std::lock_guard lock(vs.mutex);
  if (vs.held) return;
  auto current = default_output_volume();
  if (!current) return;
  const float before = current->level;
  // Written as a negation so that NaN is refused too.
  if (!(before > kQuietLevel)) return;

  Ducked ducked{current->device_id, before, kDuckFactor * before};
  // The record must be written before the level changes; if that fails, the volume stays as it is.
  if (!write_ducked(vs.path, ducked)) return;
  if (!set_device_volume(ducked.device, ducked.set)) {
    remove_file(vs.path);
    return;
  }
  // Hardware with coarse steps settles near the level asked for; restoring compares with that.
  if (auto taken = get_device_volume(ducked.device)) {
    const float r = *taken;
    // Going from 0.5 to 0.15, a device that reports 0.2 is nearer the target, so 0.2 becomes the
    // level to compare with; against 0.15 it would be 0.05 off and block the restoring. A reading
    // nearer the old level is ignored.
    if (r != ducked.set && std::fabs(r - before) > std::fabs(r - ducked.set)) {
      ducked.set = r;
      (void)write_ducked(vs.path, ducked);
    }
  }
  vs.held = std::move(ducked);
}

void restore_volume() {
  auto& vs = volume_state();
  std::lock_guard lock(vs.mutex);
  // Cleared whether or not the level is put back, so the next lowering can start.
  auto ducked = std::exchange(vs.held, std::nullopt);
  if (!ducked) return;
  // Goes by the stored device id, since the default device may have changed meanwhile.
  if (still_where_set(get_device_volume(ducked->device), ducked->set)) {
    (void)set_device_volume(ducked->device, ducked->original);
  }
  remove_file(vs.path);
}

void restore_volume_at_start(const std::filesystem::path& data_dir) {
  auto& vs = volume_state();
  std::lock_guard lock(vs.mutex);
  vs.path = data_dir / kVolumeFile;
  // A file that cannot be read or parsed leaves the volume alone.
  if (auto bytes = platform::files().read_file(*vs.path, kVolumeMaxBytes)) {
    if (auto ducked = parse_ducked(*bytes)) {
      if (still_where_set(get_device_volume(ducked->device), ducked->set)) {
        (void)set_device_volume(ducked->device, ducked->original);
      }
    }
  }
  remove_file(vs.path);
}

}  // namespace wendrova::audio
