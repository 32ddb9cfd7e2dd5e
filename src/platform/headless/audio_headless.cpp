/*
 * Plays the part of a sound system inside the process: callers script devices, build streams on
 * them and pass samples through the handlers given at build time. HeadlessAudio, its devices and
 * its stream handles hold one Shared block, which lives as long as the last of them. Each stream
 * has a worker thread; feed, render and break_streams pick streams under the shared mutex, let it
 * go, post jobs to the workers and wait for the futures. Where both mutexes are held, the shared
 * one is taken before the stream's. HeadlessVolume stands apart, with its own mutex.
 */
#include "platform/headless/audio_headless.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace wendrova::platform::headless {

namespace {

// Depends on the order of the alternatives in SampleData: index 0 is int16, 1 is int32, 2 is
// uint16 and the rest float. Reordering the variant means changing this switch too.
SampleType type_of(const SampleData& data) {
  switch (data.index()) {
    case 0:
      return SampleType::kI16;
    case 1:
      return SampleType::kI32;
    case 2:
      return SampleType::kU16;
    default:
      return SampleType::kF32;
  }
}

// The alternative picked here fixes the sample type that render hands to the output handler.
// kOther would end up as float, but build refuses it before it gets here.
SampleData empty_data(SampleType type) {
  switch (type) {
    case SampleType::kI16:
      return std::vector<std::int16_t>{};
    case SampleType::kI32:
      return std::vector<std::int32_t>{};
    case SampleType::kU16:
      return std::vector<std::uint16_t>{};
    default:
      return std::vector<float>{};
  }
}

// The block is a view and copies no samples, so data must outlive every use of it. feed sees to
// that by keeping the data in a shared_ptr inside each job.
InputBlock input_view(const SampleData& data) {
  return std::visit(
      [](const auto& v) -> InputBlock {
        using T = typename std::decay_t<decltype(v)>::value_type;
        return std::span<const T>(v.data(), v.size());
      },
      data);
}

// Work for a stream's thread. done is settled once run has returned, or without running it when
// the stream quits first, so a waiter learns that the job is over, not that it ran.
struct Job {
  std::function<void()> run;
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
};

}  // namespace

// One stream and the thread that plays the sound system's callback thread for it.
struct HeadlessAudio::Stream {
  std::string device_id;
  bool input = true;
  StreamConfig config;
  InputHandler on_input;
  OutputHandler on_output;
  StreamErrorHandler on_error;

  // Guards the queue, the flags and played. The handlers are called without it, so a slow handler
  // does not block post or the counting methods.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> jobs;
  // Set when the handle is destroyed: post then refuses new jobs and work leaves its loop.
  bool quit = false;
  bool started = false;
  // Kept beside quit for reporting: the stream stays in Shared::streams after its handle is gone,
  // and played tells the reader that it was released.
  bool released = false;
  // Stops feed only. running_inputs still counts a stalled stream, like a device that went silent
  // without reporting an error.
  bool stalled = false;
  bool failed = false;
  // Grows only on the worker thread, in render's job, and under mutex because played() copies it
  // from other threads. Its sample type is set in build and stays.
  SampleData played;
  std::thread worker;

  // The caller holds mutex. Only feed asks this; render makes its own test without stalled, which
  // is set on input streams alone.
  bool delivering() const { return started && !released && !stalled && !failed; }

  // Queues a job for the stream's thread; none when the stream is gone.
  std::optional<std::future<void>> post(std::function<void()> run) {
    // The quit test and the push happen under one lock, so an accepted job is either run by work
    // or settled when work ends. Its future therefore becomes ready in both cases.
    std::lock_guard lock(mutex);
    if (quit) return std::nullopt;
    Job job{std::move(run)};
    auto future = job.done->get_future();
    jobs.push_back(std::move(job));
    cv.notify_all();
    return future;
  }

