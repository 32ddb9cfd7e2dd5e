// Sound devices, streams and the output volume on the PulseAudio server (or PipeWire's
// PulseAudio service). Recording devices are the server's sources without the monitors; the
// computer's sound is the monitor source of a sink.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "platform/linux/linux.h"
#include "platform/linux/pulse_loop.h"

namespace wendrova::platform::linuxdesk {
namespace {

// These texts travel as the error half of std::expected, and kStreamBroke goes to a stream's error
// handler. Methods that answer with an optional, a null pointer or a bool drop the text, so their
// callers cannot tell a vanished device from a silent server.
constexpr const char* kDeviceGone = "Das Tongerät ist nicht mehr vorhanden.";
constexpr const char* kNotRecording = "Das Gerät ist kein Aufnahmegerät.";
constexpr const char* kNotPlayback = "Das Gerät ist kein Wiedergabegerät.";
constexpr const char* kForeignDevice = "Das Gerät gehört nicht zum Tondienst (PulseAudio).";
constexpr const char* kBadConfig = "Dieses Tonformat kann der Tondienst nicht verarbeiten.";
constexpr const char* kStreamNotBuilt = "Der Tondienst (PulseAudio) lehnt den Tonkanal ab.";
constexpr const char* kStreamNotStarted = "Der Tonkanal ließ sich nicht starten.";
constexpr const char* kStreamBroke =
    "Der Tonkanal ist abgebrochen: Das Tongerät oder der Tondienst ist nicht mehr da.";
constexpr const char* kListFailed = "Die Tongeräte ließen sich nicht lesen.";

// Blocks of about 20 ms keep the capture loop's intake steady; playback keeps a short buffer
// so that a tone stops soon after its stream is dropped.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPlaybackBufferUsec = 50 * PA_USEC_PER_MSEC;

// The NE formats are those of the machine's own byte order, so 16-bit samples in the other order
// reach the default branch and are asked for as float. The two values that are no real formats
// become kOther, which sample_spec_of() refuses.
SampleType type_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16NE:
      return SampleType::kI16;
    case PA_SAMPLE_S32NE:
      return SampleType::kI32;
    case PA_SAMPLE_FLOAT32NE:
      return SampleType::kF32;
    case PA_SAMPLE_INVALID:
    case PA_SAMPLE_MAX:
      return SampleType::kOther;
    default:
      // The server converts every other format (24-bit, 8-bit, A-law, the other byte order)
      // and delivers float when asked for it.
      return SampleType::kF32;
  }
}

// Rate and channel count are the device's own, but the type is the one to ask the server for. A
// 24-bit stereo device at 48000 Hz is reported as 48000, 2, kF32.
AudioFormat format_of(const pa_sample_spec& sample) {
  return {sample.rate, static_cast<std::uint16_t>(sample.channels), type_of(sample.format)};
}

// Building a std::string from a null pointer is undefined, so both arguments are checked. If both
// are null the result is empty.
std::string text_or(const char* text, const char* fallback) {
  return text != nullptr ? std::string(text) : std::string(fallback != nullptr ? fallback : "");
}

// What the program reads of one source or sink.
struct NodeFacts {
  std::string name;
  std::string description;
  pa_sample_spec sample{};
  pa_cvolume volume{};
  // RecorderList keys its sources by this number; devices and streams address a node by name
  // instead.
  std::uint32_t index = PA_INVALID_INDEX;
  // PA_INVALID_INDEX means a real input. Every other value, 0 included, is the index of the sink
  // this source listens to.
  std::uint32_t monitor_of_sink = PA_INVALID_INDEX;  // sources only
  std::string monitor_source;                        // sinks only
};

// Everything is copied, because libpulse keeps the info and its strings valid only during the
// callback. A node without a description shows its name instead.
NodeFacts facts_of(const pa_source_info& info) {
  NodeFacts f;
  f.name = text_or(info.name, "");
  f.description = text_or(info.description, info.name);
  f.sample = info.sample_spec;
  f.volume = info.volume;
  f.index = info.index;
  f.monitor_of_sink = info.monitor_of_sink;
  return f;
}

NodeFacts facts_of(const pa_sink_info& info) {
  NodeFacts f;
  f.name = text_or(info.name, "");
  f.description = text_or(info.description, info.name);
  f.sample = info.sample_spec;
  f.volume = info.volume;
  f.index = info.index;
  // build() connects to this source when a playback device is to be recorded; empty means the sink
  // offers none.
  f.monitor_source = text_or(info.monitor_source_name, "");
  return f;
}

