/*
 * Opens an audio input on a thread of its own and hands its samples to a polling consumer.
 * open_stream runs an opener, which goes through run_stream_thread to capture_thread; that thread
 * starts the stream, answers through ReplyChannel, then sleeps until its StopSender closes the
 * channel. Meanwhile the data callback appends mono samples to StreamShared, and take_samples
 * empties that buffer into the resampler. The shared state is held by shared_ptr, so thread and
 * callback can outlast a caller that gave up or closed the stream.
 */
#include "audio/streams.h"

#include <algorithm>
#include <condition_variable>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/devices.h"
#include "platform/platform.h"
#include "shell/runtime.h"

namespace wendrova::audio {

struct StopSender::Channel {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
};

StopSender::StopSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  // The old channel must be closed before it is replaced: the stream thread holds its own
  // reference, so merely dropping ours would leave it waiting with the device open.
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StopSender::~StopSender() { close(); }

void StopSender::close() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    // Set under the mutex so that the thread cannot miss it between testing open and going to
    // sleep.
    channel_->open = false;
  }
  channel_->cv.notify_all();
  channel_.reset();
}

namespace {

constexpr float kI16Scale = 1.0f / 32768.0f;
constexpr float kI32Scale = 1.0f / 2147483648.0f;

float to_f32(std::int16_t s) { return static_cast<float>(s) * kI16Scale; }
float to_f32(std::int32_t s) { return static_cast<float>(s) * kI32Scale; }
// Flipping the top bit moves the unsigned midpoint to zero: 32768 gives 0.0, 0 gives -1.0 and
// 65535 gives 32767/32768.
float to_f32(std::uint16_t s) {
  return static_cast<float>(static_cast<std::int16_t>(s ^ 0x8000u)) * kI16Scale;
}
float to_f32(float s) { return s; }

// The one reply of a stream thread: the device name on success, or the error text.
struct ReplyChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::expected<std::optional<std::string>, std::string>> reply;
  bool ended = false;

  void send(std::expected<std::optional<std::string>, std::string> value) {
    {
      std::lock_guard lock(mutex);
      if (!reply) reply = std::move(value);
    }
    cv.notify_all();
  }
};

// Tells the opener that the stream thread is gone, however it ended.
struct EndOfThread {
  std::shared_ptr<ReplyChannel> reply;
  // Runs on each return from capture_thread. An opener still waiting without a reply then wakes at
  // once instead of sitting out its time limit.
  ~EndOfThread() {
    {
      std::lock_guard lock(reply->mutex);
      reply->ended = true;
    }
    reply->cv.notify_all();
  }
};

void capture_thread(const std::shared_ptr<ReplyChannel>& reply,
                    const std::shared_ptr<StopSender::Channel>& stop, const DeviceGetter& getter,
                    const std::shared_ptr<StreamShared>& shared, bool loopback) {
  EndOfThread end{reply};
  auto device = getter();
  if (!device) return reply->send(std::unexpected(std::string(kNoMicrophone)));

  const auto wanted = loopback ? platform::DeviceKind::kPlayback : platform::DeviceKind::kRecording;
  if (device->kind() != wanted) {
    return reply->send(std::unexpected(std::string(kMicrophoneNotOpened)));
  }
  auto format = loopback ? device->default_output_format() : device->default_input_format();
  if (!format) return reply->send(std::unexpected(std::string(kMicrophoneNotOpened)));
  // Stored before the reply goes out, because open_stream builds the resampler from it as soon as
  // the opener returns.
  shared->device_rate.store(format->rate);
  if (format->type == platform::SampleType::kOther) {
    return reply->send(std::unexpected(std::string(kMicrophoneFormatUnknown)));
  }

  const std::uint16_t channels = format->channels;
  auto stream = platform::audio().build_input_stream(
      *device, {channels, format->rate, format->type},
      [shared, channels](const platform::InputBlock& block) {
        on_input_data(*shared, channels, block);
      },
      [shared](const std::string&) { shared->error.exchange(true); });
  if (!stream) return reply->send(std::unexpected(std::string(kMicrophoneNotOpened)));
  if (!(*stream)->start()) {
    stream->reset();
    return reply->send(std::unexpected(std::string(kMicrophoneNotStarted)));
  }
  auto name = device->name();
  device.reset();
  reply->send(std::move(name));

  {
    std::unique_lock lock(stop->mutex);
    // The test runs before sleeping, so if the opener timed out and closed the channel already, a
    // stream that started late is released straight away.
    stop->cv.wait(lock, [&] { return !stop->open; });
  }
  stream->reset();
}

}  // namespace