  // Takes one job at a time, in posting order, so the handlers of one stream never overlap. quit
  // wins over waiting jobs: those still queued are not run.
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return quit || !jobs.empty(); });
        if (quit) break;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs with the mutex let go: render's job takes it again to append samples, and other
      // threads must be able to post meanwhile.
      job.run();
      job.done->set_value();
    }
    // Settles what was left in the queue. Without this a feed or render waiting in wait_all would
    // not return after the handle was destroyed.
    std::lock_guard lock(mutex);
    for (auto& job : jobs) job.done->set_value();
    jobs.clear();
  }
};

// The scripted state behind HeadlessAudio, held through shared_ptr by devices and stream handles
// as well, so a handle destroyed or started after HeadlessAudio still finds it. mutex guards the
// fields; what is inside a Stream has the stream's own mutex.
struct HeadlessAudio::Shared {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<ScriptedDevice> devices;
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  bool listing_fails = false;
  // Failures still to come for each device id. An entry is erased when its count runs out, so an
  // id without an entry succeeds.
  std::map<std::string, int> build_failures;
  std::map<std::string, int> start_failures;
  // Ids whose next start hangs. Being a set, two hang_start calls before a start still hang only
  // one start.
  std::set<std::string> hanging;
  // A counter rather than a flag: a hung start waits for it to move on from the value it saw, so a
  // release ends the hangs already begun and leaves later ones waiting for the next release.
  std::uint64_t release_generation = 0;
  bool shutting_down = false;
  // Streams are added in build order and not taken out, which is what lets input_streams_built and
  // played report streams long released.
  std::vector<std::shared_ptr<Stream>> streams;

  // The caller holds mutex and uses the pointer only while holding it: adding or removing a device
  // can move the vector's elements.
  const ScriptedDevice* find(const std::string& id) const {
    for (const auto& d : devices)
      if (d.id == id) return &d;
    return nullptr;
  }

  // The caller holds mutex. The copied shared_ptrs keep the streams alive after it is let go, so
  // jobs can be posted and awaited without it.
  std::vector<std::shared_ptr<Stream>> streams_of(const std::string& id, bool input) const {
    std::vector<std::shared_ptr<Stream>> out;
    for (const auto& s : streams)
      if (s->device_id == id && s->input == input) out.push_back(s);
    return out;
  }
};

namespace {

// Keeps only the id and kind and looks the rest up at each call. A device removed after it was
// handed out then reports itself gone, and one replaced by add_device shows its new name and
// format.
class HeadlessDevice : public AudioDevice {
 public:
  HeadlessDevice(std::shared_ptr<HeadlessAudio::Shared> shared, const ScriptedDevice& device)
      : shared_(std::move(shared)), id_(device.id), kind_(device.kind) {}

  const std::string& id() const { return id_; }

  std::optional<std::string> name() override {
    std::lock_guard lock(shared_->mutex);
    const auto* d = shared_->find(id_);
    if (d == nullptr) return std::nullopt;
    return d->name;
  }
  DeviceKind kind() override { return kind_; }
  std::expected<AudioFormat, std::string> default_input_format() override {
    return format(DeviceKind::kRecording);
  }
  std::expected<AudioFormat, std::string> default_output_format() override {
    return format(DeviceKind::kPlayback);
  }

 private:
  // Each reason for having no format gets its own error, tested in order: device removed, wrong
  // direction, format scripted as unreadable.
  std::expected<AudioFormat, std::string> format(DeviceKind wanted) {
    std::lock_guard lock(shared_->mutex);
    const auto* d = shared_->find(id_);
    if (d == nullptr) return std::unexpected(std::string("device is gone"));
    if (d->kind != wanted) return std::unexpected(std::string("device of the other kind"));
    if (!d->format) return std::unexpected(std::string("format cannot be read"));
    return *d->format;
  }

  std::shared_ptr<HeadlessAudio::Shared> shared_;
  std::string id_;
  DeviceKind kind_;
};

// The program's end of a stream. Its lifetime is that of the worker thread: destroying it ends the
// thread, while the Stream stays in Shared for later reading.
class HeadlessStreamHandle : public AudioStream {
 public:
  HeadlessStreamHandle(std::shared_ptr<HeadlessAudio::Shared> shared,
                       std::shared_ptr<HeadlessAudio::Stream> stream)
      : shared_(std::move(shared)), stream_(std::move(stream)) {}