// The answer of one list or lookup request, filled on the loop thread.
struct NodeQuery {
  PulseLoop* loop;
  std::vector<NodeFacts> nodes{};
  // This flag is what await() is given to watch. The other fields hold the complete answer only
  // once it is true.
  bool finished = false;
  bool failed = false;
};

// libpulse calls this once per node with eol 0, then a last time without a node: eol is positive
// at the end of the list and negative on an error. Two sinks thus give three calls, and only the
// third sets finished and wakes the waiting request. The overloads of facts_of() let one template
// serve sources and sinks.
template <typename Info>
void on_node(pa_context*, const Info* info, int eol, void* userdata) {
  auto* query = static_cast<NodeQuery*>(userdata);
  if (eol != 0) {
    query->failed = eol < 0;
    query->finished = true;
    query->loop->signal();
    return;
  }
  if (info != nullptr) query->nodes.push_back(facts_of(*info));
}

// There is no failure flag: a missing answer leaves both names empty, and the callers treat an
// empty name as having no default device.
struct ServerQuery {
  PulseLoop* loop;
  std::string default_sink{};
  std::string default_source{};
  bool finished = false;
};

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ServerQuery*>(userdata);
  if (info != nullptr) {
    query->default_sink = text_or(info->default_sink_name, "");
    query->default_source = text_or(info->default_source_name, "");
  }
  // Set even when info is null, so that the waiting request ends at once instead of running into
  // its time limit.
  query->finished = true;
  query->loop->signal();
}

// The answer to a command that returns no data. A wait that finishes with success still false
// means the server refused.
struct SuccessQuery {
  PulseLoop* loop;
  bool finished = false;
  bool success = false;
};

void on_success(pa_context*, int success, void* userdata) {
  auto* query = static_cast<SuccessQuery*>(userdata);
  query->success = success != 0;
  query->finished = true;
  query->loop->signal();
}

// The requests below run under the loop's lock.

std::expected<ServerQuery, std::string> server_info(PulseLoop& loop) {
  auto context = loop.context();
  if (!context) return std::unexpected(context.error());
  // The callback writes into this local variable through the pointer, so the function must not
  // return while the request can still be answered.
  ServerQuery query{.loop = &loop};
  if (!loop.await(pa_context_get_server_info(*context, on_server, &query), query.finished)) {
    return std::unexpected(std::string(kSoundServerSilent));
  }
  return query;
}

// Returns the nodes of one kind, with monitors still among the sources; callers that want
// microphones filter them by monitor_of_sink. An empty list is a valid result, distinct from a
// server that did not answer and from one that answered with an error.
std::expected<std::vector<NodeFacts>, std::string> list_nodes(PulseLoop& loop, DeviceKind kind) {
  auto context = loop.context();
  if (!context) return std::unexpected(context.error());
  NodeQuery query{.loop = &loop};
  pa_operation* op =
      kind == DeviceKind::kRecording
          ? pa_context_get_source_info_list(*context, on_node<pa_source_info>, &query)
          : pa_context_get_sink_info_list(*context, on_node<pa_sink_info>, &query);
  if (!loop.await(op, query.finished)) return std::unexpected(std::string(kSoundServerSilent));
  if (query.failed) return std::unexpected(std::string(kListFailed));
  return std::move(query.nodes);
}

// The node of that name; kDeviceGone when the server does not know it (any more).
std::expected<NodeFacts, std::string> find_node(PulseLoop& loop, DeviceKind kind,
                                                const std::string& name) {
  auto context = loop.context();
  if (!context) return std::unexpected(context.error());
  NodeQuery query{.loop = &loop};
  pa_operation* op =
      kind == DeviceKind::kRecording
          ? pa_context_get_source_info_by_name(*context, name.c_str(), on_node<pa_source_info>,
                                               &query)
          : pa_context_get_sink_info_by_name(*context, name.c_str(), on_node<pa_sink_info>, &query);
  if (!loop.await(op, query.finished)) return std::unexpected(std::string(kSoundServerSilent));
  // The failed flag need not be read here: a lookup of an unknown name ends with an error and no
  // node, so the empty list covers that case.
  if (query.nodes.empty()) return std::unexpected(std::string(kDeviceGone));
  return std::move(query.nodes.front());
}

// A source or sink named by the server's stable name; every call asks the server again.
class PulseDevice : public AudioDevice {
 public:
  // The object holds a name and no server data, so creating one costs no request and it may
  // outlive the device. Its share of the loop keeps the loop alive even after the service that
  // made it is gone.
  PulseDevice(std::shared_ptr<PulseLoop> loop, std::string id, DeviceKind kind)
      : loop_(std::move(loop)), id_(std::move(id)), kind_(kind) {}

