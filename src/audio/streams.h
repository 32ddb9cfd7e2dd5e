// Audio inputs of a capture: the microphone, or the computer's own sound as recorded from the
// default playback device. Each open input has a stream thread that opens the device and holds
// it; the sound system's callback turns every block into mono f32 samples in a shared buffer,
// which the capture loop takes once per cycle and resamples to 16 kHz.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/resample.h"
#include "platform/audio.h"

namespace wendrova::audio {

inline constexpr const char* kNoMicrophone = "Kein Mikrofon gefunden.";
inline constexpr const char* kMicrophoneNotOpened = "Mikrofon ließ sich nicht öffnen.";
inline constexpr const char* kMicrophoneFormatUnknown =
    "Dieses Mikrofon-Format kennt Wendrova noch nicht.";
inline constexpr const char* kMicrophoneNotStarted = "Mikrofon ließ sich nicht starten.";

// How long opening waits for the stream thread's reply. A driver that never answers must not
// hang a recording's start or its capture loop.
inline constexpr std::chrono::milliseconds kStreamReplyLimit{5000};

// What the stream thread and the sound system's callbacks share with the capture loop.
struct StreamShared {
  std::mutex buffer_mutex;
  std::vector<float> buffer;  // mono samples at the device rate
  std::atomic<std::uint32_t> device_rate{kSampleRate};
  std::atomic<bool> error{false};
};

// The sending end of a stream's stop channel; dropping it ends the stream thread.
class StopSender {
 public:
  struct Channel;
  explicit StopSender(std::shared_ptr<Channel> channel);
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept;
  ~StopSender();

 private:
  void close();
  std::shared_ptr<Channel> channel_;
};

struct OpenedStream {
  StopSender stop;
  std::optional<std::string> device_name;
};

// Starts the stream thread for the shared objects and waits for its reply.
using StreamOpener =
    std::function<std::expected<OpenedStream, std::string>(std::shared_ptr<StreamShared>)>;
using DeviceGetter = std::function<std::shared_ptr<platform::AudioDevice>()>;

// One open input.
struct CaptureStream {
  std::optional<StopSender> stop;
  Resampler resampler;
  std::optional<std::string> device_name;
  std::shared_ptr<StreamShared> shared;

  bool failed() const { return shared && shared->error.load(); }
};

std::expected<CaptureStream, std::string> open_stream(const StreamOpener& opener);
// The openers: the chosen microphone, and the default playback device's sound.
std::expected<OpenedStream, std::string> open_mic_stream(std::shared_ptr<StreamShared> shared);
std::expected<OpenedStream, std::string> open_system_stream(std::shared_ptr<StreamShared> shared);

std::expected<OpenedStream, std::string> run_stream_thread(
    std::shared_ptr<StreamShared> shared, DeviceGetter device, bool loopback,
    std::chrono::milliseconds reply_limit = kStreamReplyLimit);

// The samples delivered since the last call at 16 kHz; none when nothing was delivered (the
// list can be empty while the resampler fills).
std::optional<std::vector<float>> take_samples(CaptureStream& stream);

// Lets go of the stream without waiting: its thread releases the device on its own.
void close_stream(CaptureStream& stream);

// The data callback: averages each frame of an interleaved block into one sample (a last,
// shorter frame counts as it is) and appends the results under one lock. 0 channels count as 1.
void on_input_data(StreamShared& shared, std::uint16_t channels, const platform::InputBlock& block);

}  // namespace wendrova::audio