  // Both flags are set in one locked step, so counting methods see the stream as released from the
  // moment it takes no more jobs.
  ~HeadlessStreamHandle() override {
    {
      std::lock_guard lock(stream_->mutex);
      stream_->quit = true;
      stream_->released = true;
    }
    stream_->cv.notify_all();
    // Waits for a handler that is still running. The handle must therefore not be destroyed from
    // one of its own handlers, since a thread cannot join itself.
    if (stream_->worker.joinable()) stream_->worker.join();
    // The handlers may hold the program's state; nothing calls them any more.
    stream_->on_input = nullptr;
    stream_->on_output = nullptr;
    stream_->on_error = nullptr;
  }

  // Scripted outcomes are tried in order: a missing device, then a counted failure, then a hang. A
  // failure leaves a pending hang in place for the following start.
  std::expected<void, std::string> start() override {
    std::unique_lock lock(shared_->mutex);
    const auto& id = stream_->device_id;
    if (shared_->find(id) == nullptr) return std::unexpected(std::string("device is gone"));
    if (auto it = shared_->start_failures.find(id); it != shared_->start_failures.end()) {
      // With a count of 2, the first start lowers it to 1 and fails, the second lowers it to 0,
      // erases the entry and fails, and the third goes on.
      if (--it->second <= 0) shared_->start_failures.erase(it);
      return std::unexpected(std::string("the device refused to start"));
    }
    if (shared_->hanging.erase(id) > 0) {
      const auto generation = shared_->release_generation;
      // Waiting lets go of the shared mutex, so other threads can still use the devices and call
      // release_starts. Destroying HeadlessAudio ends the wait too.
      shared_->cv.wait(lock, [&] {
        return shared_->shutting_down || shared_->release_generation != generation;
      });
      return std::unexpected(std::string("the device did not answer"));
    }
    lock.unlock();
    std::lock_guard stream_lock(stream_->mutex);
    stream_->started = true;
    return {};
  }

 private:
  std::shared_ptr<HeadlessAudio::Shared> shared_;
  std::shared_ptr<HeadlessAudio::Stream> stream_;
};

// Waits for every job; the futures of streams released meanwhile are settled by their thread.
void wait_all(std::vector<std::future<void>>& futures) {
  // Called with no mutex held, because the handlers awaited here may call back into HeadlessAudio
  // and render's job needs the stream's mutex.
  for (auto& f : futures) f.wait();
}

}  // namespace

HeadlessAudio::HeadlessAudio() : shared_(std::make_shared<Shared>()) {}

// Wakes starts that still hang, so their threads can return. Streams are not stopped here; each
// one ends with its handle.
HeadlessAudio::~HeadlessAudio() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->shutting_down = true;
  }
  shared_->cv.notify_all();
}

void HeadlessAudio::add_device(ScriptedDevice device) {
  std::lock_guard lock(shared_->mutex);
  for (auto& d : shared_->devices) {
    if (d.id == device.id) {
      d = std::move(device);
      return;
    }
  }
  shared_->devices.push_back(std::move(device));
}

// The device leaves the list before its streams break, so an error handler that looks for devices
// no longer finds it. The lock must be let go first, as break_streams takes the same mutex.
void HeadlessAudio::remove_device(const std::string& id) {
  {
    std::lock_guard lock(shared_->mutex);
    std::erase_if(shared_->devices, [&](const ScriptedDevice& d) { return d.id == id; });
    if (shared_->default_input == id) shared_->default_input.reset();
    if (shared_->default_output == id) shared_->default_output.reset();
  }
  break_streams(id);
}

void HeadlessAudio::set_default_input(std::optional<std::string> id) {
  std::lock_guard lock(shared_->mutex);
  shared_->default_input = std::move(id);
}

void HeadlessAudio::set_default_output(std::optional<std::string> id) {
  std::lock_guard lock(shared_->mutex);
  shared_->default_output = std::move(id);
}