  const std::string& id() const { return id_; }

  // The description is the text for people; id() is the name the server is asked with. No value
  // comes back both when the device is gone and when the server does not answer.
  std::optional<std::string> name() override {
    PulseLoop::Lock lock(*loop_);
    auto node = find_node(*loop_, kind_, id_);
    if (!node) return std::nullopt;
    return node->description;
  }
  DeviceKind kind() override { return kind_; }
  std::expected<AudioFormat, std::string> default_input_format() override {
    // The kind is checked before the lock, so the wrong question costs no request. A playback
    // device is refused here although build_input_stream() accepts it and records its monitor.
    if (kind_ != DeviceKind::kRecording) return std::unexpected(std::string(kNotRecording));
    return format();
  }
  std::expected<AudioFormat, std::string> default_output_format() override {
    if (kind_ != DeviceKind::kPlayback) return std::unexpected(std::string(kNotPlayback));
    return format();
  }

 private:
  // Takes the lock that find_node() expects its caller to hold.
  std::expected<AudioFormat, std::string> format() {
    PulseLoop::Lock lock(*loop_);
    auto node = find_node(*loop_, kind_, id_);
    if (!node) return std::unexpected(node.error());
    return format_of(node->sample);
  }

  std::shared_ptr<PulseLoop> loop_;
  std::string id_;
  DeviceKind kind_;
};

// Turns the wanted format into the server's terms or refuses it before a stream exists. A config
// of 48000 Hz, two channels and kU16 becomes signed 16-bit with the same rate and channels.
std::expected<pa_sample_spec, std::string> sample_spec_of(const StreamConfig& config) {
  pa_sample_spec sample{};
  switch (config.type) {
    case SampleType::kI16:
    case SampleType::kU16:  // the server has no unsigned 16-bit; converted on delivery
      sample.format = PA_SAMPLE_S16NE;
      break;
    case SampleType::kI32:
      sample.format = PA_SAMPLE_S32NE;
      break;
    case SampleType::kF32:
      sample.format = PA_SAMPLE_FLOAT32NE;
      break;
    case SampleType::kOther:
      return std::unexpected(std::string(kBadConfig));
  }
  sample.rate = config.rate;
  // Clamped before narrowing, since 258 channels would otherwise wrap to 2. The check below
  // compares the unclamped count, so too many channels are refused and not quietly reduced.
  sample.channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(config.channels, 255));
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample)) {
    return std::unexpected(std::string(kBadConfig));
  }
  return sample;
}

// One record or playback stream. The pa_stream's callbacks point at this object; the
// destructor clears them under the loop's lock, so no handler runs after it returns.
class PulseStream : public AudioStream {
 public:
  // Takes over the caller's reference to the stream, and must run under the loop's lock because it
  // registers callbacks; build() holds it. Whether on_input is set decides the direction here and
  // in start(), so a recording stream needs that handler and a playback stream must come without
  // it.
  PulseStream(std::shared_ptr<PulseLoop> loop, pa_stream* stream, std::string target,
              StreamConfig config, InputHandler on_input, OutputHandler on_output,
              StreamErrorHandler on_error)
      : loop_(std::move(loop)),
        stream_(stream),
        target_(std::move(target)),
        config_(config),
        on_input_(std::move(on_input)),
        on_output_(std::move(on_output)),
        on_error_(std::move(on_error)) {
    // Registered before start() connects, so that no state change of the connection is missed.
    pa_stream_set_state_callback(stream_, on_state, this);
    if (on_input_) {
      pa_stream_set_read_callback(stream_, on_read, this);
    } else {
      pa_stream_set_write_callback(stream_, on_write, this);
    }
  }

