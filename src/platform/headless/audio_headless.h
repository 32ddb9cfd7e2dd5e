// Scripted sound devices for the headless backend: a test names the devices and their formats,
// feeds sample blocks (delivered on each stream's own thread, as a sound system does), stalls
// or breaks streams, pulls a device away, and reads back what output streams played.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/audio.h"

namespace wendrova::platform::headless {

// Interleaved samples of one type.
using SampleData = std::variant<std::vector<std::int16_t>, std::vector<std::int32_t>,
                                std::vector<std::uint16_t>, std::vector<float>>;

struct ScriptedDevice {
  std::string id;
  std::optional<std::string> name;  // none: the name cannot be read
  DeviceKind kind = DeviceKind::kRecording;
  std::optional<AudioFormat> format;  // none: the format cannot be read
};

// One output stream the program built, with everything its handler wrote.
struct PlayedStream {
  std::string device_id;
  StreamConfig config;
  SampleData samples;
  bool started = false;
  bool released = false;
};

class HeadlessAudio : public Audio {
 public:
  HeadlessAudio();
  ~HeadlessAudio() override;
  HeadlessAudio(const HeadlessAudio&) = delete;
  HeadlessAudio& operator=(const HeadlessAudio&) = delete;

  // Adds a device at the end of the system's order, or replaces the one with this id in place.
  void add_device(ScriptedDevice device);
  // The device goes away: it leaves the lists and the defaults, and its running streams report
  // an error.
  void remove_device(const std::string& id);
  void set_default_input(std::optional<std::string> id);
  void set_default_output(std::optional<std::string> id);
  void fail_listing(bool fails);
  // The next `times` builds or starts of a stream on the device fail.
  void fail_build(const std::string& id, int times = 1);
  void fail_start(const std::string& id, int times = 1);
  // The next start on the device does not return until release_starts(); it then fails.
  void hang_start(const std::string& id);
  void release_starts();

  // Hands a block to every running input stream of the device (for a playback device: every
  // stream recording what it plays) whose sample type matches, on each stream's own thread, and
  // waits until each handler has returned. Returns the number of streams reached.
  std::size_t feed(const std::string& id, const SampleData& block);
  // The device's running input streams stop delivering; streams opened later deliver again.
  void stall(const std::string& id);
  // The device's running input streams report an error (on their own threads) and stop
  // delivering. Waits until every error handler has returned.
  void break_streams(const std::string& id);
  std::size_t running_inputs(const std::string& id) const;
  // Input streams ever built on the device, running or not.
  std::size_t input_streams_built(const std::string& id) const;

  // Every running output stream of the device plays `frames` frames: its handler fills blocks
  // of block_frames on the stream's own thread. Returns the number of streams reached.
  std::size_t render(const std::string& id, std::size_t frames, std::size_t block_frames = 256);
  std::size_t running_outputs(const std::string& id) const;
  // What recording_applications answers from now on; an error makes it fail.
  void set_recording_applications(std::expected<std::vector<std::string>, std::string> apps);
  // Every output stream ever built, in order.
  std::vector<PlayedStream> played() const;

  std::expected<std::vector<std::shared_ptr<AudioDevice>>, std::string> input_devices() override;
  std::shared_ptr<AudioDevice> default_input_device() override;
  std::shared_ptr<AudioDevice> default_output_device() override;
  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
      AudioDevice& device, const StreamConfig& config, InputHandler on_data,
      StreamErrorHandler on_error) override;
  std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
      AudioDevice& device, const StreamConfig& config, OutputHandler on_data,
      StreamErrorHandler on_error) override;
  std::expected<std::vector<std::string>, std::string> recording_applications() override;

  struct Shared;
  struct Stream;

 private:
  std::expected<std::unique_ptr<AudioStream>, std::string> build(AudioDevice& device,
                                                                 const StreamConfig& config,
                                                                 bool input, InputHandler in,
                                                                 OutputHandler out,
                                                                 StreamErrorHandler on_error);
  std::shared_ptr<Shared> shared_;
  mutable std::mutex apps_mutex_;
  std::expected<std::vector<std::string>, std::string> recording_apps_;
};

// Playback devices' master volume. A device can be scripted to settle a little away from the
// level asked for, as real hardware with coarse steps does.
class HeadlessVolume : public Volume {
 public:
  // Adds the device or moves its level (as the user turning the volume would).
  void set_device(const std::string& id, float level);
  void remove_device(const std::string& id);
  void set_default(std::optional<std::string> id);
  // Asked for x, the device takes clamp(x + offset, 0, 1).
  void set_settle_offset(const std::string& id, float offset);
  void fail_set(const std::string& id, bool fails);
  void fail_get(const std::string& id, bool fails);
  std::optional<float> level(const std::string& id) const;
  // Every accepted set request (device id, level asked for), in order.
  std::vector<std::pair<std::string, float>> sets() const;

  std::optional<DeviceLevel> default_output_volume() override;
  std::optional<float> device_volume(const std::string& device_id) override;
  bool set_device_volume(const std::string& device_id, float level) override;

 private:
  struct Endpoint {
    float level = 1.0f;
    float offset = 0.0f;
    bool fail_set = false;
    bool fail_get = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Endpoint> devices_;
  std::optional<std::string> default_;
  std::vector<std::pair<std::string, float>> sets_;
};

}  // namespace wendrova::platform::headless