void HeadlessAudio::fail_listing(bool fails) {
  std::lock_guard lock(shared_->mutex);
  shared_->listing_fails = fails;
}

void HeadlessAudio::fail_build(const std::string& id, int times) {
  std::lock_guard lock(shared_->mutex);
  shared_->build_failures[id] = times;
}

void HeadlessAudio::fail_start(const std::string& id, int times) {
  std::lock_guard lock(shared_->mutex);
  shared_->start_failures[id] = times;
}

void HeadlessAudio::hang_start(const std::string& id) {
  std::lock_guard lock(shared_->mutex);
  shared_->hanging.insert(id);
}

void HeadlessAudio::release_starts() {
  {
    std::lock_guard lock(shared_->mutex);
    // Raised under the mutex, so a start that has just tested the generation cannot miss the
    // change before it sleeps.
    ++shared_->release_generation;
  }
  shared_->cv.notify_all();
}

// Must not be called from a handler of a stream it would reach: the job would queue behind that
// handler while the handler waits for the job.
std::size_t HeadlessAudio::feed(const std::string& id, const SampleData& block) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(shared_->mutex);
    streams = shared_->streams_of(id, true);
  }
  // One copy of the block serves the jobs of all the streams; handlers get a read-only view of it.
  auto data = std::make_shared<SampleData>(block);
  std::vector<std::future<void>> futures;
  for (const auto& s : streams) {
    {
      std::lock_guard lock(s->mutex);
      // A stream of another sample type is passed over and not counted: a float block does not
      // reach a kI16 stream.
      if (!s->delivering() || s->config.type != type_of(*data)) continue;
    }
    auto posted = s->post([s, data] {
      if (s->on_input) s->on_input(input_view(*data));
    });
    if (posted) futures.push_back(std::move(*posted));
  }
  wait_all(futures);
  return futures.size();
}

// Marks only streams already started. Nothing clears the mark, so samples flow again only through
// a newly built stream.
void HeadlessAudio::stall(const std::string& id) {
  std::lock_guard lock(shared_->mutex);
  for (const auto& s : shared_->streams_of(id, true)) {
    std::lock_guard stream_lock(s->mutex);
    if (s->started) s->stalled = true;
  }
}

// Takes the input streams and then the output streams of the device. Blocks queued before the
// break are still handled ahead of the error, since the job joins the same queue.
void HeadlessAudio::break_streams(const std::string& id) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(shared_->mutex);
    streams = shared_->streams_of(id, true);
    auto outputs = shared_->streams_of(id, false);
    streams.insert(streams.end(), outputs.begin(), outputs.end());
  }
  std::vector<std::future<void>> futures;
  for (const auto& s : streams) {
    {
      std::lock_guard lock(s->mutex);
      if (s->released || s->failed) continue;
      // Set before the error is posted, so no later feed or render picks the stream, and a second
      // break does not report the error again.
      s->failed = true;
    }
    auto posted = s->post([s] {
      if (s->on_error) s->on_error("the device failed");
    });
    if (posted) futures.push_back(std::move(*posted));
  }
  wait_all(futures);
}

std::size_t HeadlessAudio::running_inputs(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  std::size_t n = 0;
  for (const auto& s : shared_->streams_of(id, true)) {
    std::lock_guard stream_lock(s->mutex);
    if (s->started && !s->released) ++n;
  }
  return n;
}

std::size_t HeadlessAudio::input_streams_built(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->streams_of(id, true).size();
}