  ~PulseStream() override {
    PulseLoop::Lock lock(*loop_);
    closing_ = true;
    // The callbacks go before the disconnect, so that the state change it causes no longer reaches
    // an object being destroyed.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    // A stream that was never connected has nothing to disconnect; its reference still has to be
    // given back.
    if (connected_) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  std::expected<void, std::string> start() override {
    PulseLoop::Lock lock(*loop_);
    if (ready_) return {};
    // The stream was connected earlier but never became ready. It is not tried a second time; the
    // caller has to build a new one. A connect call that was itself refused leaves connected_
    // false, so start() may then be called again.
    if (connected_) return std::unexpected(std::string(kStreamNotStarted));
    const pa_sample_spec* sample = pa_stream_get_sample_spec(stream_);
    pa_buffer_attr attr;
    // All bits set asks the server for its own default. Only the field for this stream's direction
    // is replaced below: fragsize for recording, tlength for playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // A stream whose device goes away must fail, not wander to another device: the program
    // chooses its devices itself and reopens on the error.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    int rc;
    if (on_input_) {
      // For float stereo at 48000 Hz, 20 ms are 960 frames of 8 bytes, so 7680 bytes.
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, sample));
      rc = pa_stream_connect_record(stream_, target_.c_str(), &attr, flags);
    } else {
      // For float stereo at 48000 Hz, 50 ms are 2400 frames of 8 bytes, so 19200 bytes.
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackBufferUsec, sample));
      rc = pa_stream_connect_playback(stream_, target_.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return std::unexpected(std::string(kStreamNotStarted));
    connected_ = true;
    pa_stream* stream = stream_;
    // Connecting only sends the request. The wait ends when the stream is ready or has left the
    // good states, while a stream still being created counts as good and keeps it waiting.
    // on_state() signals the loop at each change.
    const bool settled = loop_->wait_for([stream] {
      const auto state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    // A settled stream that is not ready was turned down, while an unsettled one got no answer in
    // time; the two give different messages.
    if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(std::string(settled ? kStreamNotStarted : kSoundServerSilent));
    }
    // Set only after success, because on_state() reports a break only for a ready stream. A
    // failure during start() is therefore returned and not also sent to the error handler.
    ready_ = true;
    return {};
  }

 private:
  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const auto state = pa_stream_get_state(stream);
    // Reports the loss of a running stream once at most, and not while the destructor is at work.
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->ready_ &&
        !self->closing_ && !self->reported_) {
      self->reported_ = true;
      if (self->on_error_) self->on_error_(kStreamBroke);
    }
    // Signalled for every change, since start() may be waiting for exactly this one.
    self->loop_->signal();
  }

  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    // Takes all queued fragments in one go, as one callback may stand for several of them. The
    // size passed in is not needed, because each peek tells the size of its own fragment.
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes mean the queue is empty, and then nothing may be dropped. A hole also has no
      // data but a size above zero, so it goes on to the drop below.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data == nullptr) is a gap in the recording: nothing to deliver.
      if (data != nullptr && !self->closing_) self->deliver(data, bytes);
      // Moves on to the next fragment and ends the life of data, which is why deliver() has to be
      // done with it by now.
      pa_stream_drop(stream);
    }
  }

  static void on_write(pa_stream* stream, std::size_t bytes, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (self->closing_) return;
    self->fill(stream, bytes);
  }

  // The span points into a member buffer that the next fragment overwrites, so it is valid only
  // during the handler's call. Reusing the buffer saves an allocation per fragment once it has
  // grown.
  template <typename T>
  static std::span<const T> copy_into(std::vector<T>& buffer, const void* data, std::size_t bytes) {
    // Copied so that the handler sees aligned samples of whole frames.
    buffer.resize(bytes / sizeof(T));
    std::memcpy(buffer.data(), data, buffer.size() * sizeof(T));
    return {buffer.data(), buffer.size()};
  }

  // Picks the buffer whose element type the handler is to see. kOther shares the float branch only
  // to complete the switch, since sample_spec_of() lets no such stream be built.
  void deliver(const void* data, std::size_t bytes) {
    switch (config_.type) {
      case SampleType::kI16:
        on_input_(copy_into(i16_, data, bytes));
        break;
      case SampleType::kU16: {
        copy_into(i16_, data, bytes);
        u16_.resize(i16_.size());
        for (std::size_t i = 0; i < i16_.size(); ++i) {
          // Flipping the top bit moves signed samples to the unsigned range: -32768 becomes 0, 0
          // becomes 32768 and 32767 becomes 65535.
          u16_[i] = static_cast<std::uint16_t>(static_cast<std::uint16_t>(i16_[i]) ^ 0x8000u);
        }
        on_input_(std::span<const std::uint16_t>(u16_.data(), u16_.size()));
        break;
      }
      case SampleType::kI32:
        on_input_(copy_into(i32_, data, bytes));
        break;
      case SampleType::kF32:
      case SampleType::kOther:
        on_input_(copy_into(f32_, data, bytes));
        break;
    }
  }

  // Zeroed before each use, so that a handler which fills only part of the block leaves silence
  // behind and not the samples of the block before.
  template <typename T>
  std::span<T> blank(std::vector<T>& buffer, std::size_t samples) {
    buffer.assign(samples, T{});
    return {buffer.data(), buffer.size()};
  }

  void fill(pa_stream* stream, std::size_t bytes) {
    const std::size_t frame = pa_frame_size(pa_stream_get_sample_spec(stream));
    // The server accepts whole frames only. With frames of 8 bytes, a request for 1003 bytes is
    // answered with 1000.
    bytes -= bytes % frame;
    if (bytes == 0) return;
    const void* data = nullptr;
    switch (config_.type) {
      case SampleType::kI16:
        on_output_(blank(i16_, bytes / sizeof(std::int16_t)));
        data = i16_.data();
        break;
      case SampleType::kU16: {
        auto out = blank(u16_, bytes / sizeof(std::uint16_t));
        // Silence in unsigned samples is the middle value, not the zero that blank() wrote.
        for (auto& s : out) s = 0x8000u;
        on_output_(out);
        i16_.resize(u16_.size());
        for (std::size_t i = 0; i < u16_.size(); ++i) {
          // The same bit flip as in deliver(), the other way round: 32768 becomes 0 and 65535
          // becomes 32767.
          i16_[i] = static_cast<std::int16_t>(u16_[i] ^ 0x8000u);
        }
        data = i16_.data();
        break;
      }
      case SampleType::kI32:
        on_output_(blank(i32_, bytes / sizeof(std::int32_t)));
        data = i32_.data();
        break;
      case SampleType::kF32:
      case SampleType::kOther:
        on_output_(blank(f32_, bytes / sizeof(float)));
        data = f32_.data();
        break;
    }
    // Without a free callback libpulse copies the data during this call, so the member buffer can
    // be refilled for the next block.
    pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
  }

  std::shared_ptr<PulseLoop> loop_;
  pa_stream* stream_;
  std::string target_;
  StreamConfig config_;
  InputHandler on_input_;
  OutputHandler on_output_;
  StreamErrorHandler on_error_;
  // These four flags only ever turn from false to true, so a stream runs once: connected, then
  // ready, then closing, with a break reported in between at most once.
  bool connected_ = false;
  bool ready_ = false;
  bool closing_ = false;
  bool reported_ = false;
  std::vector<std::int16_t> i16_;
  std::vector<std::uint16_t> u16_;
  std::vector<std::int32_t> i32_;
  std::vector<float> f32_;
};

