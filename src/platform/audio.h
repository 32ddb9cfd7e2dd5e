// The computer's sound devices: recording and playback devices with their formats, input
// streams (of a microphone, or of what a playback device plays), output streams, and the
// master volume of playback devices.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace wendrova::platform {

// kOther stands for every format the program does not read (8-bit, packed 24-bit, 64-bit
// float, ...).
enum class SampleType { kI16, kI32, kU16, kF32, kOther };

enum class DeviceKind { kRecording, kPlayback };

struct AudioFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleType type = SampleType::kF32;
  bool operator==(const AudioFormat&) const = default;
};

// A device as the system names it. The object stays usable after the device went away; its
// calls then fail.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The friendly name ("Mikrofonarray (Realtek(R) Audio)"); none when it cannot be read.
  virtual std::optional<std::string> name() = 0;
  virtual DeviceKind kind() = 0;
  // The format the system shares a recording device in; fails on a playback device.
  virtual std::expected<AudioFormat, std::string> default_input_format() = 0;
  // The format the system mixes a playback device in; fails on a recording device.
  virtual std::expected<AudioFormat, std::string> default_output_format() = 0;
};

// Interleaved frames in the stream's sample type.
using InputBlock = std::variant<std::span<const std::int16_t>, std::span<const std::int32_t>,
                                std::span<const std::uint16_t>, std::span<const float>>;
using OutputBlock = std::variant<std::span<std::int16_t>, std::span<std::int32_t>,
                                 std::span<std::uint16_t>, std::span<float>>;

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  SampleType type = SampleType::kF32;
};

// Handlers run on the backend's own stream thread, one block at a time.
using InputHandler = std::function<void(const InputBlock&)>;
// Fills the whole block it is handed.
using OutputHandler = std::function<void(const OutputBlock&)>;
using StreamErrorHandler = std::function<void(const std::string& error)>;

// An open stream. Destroying it stops capture or playback; the backend's thread of the stream
// has ended and no handler runs any more when the destructor returns.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

class Audio {
 public:
  virtual ~Audio() = default;
  // Every recording device in the system's order.
  virtual std::expected<std::vector<std::shared_ptr<AudioDevice>>, std::string> input_devices() = 0;
  // The system's default devices; nullptr when there is none.
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
  // On a recording device the stream records it; on a playback device it records what the
  // device plays. Blocks arrive in config.type at config.rate.
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
      AudioDevice& device, const StreamConfig& config, InputHandler on_data,
      StreamErrorHandler on_error) = 0;
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
      AudioDevice& device, const StreamConfig& config, OutputHandler on_data,
      StreamErrorHandler on_error) = 0;
  // The applications recording from a microphone now, each named by its executable's file
  // name in lower case ("zoom", "firefox"); this program's own streams are left out.
  virtual std::expected<std::vector<std::string>, std::string> recording_applications() = 0;
};

// The master volume (0 to 1) of playback devices, found by the device's stable id. A backend
// that needs per-thread set-up for these calls does it inside each call.
class Volume {
 public:
  struct DeviceLevel {
    std::string device_id;
    float level = 0.0f;
  };
  virtual ~Volume() = default;
  // The default playback device and its level; none when there is none or it cannot be read.
  virtual std::optional<DeviceLevel> default_output_volume() = 0;
  virtual std::optional<float> device_volume(const std::string& device_id) = 0;
  // True when the device took the request (it may settle at a level near the one asked for).
  virtual bool set_device_volume(const std::string& device_id, float level) = 0;
};

}  // namespace wendrova::platform