void on_input_data(StreamShared& shared, std::uint16_t channels,
                   const platform::InputBlock& block) {
  // A frame of 0 would keep the loop below from advancing.
  const std::size_t frame = channels == 0 ? 1 : channels;
  std::lock_guard lock(shared.buffer_mutex);
  std::visit(
      [&](const auto& samples) {
        // Grown geometrically: reserving the exact size for every block copied the whole
        // buffer once per block whenever several blocks came in before it was taken.
        const std::size_t needed = shared.buffer.size() + samples.size() / frame + 1;
        // With 900 samples held, room for 1000 and a block of 960 stereo values, needed is 900 +
        // 480 + 1 = 1381 and the buffer grows to 2000. The extra 1 covers a last, shorter frame.
        if (needed > shared.buffer.capacity()) {
          shared.buffer.reserve(std::max(needed, 2 * shared.buffer.capacity()));
        }
        for (std::size_t at = 0; at < samples.size(); at += frame) {
          const std::size_t n = std::min(frame, samples.size() - at);
          // Negative zero is the neutral start for float addition: a frame holding only -0.0 stays
          // -0.0, where +0.0 would change its sign.
          float sum = -0.0f;
          for (std::size_t i = 0; i < n; ++i) sum += to_f32(samples[at + i]);
          shared.buffer.push_back(sum / static_cast<float>(n));
        }
      },
      block);
}

std::expected<OpenedStream, std::string> run_stream_thread(std::shared_ptr<StreamShared> shared,
                                                           DeviceGetter device, bool loopback,
                                                           std::chrono::milliseconds reply_limit) {
  auto stop_channel = std::make_shared<StopSender::Channel>();
  // Made before the thread, so each failing return below destroys it and thereby tells a thread
  // that is still opening to finish.
  StopSender stop(stop_channel);
  auto reply = std::make_shared<ReplyChannel>();

  auto thread = shell::Runtime::spawn_thread(
      "audio-stream", [reply, stop_channel, device = std::move(device), shared, loopback] {
        capture_thread(reply, stop_channel, device, shared, loopback);
      });
  if (!thread) return std::unexpected(std::string(kMicrophoneNotStarted));
  thread->detach();

  std::unique_lock lock(reply->mutex);
  const bool answered =
      reply->cv.wait_for(lock, reply_limit, [&] { return reply->reply || reply->ended; });
  if (!answered || !reply->reply) return std::unexpected(std::string(kMicrophoneNotStarted));
  auto value = std::move(*reply->reply);
  if (!value) return std::unexpected(std::move(value.error()));
  // Moving stop out empties the local one, so its destructor leaves the channel open.
  return OpenedStream{std::move(stop), std::move(*value)};
}

std::expected<OpenedStream, std::string> open_mic_stream(std::shared_ptr<StreamShared> shared) {
  return run_stream_thread(std::move(shared), resolve_input_device, false);
}

std::expected<OpenedStream, std::string> open_system_stream(std::shared_ptr<StreamShared> shared) {
  return run_stream_thread(
      std::move(shared), [] { return platform::audio().default_output_device(); }, true);
}

std::expected<CaptureStream, std::string> open_stream(const StreamOpener& opener) {
  auto shared = std::make_shared<StreamShared>();
  auto opened = opener(shared);
  if (!opened) return std::unexpected(std::move(opened.error()));
  CaptureStream stream;
  stream.resampler = make_resampler(shared->device_rate.load());
  stream.stop.emplace(std::move(opened->stop));
  stream.device_name = std::move(opened->device_name);
  stream.shared = std::move(shared);
  return stream;
}

std::optional<std::vector<float>> take_samples(CaptureStream& stream) {
  if (!stream.shared) return std::nullopt;
  std::vector<float> taken;
  {
    std::lock_guard lock(stream.shared->buffer_mutex);
    // Swapping keeps the lock short: the callback waits for an exchange of pointers, not for the
    // resampling.
    taken.swap(stream.shared->buffer);
  }
  if (taken.empty()) return std::nullopt;
  return resample_push(stream.resampler, taken);
}

void close_stream(CaptureStream& stream) {
  // Callback and thread keep their own references while they wind down; later take_samples calls
  // on this stream return none.
  stream.shared.reset();
  stream.stop.reset();
  stream.device_name.reset();
  stream.resampler = Resampler{};
}

}  // namespace wendrova::audio