// The program recording from a source output, lower-cased; none for the program's own streams
// and for a stream that names no program.
std::optional<std::string> recorder_of(const pa_source_output_info& info) {
  const char* pid = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  // Leaves out the program's own recordings, which would otherwise show up as another program
  // using the microphone.
  if (pid != nullptr && std::string(pid) == std::to_string(::getpid())) return std::nullopt;
  const char* program = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  // An empty property counts as a missing one, so the application name gets its chance before the
  // stream is given up as nameless.
  if (program == nullptr || *program == '\0') {
    program = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_NAME);
  }
  if (program == nullptr || *program == '\0') return std::nullopt;
  return base::to_lower(program);
}

// The recording streams and the sources they record from, kept current by the server's
// events, so that asking who records costs no request. Touched only under the loop's lock.
class RecorderList {
 public:
  explicit RecorderList(PulseLoop& loop) : loop_(loop) {}
  ~RecorderList() {
    // After a reconnect the stored pointer may belong to a context that no longer exists, so it is
    // touched only while the connection number still matches.
    if (context_ != nullptr && connection_ == loop_.connection()) {
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    }
    for (pa_operation* op : pending_) {
      // A request still running would call back into this object after its end. The reference is
      // given back in either case, because track() took it over.
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
  }
  RecorderList(const RecorderList&) = delete;
  RecorderList& operator=(const RecorderList&) = delete;

  // The programs recording from a microphone, each once, in the order of their streams.
  std::expected<std::vector<std::string>, std::string> programs() {
    auto context = loop_.context();
    if (!context) return std::unexpected(context.error());
    // The pointer alone would not show a reconnect, as a new context can lie at the address of the
    // old one; the connection number settles it.
    if (!watching_ || context_ != *context || connection_ != loop_.connection()) {
      if (auto started = start(*context); !started) return std::unexpected(started.error());
    }
    // Example: source 1 is a microphone and source 2 a monitor. Outputs 10 (source 1, browser), 11
    // (source 2, recorder) and 12 (source 1, browser) give just the browser, once. An output whose
    // source is not known yet is left out too.
    std::vector<std::string> apps;
    for (const auto& [index, output] : outputs_) {
      const auto source = sources_.find(output.first);
      // What records the speakers is no call using a microphone.
      if (source == sources_.end() || source->second) continue;
      if (std::find(apps.begin(), apps.end(), output.second) == apps.end()) {
        apps.push_back(output.second);
      }
    }
    return apps;
  }

 private:
  // Subscribes on this connection, then reads both lists whole; events from then on keep
  // them. Without the subscription every call reads them whole.
  std::expected<void, std::string> start(pa_context* context) {
    // Stays false until both lists are read, so that after an early return the next programs()
    // call starts over.
    watching_ = false;
    context_ = context;
    connection_ = loop_.connection();
    // In place before the subscription is requested, so that the first event already finds its
    // handler.
    pa_context_set_subscribe_callback(context, on_event, this);
    SuccessQuery subscribed{.loop = &loop_};
    const bool answered = loop_.await(
        pa_context_subscribe(context,
                             static_cast<pa_subscription_mask_t>(
                                 PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                             on_success, &subscribed),
        subscribed.finished);
    auto nodes = list_nodes(loop_, DeviceKind::kRecording);
    if (!nodes) return std::unexpected(nodes.error());
    // Cleared before the request and not after it, because on_listed() puts its entries straight
    // into this map.
    outputs_.clear();
    ListQuery query{.list = this};
    if (!loop_.await(pa_context_get_source_output_info_list(context, on_listed, &query),
                     query.finished)) {
      return std::unexpected(std::string(kSoundServerSilent));
    }
    if (query.failed) return std::unexpected(std::string(kListFailed));
    sources_.clear();
    for (const auto& node : *nodes) sources_[node.index] = node.monitor_of_sink != PA_INVALID_INDEX;
    // A refused or unanswered subscription is no error: this call's lists are fresh, and the next
    // call reads them again because watching_ is false.
    watching_ = answered && subscribed.success;
    return {};
  }

  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                       void* userdata) {
    auto* self = static_cast<RecorderList*>(userdata);
    // One value carries both what changed and how, and the two masks take it apart. An event
    // brings only an index, so a new or changed entry needs a request for its details, while a
    // removal can be applied at once. The request is only sent here and its callback fills the map
    // later; waiting would hold up the very thread that delivers the answer.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        // Removing an index that is not in the map, such as that of the program's own stream, does
        // nothing.
        self->outputs_.erase(index);
        return;
      }
      // Changes come this way as well as new streams, so one that moves to another source gets its
      // entry overwritten.
      self->track(pa_context_get_source_output_info(context, index, on_output, self));
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        self->sources_.erase(index);
        return;
      }
      self->track(pa_context_get_source_info_by_index(context, index, on_source, self));
    }
  }

  // Holds the list itself where NodeQuery holds nodes, since the entries are stored as they
  // arrive.
  struct ListQuery {
    RecorderList* list;
    bool finished = false;
    bool failed = false;
  };

  static void on_listed(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto* query = static_cast<ListQuery*>(userdata);
    if (eol != 0) {
      query->failed = eol < 0;
      query->finished = true;
      query->list->loop_.signal();
      return;
    }
    if (info != nullptr) query->list->keep(*info);
  }

  // No request waits for this answer, so nothing is signalled. If the stream ended before the
  // lookup, no info comes and the map stays as it is.
  static void on_output(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    if (eol == 0 && info != nullptr) static_cast<RecorderList*>(userdata)->keep(*info);
  }

  // Serves the full list and single events alike. The erase matters for a known stream that no
  // longer names a program, whose old entry would otherwise stay.
  void keep(const pa_source_output_info& info) {
    if (auto program = recorder_of(info)) {
      outputs_[info.index] = {info.source, *program};
    } else {
      outputs_.erase(info.index);
    }
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    if (eol != 0 || info == nullptr) return;
    static_cast<RecorderList*>(userdata)->sources_[info->index] =
        info->monitor_of_sink != PA_INVALID_INDEX;
  }

  // Keeps the request so that it can be cancelled when this list goes first.
  void track(pa_operation* op) {
    // libpulse returns null when it could not send the request, and then there is nothing to keep.
    if (op == nullptr) return;
    // Finished requests are given back whenever a new one comes in, which keeps the vector from
    // growing with every event.
    std::erase_if(pending_, [](pa_operation* done) {
      if (pa_operation_get_state(done) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(done);
      return true;
    });
    pending_.push_back(op);
  }

  // A plain reference, so the loop must outlive this list. PulseAudioService sees to that by
  // holding the loop and dropping the list first.
  PulseLoop& loop_;
  pa_context* context_ = nullptr;
  std::uint64_t connection_ = 0;
  bool watching_ = false;
  std::map<std::uint32_t, bool> sources_;  // by source index: a monitor of a sink
  std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> outputs_;  // source, program
  std::vector<pa_operation*> pending_;
};