// Each stream splits the frames by itself: 600 frames in blocks of 256 call the handler with 256,
// 256 and 88 frames.
std::size_t HeadlessAudio::render(const std::string& id, std::size_t frames,
                                  std::size_t block_frames) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(shared_->mutex);
    streams = shared_->streams_of(id, false);
  }
  // A block size of 0 would never bring the loop in the job to its end.
  block_frames = std::max<std::size_t>(block_frames, 1);
  std::vector<std::future<void>> futures;
  for (const auto& s : streams) {
    {
      std::lock_guard lock(s->mutex);
      if (!s->started || s->released || s->failed) continue;
    }
    auto posted = s->post([s, frames, block_frames] {
      const std::size_t channels = std::max<std::size_t>(s->config.channels, 1);
      for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(block_frames, frames - done);
        std::visit(
            [&](auto& record) {
              using T = typename std::decay_t<decltype(record)>::value_type;
              // Starts zeroed, so samples the handler leaves untouched, or a missing handler, are
              // recorded as zeros and the record keeps its full length.
              std::vector<T> buffer(n * channels, T{});
              if (s->on_output) s->on_output(std::span<T>(buffer));
              // Taken only for the append, after the handler has returned, so played() can copy
              // the record between blocks.
              std::lock_guard lock(s->mutex);
              record.insert(record.end(), buffer.begin(), buffer.end());
            },
            s->played);
        done += n;
      }
    });
    if (posted) futures.push_back(std::move(*posted));
  }
  wait_all(futures);
  return futures.size();
}

// The list has its own mutex as it has nothing to do with devices or streams. Until this is called
// the answer is an empty list, not an error.
void HeadlessAudio::set_recording_applications(
    std::expected<std::vector<std::string>, std::string> apps) {
  std::lock_guard lock(apps_mutex_);
  recording_apps_ = std::move(apps);
}

std::expected<std::vector<std::string>, std::string> HeadlessAudio::recording_applications() {
  std::lock_guard lock(apps_mutex_);
  return recording_apps_;
}

std::size_t HeadlessAudio::running_outputs(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  std::size_t n = 0;
  for (const auto& s : shared_->streams_of(id, false)) {
    std::lock_guard stream_lock(s->mutex);
    if (s->started && !s->released) ++n;
  }
  return n;
}

std::vector<PlayedStream> HeadlessAudio::played() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<PlayedStream> out;
  for (const auto& s : shared_->streams) {
    if (s->input) continue;
    std::lock_guard stream_lock(s->mutex);
    out.push_back({s->device_id, s->config, s->played, s->started, s->released});
  }
  return out;
}

// Lists recording devices only. A playback device can still be recorded, by passing the one from
// default_output_device to build_input_stream.
std::expected<std::vector<std::shared_ptr<AudioDevice>>, std::string>
HeadlessAudio::input_devices() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->listing_fails) return std::unexpected(std::string("the device list failed"));
  std::vector<std::shared_ptr<AudioDevice>> out;
  for (const auto& d : shared_->devices) {
    if (d.kind == DeviceKind::kRecording)
      out.push_back(std::make_shared<HeadlessDevice>(shared_, d));
  }
  return out;
}

// The default is stored as an id without a check, so it may name a device that was not added; that
// gives null here, like no default at all.
std::shared_ptr<AudioDevice> HeadlessAudio::default_input_device() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->default_input) return nullptr;
  const auto* d = shared_->find(*shared_->default_input);
  return d == nullptr ? nullptr : std::make_shared<HeadlessDevice>(shared_, *d);
}

std::shared_ptr<AudioDevice> HeadlessAudio::default_output_device() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->default_output) return nullptr;
  const auto* d = shared_->find(*shared_->default_output);
  return d == nullptr ? nullptr : std::make_shared<HeadlessDevice>(shared_, *d);
}

std::expected<std::unique_ptr<AudioStream>, std::string> HeadlessAudio::build_input_stream(
    AudioDevice& device, const StreamConfig& config, InputHandler on_data,
    StreamErrorHandler on_error) {
  return build(device, config, true, std::move(on_data), nullptr, std::move(on_error));
}

std::expected<std::unique_ptr<AudioStream>, std::string> HeadlessAudio::build_output_stream(
    AudioDevice& device, const StreamConfig& config, OutputHandler on_data,
    StreamErrorHandler on_error) {
  return build(device, config, false, nullptr, std::move(on_data), std::move(on_error));
}