class PulseAudioService : public Audio {
 public:
  explicit PulseAudioService(std::shared_ptr<PulseLoop> loop) : loop_(std::move(loop)) {}
  ~PulseAudioService() override {
    PulseLoop::Lock lock(*loop_);
    // Dropped here by hand because the list's destructor touches the context and its requests,
    // which needs the lock. Left to the member's own destruction, it would run after the lock is
    // released.
    recorders_.reset();
  }

  std::expected<std::vector<std::shared_ptr<AudioDevice>>, std::string> input_devices() override {
    PulseLoop::Lock lock(*loop_);
    auto sources = list_nodes(*loop_, DeviceKind::kRecording);
    if (!sources) return std::unexpected(sources.error());
    std::vector<std::shared_ptr<AudioDevice>> devices;
    for (const auto& source : *sources) {
      // Compared with PA_INVALID_INDEX and not with 0, since 0 is a valid sink index.
      if (source.monitor_of_sink != PA_INVALID_INDEX) continue;
      devices.push_back(std::make_shared<PulseDevice>(loop_, source.name, DeviceKind::kRecording));
    }
    return devices;
  }

  std::shared_ptr<AudioDevice> default_input_device() override {
    PulseLoop::Lock lock(*loop_);
    auto server = server_info(*loop_);
    // A null pointer stands for every reason there is no default: a silent server, no default set
    // or, below, a source that is gone or only a monitor.
    if (!server || server->default_source.empty()) return nullptr;
    auto source = find_node(*loop_, DeviceKind::kRecording, server->default_source);
    // Without a microphone the server makes a monitor the default source; recording the
    // speakers as dictation would be wrong, so there is no default microphone then.
    if (!source || source->monitor_of_sink != PA_INVALID_INDEX) return nullptr;
    return std::make_shared<PulseDevice>(loop_, source->name, DeviceKind::kRecording);
  }

  std::shared_ptr<AudioDevice> default_output_device() override {
    PulseLoop::Lock lock(*loop_);
    auto server = server_info(*loop_);
    if (!server || server->default_sink.empty()) return nullptr;
    auto sink = find_node(*loop_, DeviceKind::kPlayback, server->default_sink);
    if (!sink) return nullptr;
    return std::make_shared<PulseDevice>(loop_, sink->name, DeviceKind::kPlayback);
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
      AudioDevice& device, const StreamConfig& config, InputHandler on_data,
      StreamErrorHandler on_error) override {
    // Without this check PulseStream would take an empty input handler for a playback stream.
    if (!on_data) return std::unexpected(std::string(kStreamNotBuilt));
    return build(device, config, true, std::move(on_data), nullptr, std::move(on_error));
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
      AudioDevice& device, const StreamConfig& config, OutputHandler on_data,
      StreamErrorHandler on_error) override {
    if (!on_data) return std::unexpected(std::string(kStreamNotBuilt));
    // Recording from a playback device is possible through its monitor, but there is no
    // counterpart for playing into a microphone.
    if (device.kind() != DeviceKind::kPlayback) return std::unexpected(std::string(kNotPlayback));
    return build(device, config, false, nullptr, std::move(on_data), std::move(on_error));
  }

  std::expected<std::vector<std::string>, std::string> recording_applications() override {
    PulseLoop::Lock lock(*loop_);
    if (!recorders_) recorders_ = std::make_unique<RecorderList>(*loop_);
    return recorders_->programs();
  }

 private:
  std::expected<std::unique_ptr<AudioStream>, std::string> build(AudioDevice& device,
                                                                 const StreamConfig& config,
                                                                 bool input, InputHandler in,
                                                                 OutputHandler out,
                                                                 StreamErrorHandler on_error) {
    // The server's name for the device is only available from PulseDevice, so a device of another
    // sound service cannot be used here.
    auto* pulse_device = dynamic_cast<PulseDevice*>(&device);
    if (pulse_device == nullptr) return std::unexpected(std::string(kForeignDevice));
    auto sample = sample_spec_of(config);
    if (!sample) return std::unexpected(sample.error());

    PulseLoop::Lock lock(*loop_);
    // Looked up again at this moment, so that an unplugged device is reported as gone now and not
    // as a failed start later. The lookup also supplies the monitor's name.
    auto node = find_node(*loop_, pulse_device->kind(), pulse_device->id());
    if (!node) return std::unexpected(node.error());
    std::string target = node->name;
    // To record what the computer plays, the stream is aimed at the sink's monitor source instead
    // of the sink.
    if (input && pulse_device->kind() == DeviceKind::kPlayback) {
      if (node->monitor_source.empty()) return std::unexpected(std::string(kDeviceGone));
      target = node->monitor_source;
    }
    auto context = loop_->context();
    if (!context) return std::unexpected(context.error());
    pa_stream* stream =
        pa_stream_new(*context, input ? "Wendrova Aufnahme" : "Wendrova Ton", &*sample, nullptr);
    if (stream == nullptr) return std::unexpected(std::string(kStreamNotBuilt));
    // The stream is not connected yet; that is left to start(). It is wrapped while the lock is
    // still held, as the constructor sets callbacks.
    return std::make_unique<PulseStream>(loop_, stream, std::move(target), config, std::move(in),
                                         std::move(out), std::move(on_error));
  }