// Checks run from the device to the format, and a scripted build failure is used up even when the
// format would have been refused. Nothing is stored until all checks have passed.
std::expected<std::unique_ptr<AudioStream>, std::string> HeadlessAudio::build(
    AudioDevice& device, const StreamConfig& config, bool input, InputHandler in, OutputHandler out,
    StreamErrorHandler on_error) {
  auto* ours = dynamic_cast<HeadlessDevice*>(&device);
  if (ours == nullptr) return std::unexpected(std::string("not a device of this backend"));
  std::lock_guard lock(shared_->mutex);
  // Looked up anew, since the device may have been removed or replaced after the caller got it.
  const auto* d = shared_->find(ours->id());
  if (d == nullptr) return std::unexpected(std::string("device is gone"));
  if (auto it = shared_->build_failures.find(d->id); it != shared_->build_failures.end()) {
    if (--it->second <= 0) shared_->build_failures.erase(it);
    return std::unexpected(std::string("the stream cannot be built"));
  }
  // Output goes only to playback devices; input may record either kind.
  if (!input && d->kind != DeviceKind::kPlayback) {
    return std::unexpected(std::string("not a playback device"));
  }
  // Shared mode takes the device's own format only.
  if (!d->format || d->format->rate != config.rate || d->format->channels != config.channels ||
      d->format->type != config.type || config.type == SampleType::kOther) {
    return std::unexpected(std::string("format not supported"));
  }
  auto stream = std::make_shared<Stream>();
  stream->device_id = d->id;
  stream->input = input;
  stream->config = config;
  stream->on_input = std::move(in);
  stream->on_output = std::move(out);
  stream->on_error = std::move(on_error);
  stream->played = empty_data(config.type);
  // Started last, when the fields the worker reads are set. The thread holds a plain pointer and
  // no share of the stream; the join in the handle's destructor is what ends it in time.
  stream->worker = std::thread([s = stream.get()] { s->work(); });
  shared_->streams.push_back(stream);
  return std::make_unique<HeadlessStreamHandle>(shared_, stream);
}

// ---------------------------------------------------------------- volume

void HeadlessVolume::set_device(const std::string& id, float level) {
  std::lock_guard lock(mutex_);
  // A known device keeps its offset and failure flags; only the level moves. An unknown id is
  // added with the defaults of Endpoint.
  devices_[id].level = level;
}

void HeadlessVolume::remove_device(const std::string& id) {
  std::lock_guard lock(mutex_);
  devices_.erase(id);
  if (default_ == id) default_.reset();
}

void HeadlessVolume::set_default(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  default_ = std::move(id);
}

void HeadlessVolume::set_settle_offset(const std::string& id, float offset) {
  std::lock_guard lock(mutex_);
  devices_[id].offset = offset;
}

void HeadlessVolume::fail_set(const std::string& id, bool fails) {
  std::lock_guard lock(mutex_);
  devices_[id].fail_set = fails;
}

void HeadlessVolume::fail_get(const std::string& id, bool fails) {
  std::lock_guard lock(mutex_);
  devices_[id].fail_get = fails;
}

// Reads the level even when fail_get is set, so the true state can be checked while the program's
// own reads fail.
std::optional<float> HeadlessVolume::level(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second.level;
}

std::vector<std::pair<std::string, float>> HeadlessVolume::sets() const {
  std::lock_guard lock(mutex_);
  return sets_;
}

std::optional<Volume::DeviceLevel> HeadlessVolume::default_output_volume() {
  std::lock_guard lock(mutex_);
  if (!default_) return std::nullopt;
  auto it = devices_.find(*default_);
  if (it == devices_.end() || it->second.fail_get) return std::nullopt;
  return DeviceLevel{*default_, it->second.level};
}

std::optional<float> HeadlessVolume::device_volume(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second.fail_get) return std::nullopt;
  return it->second.level;
}

// The log keeps the level asked for, the device the level it settled at. With an offset of 0.02, a
// request for 0.5 logs 0.5 and leaves 0.52; a request for 0.99 is held at 1.0. A refused request
// changes and logs nothing.
bool HeadlessVolume::set_device_volume(const std::string& device_id, float level) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second.fail_set) return false;
  sets_.emplace_back(device_id, level);
  it->second.level = std::clamp(level + it->second.offset, 0.0f, 1.0f);
  return true;
}

}  // namespace wendrova::platform::headless