  std::shared_ptr<PulseLoop> loop_;
  std::unique_ptr<RecorderList> recorders_;  // made at the first question, under the lock
};

class PulseVolume : public Volume {
 public:
  explicit PulseVolume(std::shared_ptr<PulseLoop> loop) : loop_(std::move(loop)) {}

  std::optional<DeviceLevel> default_output_volume() override {
    PulseLoop::Lock lock(*loop_);
    auto server = server_info(*loop_);
    if (!server || server->default_sink.empty()) return std::nullopt;
    auto sink = find_node(*loop_, DeviceKind::kPlayback, server->default_sink);
    if (!sink) return std::nullopt;
    // The sink's name is the device id that device_volume() and set_device_volume() take.
    return DeviceLevel{sink->name, level_of(sink->volume)};
  }

  std::optional<float> device_volume(const std::string& device_id) override {
    PulseLoop::Lock lock(*loop_);
    auto sink = find_node(*loop_, DeviceKind::kPlayback, device_id);
    if (!sink) return std::nullopt;
    return level_of(sink->volume);
  }

  bool set_device_volume(const std::string& device_id, float level) override {
    // Clamping does not remove NaN, which would go on into the rounding below.
    if (!std::isfinite(level)) return false;
    level = std::clamp(level, 0.0f, 1.0f);
    PulseLoop::Lock lock(*loop_);
    auto sink = find_node(*loop_, DeviceKind::kPlayback, device_id);
    if (!sink) return false;
    // PA_VOLUME_NORM is full volume, 65536, so a level of 0.5 becomes 32768.
    const auto target = static_cast<pa_volume_t>(std::lround(level * PA_VOLUME_NORM));
    pa_cvolume volume = sink->volume;
    const pa_volume_t average = volume.channels > 0 ? pa_cvolume_avg(&volume) : 0;
    // A silent sink has no proportions to keep and would mean dividing by zero, so every channel
    // gets the target itself.
    if (average == 0) {
      pa_cvolume_set(&volume, volume.channels > 0 ? volume.channels : sink->sample.channels,
                     target);
    } else {
      // Every channel moves by the same factor, so the user's balance survives a lowering and
      // the restore after it.
      for (unsigned i = 0; i < volume.channels; ++i) {
        // Left 40000 and right 20000 average 30000; with a target of 15000 they become 20000 and
        // 10000. A louder channel may pass full volume: 60000 and 20000 with a target of 65536
        // become 98304 and 32768. The cap keeps such a result within the server's range.
        const double scaled = static_cast<double>(volume.values[i]) * target / average;
        volume.values[i] =
            static_cast<pa_volume_t>(std::min<double>(std::llround(scaled), PA_VOLUME_MAX));
      }
    }
    auto context = loop_->context();
    if (!context) return false;
    SuccessQuery query{.loop = loop_.get()};
    // True only when the server answered in time and also accepted the change.
    return loop_->await(pa_context_set_sink_volume_by_name(*context, device_id.c_str(), &volume,
                                                           on_success, &query),
                        query.finished) &&
           query.success;
  }

 private:
  // The average over the channels as a share of full volume. An amplified sink at 98304 would be
  // 1.5 and is reported as 1, so levels above full volume cannot be told apart.
  static float level_of(const pa_cvolume& volume) {
    if (volume.channels == 0) return 0.0f;
    const float level =
        static_cast<float>(pa_cvolume_avg(&volume)) / static_cast<float>(PA_VOLUME_NORM);
    return std::clamp(level, 0.0f, 1.0f);
  }

  std::shared_ptr<PulseLoop> loop_;
};

}  // namespace

// Both services share one loop, and with it one connection and one lock. Devices and streams hold
// it too, so it ends only when the last of them is gone.
std::expected<PulseServices, std::string> open_pulse() {
  auto loop = PulseLoop::open();
  if (!loop) return std::unexpected(loop.error());
  return PulseServices{std::make_shared<PulseAudioService>(*loop),
                       std::make_shared<PulseVolume>(*loop)};
}

}  // namespace wendrova::platform::linuxdesk
