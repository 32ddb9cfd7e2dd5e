/*
 * Runs a recording on one worker thread: each cycle takes samples from the open streams, reopens a
 * stream that failed or whose device changed, mixes or filters the audio and appends it to the
 * segment writer. Caller and loop share the stop and pause flags, the status cell under its mutex
 * and the wake pair. start_capture fills the context before the thread exists; once the thread
 * runs, only the loop touches it. The stop flag is read once at the top of a cycle, so the last
 * cycle still drains the streams before they are closed. The outcome travels back through a shared
 * slot that is read after the join.
 */
#include "audio/capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/devices.h"
#include "audio/mixer.h"
#include "audio/recordings.h"
#include "audio/resample.h"
#include "audio/segments.h"
#include "audio/streams.h"
#include "base/clock.h"
#include "platform/platform.h"
#include "shell/runtime.h"

namespace wendrova::audio {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Instant;

constexpr Duration kCycle = 250ms;
constexpr Duration kPausedCycle = 100ms;
constexpr Duration kStopDelay = 120ms;
constexpr Duration kDeviceCheckEvery = 2s;
constexpr Duration kMicRetryEvery = 2s;
constexpr Duration kMicStalledAfter = 3s;
constexpr Duration kSystemRetryEvery = 15s;
constexpr Duration kDiskCheckEvery = 30s;
constexpr Duration kZeroSilenceNotice = 5s;
constexpr Duration kLongSilenceNotice = 180s;
constexpr std::uint64_t kForceReopenGapSeconds = 10;
constexpr std::uint64_t kPauseAfterSleepSeconds = 300;
constexpr double kSoundAboveDb = -60.0;
constexpr std::uint64_t kLowDiskBytes = 524'288'000;  // 500 MiB
constexpr std::uint64_t kBytesPerMinute = 1'920'000;  // 16 kHz, 16 bit, mono
constexpr std::uint64_t kDiskFullBytes = 1'048'576;   // 1 MiB

constexpr const char* kMicSilentNotice = "Kein Ton vom Mikrofon. Ist es erlaubt?";
constexpr const char* kNoSpaceReason = "Kein Speicherplatz mehr";
constexpr const char* kNotSavedReason = "Die Aufnahme ließ sich nicht mehr speichern";
constexpr const char* kStoppedSuffix =
    ". Die Aufnahme wurde gestoppt, alles bis hierher ist gespeichert.";
constexpr const char* kFlushFailed =
    "Die Aufnahme ließ sich nicht mehr speichern. Alles bis hierher ist gespeichert.";

// Everything the capture-loop thread owns.
struct CaptureContext {
  SegmentWriter writer;
  std::optional<LevelWriter> levels;
  // start_capture engages the mixer for a meeting and the high-pass otherwise; process_chunk
  // dereferences the one that fits `meeting` without checking it.
  std::optional<MeetingMixer> mixer;
  std::optional<HighPass> high_pass;
  std::optional<CaptureStream> mic;
  std::optional<CaptureStream> system;
  std::filesystem::path folder;
  // Shared with the CaptureHandle, so these four stay valid for whichever side lives longer.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> pause;
  std::shared_ptr<CaptureStatusCell> status;
  std::shared_ptr<CaptureWake> wake;
  bool meeting = false;
  base::Clock* clock = nullptr;
};

// Whole minutes, rounded down: 100,000,000 free bytes give 52. Just below the 500 MiB limit the
// notice starts at 273.
std::string low_disk_notice(std::uint64_t free) {
  return "Speicher fast voll: noch Platz für etwa " + std::to_string(free / kBytesPerMinute) +
         " Minuten";
}

// 200 s show as 3 minutes. The loop calls this only past 180 s, so the number is at least 3.
std::string long_silence_notice(Duration since) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return "Seit " + std::to_string(seconds / 60) + " Minuten kein Ton vom Mikrofon";
}

// Leaves the optional empty, so closing twice does nothing and the loop can read "no stream" from
// the optional alone.
void close(std::optional<CaptureStream>& stream) {
  if (!stream) return;
  close_stream(*stream);
  stream.reset();
}

void append(std::vector<float>& to, const std::optional<std::vector<float>>& more) {
  if (more) to.insert(to.end(), more->begin(), more->end());
}

void set_error(CaptureContext& c, std::string error) {
  std::lock_guard lock(c.status->mutex);
  c.status->status.error = std::move(error);
}

// Cleans one cycle's audio and appends it to the segments; the written samples, or none after
// a write failure (the status then holds the error).
std::optional<std::vector<float>> process_chunk(CaptureContext& c, std::vector<float> mic,
                                                const std::optional<std::vector<float>>& system) {
  std::vector<float> out;
  if (c.meeting) {
    auto mixed = mix_meeting_audio(*c.mixer, std::move(mic), system);
    // Microphone and computer levels are written from the separate tracks, because only their mix
    // goes on to the segments.
    if (c.levels) write_levels(*c.levels, mixed.mic, mixed.system);
    out = std::move(mixed.mix);
  } else {
    // Filters in place; the filter's state runs on from the previous chunk, so chunks must arrive
    // in order and without gaps.
    c.high_pass->run(mic);
    out = std::move(mic);
  }
  if (!write_samples(c.writer, out)) {
    const auto free = free_disk_space(c.folder);
    // Unknown free space counts as the general reason; only a reading below 1 MiB blames the disk.
    const char* reason = free && *free < kDiskFullBytes ? kNoSpaceReason : kNotSavedReason;
    set_error(c, std::string(reason) + kStoppedSuffix);
    return std::nullopt;
  }
  return out;
}

// Compares the RMS level with -60 dB, which is an amplitude of 0.001. A steady 0.002 has a mean
// square of 0.000004, about -54 dB, and counts as sound. Zeros are sorted out before the
// logarithm, and an empty chunk counts as silent.
bool louder_than_silence(const std::vector<float>& samples) {
  if (samples.empty()) return false;
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * static_cast<double>(x);
  const double mean_square = sum / static_cast<double>(samples.size());
  return mean_square > 0.0 && 10.0 * std::log10(mean_square) > kSoundAboveDb;
}

// Sleeps on the runtime's clock; a stop (or, while paused, a resume) ends the sleep early.
void sleep_cycle(CaptureContext& c, Duration d, bool paused) {
  // A pause set during a running sleep leaves this condition false, so the loop notices it at the
  // top of its next cycle, while a stop or a resume satisfies the condition itself.
  std::unique_lock lock(c.wake->mutex);
  c.clock->wait_for(c.wake->cv, lock, d,
                    [&] { return c.stop->load() || (paused && !c.pause->load()); });
}

// Leaves `error` alone, so a message set by set_error survives later updates.
void publish(CaptureContext& c, bool paused, bool after_sleep, std::optional<std::string> notice) {
  std::lock_guard lock(c.status->mutex);
  auto& s = c.status->status;
  s.paused = paused;
  s.paused_after_sleep = after_sleep;
  s.seconds = static_cast<double>(c.writer.total_samples) / static_cast<double>(kSampleRate);
  s.segment = c.writer.segment;
  s.notice = std::move(notice);
  // While paused both streams are closed on purpose; updating the flag then would report missing
  // computer sound in every paused meeting.
  if (!paused) s.no_system_sound = c.meeting && !c.system;
}

// Each pass is either a paused cycle, which ends in `continue`, or a running one. A write or flush
// failure stores its text in the status and breaks out, so the cleanup after the loop runs on
// every way out.
std::expected<CaptureResult, std::string> capture_loop(CaptureContext& c) {
  auto& clock = *c.clock;
  const Instant start = clock.now();
  Instant last_device_check = start;
  Instant last_mic_attempt = start;
  Instant last_samples_at = start;
  Instant last_sound_at = start;
  Instant last_system_attempt = start;
  // Backdated beyond the 30 s interval so that the first running cycle already checks the disk.
  Instant last_disk_check = start - 60s;
  // Start of the current run of exact zeros; empty while the microphone delivers anything else.
  std::optional<Instant> silence_since;
  std::optional<std::string> disk_notice;
  std::uint64_t previous_tick = clock.boot_ms();
  bool was_paused = false;
  bool paused_after_sleep = false;
  // Remembers whether this loop holds the keep-awake request, so that each request is released
  // once. It is never set for a dictation.
  bool keep_awake = c.meeting;
  if (keep_awake) platform::system().keep_awake(true);

  for (;;) {
    const bool stopping = c.stop->load();
    const Instant now = clock.now();
    const std::uint64_t tick = clock.boot_ms();
    // Whole seconds since the previous cycle. Cycles are a fraction of a second apart, so a large
    // gap means the loop stood still, as in a system sleep: 9,999 ms give 9 and change nothing, 12
    // s reopen the streams, 305 s also pause. The comparison keeps the unsigned subtraction from
    // wrapping.
    const std::uint64_t gap = tick > previous_tick ? (tick - previous_tick) / 1000 : 0;
    previous_tick = tick;

    bool force = false;
    // A stopping loop must neither pause nor reopen; it only has to drain what the streams still
    // hold.
    if (!stopping) {
      force = gap >= kForceReopenGapSeconds;
      // The exchange tells who set the flag: if the caller paused in the meantime it returns true,
      // and the pause is not reported as one caused by sleep.
      if (gap >= kPauseAfterSleepSeconds && !c.pause->load() && !c.pause->exchange(true)) {
        paused_after_sleep = true;
      }
    }

    if (!stopping && c.pause->load()) {
      // Only the first paused cycle drains, flushes and closes; was_paused turns true after it,
      // and later ones just publish and sleep.
      if (!was_paused) {
        std::vector<float> mic_chunk;
        if (c.mic) {
          if (auto got = take_samples(*c.mic)) mic_chunk = std::move(*got);
        }
        std::optional<std::vector<float>> system_chunk;
        if (c.system) system_chunk = take_samples(*c.system).value_or(std::vector<float>{});
        if (!process_chunk(c, std::move(mic_chunk), system_chunk)) break;

        // Queue, filter state and level window are cleared after the last chunk is written, so
        // that sound from before the pause does not reach into the audio after it.
        if (c.mixer) c.mixer->system_queue.clear();
        if (c.high_pass) c.high_pass->reset();
        c.writer.reset_window();
        // Skips the flush when the current part holds nothing, written or buffered.
        if (c.writer.samples_in_part > 0 || !c.writer.buffer.empty()) {
          if (!flush_segment(c.writer)) {
            set_error(c, kFlushFailed);
            break;
          }
        }
        // Closed after the drain above, since samples still inside a stream would go with it.
        close(c.mic);
        close(c.system);
        if (keep_awake) {
          platform::system().keep_awake(false);
          keep_awake = false;
        }
      }
      publish(c, true, paused_after_sleep, std::nullopt);
      sleep_cycle(c, kPausedCycle, true);
      was_paused = true;
      continue;
    }

    // Also reached when a stop arrives during a pause; `force` then has no effect, because
    // reopening is barred while stopping. The two time marks restart here, or a ten-minute pause
    // would at once be announced as ten minutes of silence.
    if (was_paused) {
      silence_since.reset();
      force = true;
      paused_after_sleep = false;
      last_sound_at = now;
      last_samples_at = now;
      if (c.meeting && !keep_awake) {
        platform::system().keep_awake(true);
        keep_awake = true;
      }
    }

    const bool device_check = !stopping && now - last_device_check >= kDeviceCheckEvery;
    if (device_check) last_device_check = now;

    // Microphone.
    std::vector<float> mic_chunk;
    if (c.mic) {
      if (auto got = take_samples(*c.mic)) {
        mic_chunk = std::move(*got);
        last_samples_at = now;
      }
    }
    // An open stream that merely delivers nothing is not bad; the 3 s stall rule below handles it.
    const bool mic_bad = !c.mic || c.mic->failed();
    bool changed = false;
    if (device_check) {
      // No chosen name leaves `changed` false, so a failed device listing does not drop a working
      // microphone.
      if (auto chosen = chosen_input_device()) changed = !c.mic || c.mic->device_name != chosen;
    }
    // A forced or changed device is reopened at once, a failing one every 2 s at most. With the
    // last samples at 10.0 s, a silent stream is replaced at 13.0 s; if opening fails, the next
    // try comes at 15.0 s.
    if (!stopping && (force || changed ||
                      (now - last_mic_attempt >= kMicRetryEvery &&
                       (mic_bad || now - last_samples_at >= kMicStalledAfter)))) {
      if (auto fresh = open_stream(open_mic_stream)) {
        if (c.mic) {
          // Takes what the old stream collected while the new one was being opened; closing it
          // first would cut that stretch out of the recording.
          append(mic_chunk, take_samples(*c.mic));
          close(c.mic);
        }
        c.mic = std::move(*fresh);
        last_samples_at = now;
      } else if (mic_bad) {
        close(c.mic);  // a healthy old stream stays in use
      }
      // Set after success and failure alike, so a device that opens but fails again cannot cause a
      // reopen in every cycle.
      last_mic_attempt = now;
    }

    // The computer's sound.
    std::optional<std::vector<float>> system_chunk;
    if (c.meeting) {
      // An open stream without samples yields an empty vector, not none: for the mixer, none means
      // there is no stream and empties its queue.
      if (c.system) system_chunk = take_samples(*c.system).value_or(std::vector<float>{});
      const bool system_bad = c.system && c.system->failed();
      bool system_changed = false;
      if (device_check) {
        if (auto output = platform::audio().default_output_device()) {
          if (auto name = output->name()) {
            // Without a stream any named default output counts as a change, so opening is tried
            // again with each device check; the 15 s retry covers an output without a name.
            system_changed = !c.system || c.system->device_name != name;
          }
        }
      }
      const bool reopen =
          !stopping &&
          (c.system ? (force || system_bad || system_changed)
                    : (force || system_changed || now - last_system_attempt >= kSystemRetryEvery));
      if (reopen) {
        if (auto fresh = open_stream(open_system_stream)) {
          if (c.system) {
            // system_chunk holds a value here, because the stream was already open when this cycle
            // read it.
            append(*system_chunk, take_samples(*c.system));
            close(c.system);
          }
          c.system = std::move(*fresh);
        } else if (system_bad) {
          close(c.system);
        }
        last_system_attempt = now;
      }
    }

    // Exact zeros mean a microphone the system keeps silent (no permission, muted).
    if (std::ranges::any_of(mic_chunk, [](float x) { return x != 0.0f; })) {
      silence_since.reset();
    } else if (!mic_chunk.empty() && !silence_since) {
      silence_since = now;
    }

    // Also called with empty chunks, so that the mixer can act on queued computer sound while the
    // microphone delivers nothing.
    auto written = process_chunk(c, std::move(mic_chunk), system_chunk);
    if (!written) break;
    if (louder_than_silence(*written)) last_sound_at = now;

    if (now - last_disk_check > kDiskCheckEvery) {
      const auto free = free_disk_space(c.folder);
      if (free && *free < kLowDiskBytes) {
        disk_notice = low_disk_notice(*free);
      } else {
        disk_notice.reset();
      }
      last_disk_check = now;
    }

    std::optional<std::string> notice;
    // One notice at a time, the most pressing first: low disk space hides both silence notices,
    // and 5 s of exact zeros hide the 180 s one.
    if (disk_notice) {
      notice = disk_notice;
    } else if (silence_since && now - *silence_since >= kZeroSilenceNotice) {
      notice = kMicSilentNotice;
    } else if (now - last_sound_at > kLongSilenceNotice) {
      notice = long_silence_notice(now - last_sound_at);
    }
    publish(c, false, false, std::move(notice));

    // Checked only here, after the samples were taken and written, so the final cycle's audio is
    // part of the recording.
    if (stopping) break;
    sleep_cycle(c, kCycle, false);
    was_paused = false;
  }

  close(c.mic);
  close(c.system);
  if (keep_awake) platform::system().keep_awake(false);
  bool has_error = false;
  {
    std::lock_guard lock(c.status->mutex);
    has_error = c.status->status.error.has_value();
  }
  // Read before the writer is moved away below. Ten voiced windows make a second, so 45 windows
  // give 4.5 s.
  const CaptureResult result{
      static_cast<double>(c.writer.total_samples) / static_cast<double>(kSampleRate),
      static_cast<double>(c.writer.voiced_windows) / 10.0, c.writer.peak};
  auto finished = finish_segments(std::move(c.writer));
  c.levels.reset();
  // After an error already in the status the result is still returned and a failure to finish is
  // dropped; otherwise that failure becomes the outcome.
  if (!has_error && !finished) return std::unexpected(std::move(finished.error()));
  return result;
}

}  // namespace

// The last two inputs and outputs stay in the struct, so splitting a signal over several calls
// gives the same output as one call. The feed-forward factors add up to almost zero, which makes a
// constant offset die away.
void HighPass::run(std::span<float> samples) {
  for (float& x : samples) {
    const float in = x;
    const float y = ((kB1 * x1 + kB0 * in) + kB2 * x2) - kA1 * y1 - kA2 * y2;
    // The older value moves first, or x1 and y1 would be overwritten before being copied. After a
    // reset, the inputs 1, 0 give about 0.978 and -0.043.
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = y;
    x = y;
  }
}

std::expected<CaptureHandle, std::string> start_capture(const std::filesystem::path& folder,
                                                        bool meeting) {
  // The microphone is required, the computer's sound is not: a meeting starts without it and the
  // loop keeps trying to open it.
  auto mic = open_stream(open_mic_stream);
  if (!mic) return std::unexpected(std::move(mic.error()));
  std::optional<CaptureStream> system;
  if (meeting) {
    if (auto opened = open_stream(open_system_stream)) system = std::move(*opened);
  }
  auto writer = open_segment_writer(folder);
  if (!writer) {
    // No loop exists yet to close the streams, so each failure from here on has to do it itself.
    close(system);
    close_stream(*mic);
    return std::unexpected(std::move(writer.error()));
  }

  CaptureHandle handle;
  handle.status->status.no_system_sound = meeting && !system;
  auto context = std::make_shared<CaptureContext>();
  context->writer = std::move(*writer);
  if (meeting) {
    context->mixer.emplace();
    context->levels = open_levels(folder);
  } else {
    context->high_pass.emplace();
  }
  context->mic = std::move(*mic);
  context->system = std::move(system);
  context->folder = folder;
  context->stop = handle.stop;
  context->pause = handle.pause;
  context->status = handle.status;
  context->wake = handle.wake;
  context->meeting = meeting;
  context->clock = &base::default_clock();

  auto result = std::make_shared<std::optional<std::expected<CaptureResult, std::string>>>();
  // The thread holds its own references to context and result, so both outlive this function. The
  // context, and with it the writer, is released before the outcome is stored.
  auto thread = shell::Runtime::spawn_thread("capture-loop", [context, result]() mutable {
    auto outcome = capture_loop(*context);
    context.reset();
    *result = std::move(outcome);
  });
  if (!thread) {
    // The streams were moved into the context above, so they are closed through it.
    close(context->mic);
    close(context->system);
    return std::unexpected(std::string(kCaptureThreadFailed));
  }
  handle.thread = CaptureThread{std::move(*thread), std::move(result)};
  return handle;
}

namespace {

// The flags change without the mutex. Taking it once before notifying means the loop has either
// not yet checked its condition or is already waiting; otherwise the signal could fall between
// check and wait and be lost for a whole cycle.
void wake_loop(CaptureWake& wake) {
  { std::lock_guard lock(wake.mutex); }
  wake.cv.notify_all();
}

// Stops a capture whose handle goes away; the thread's destructor then waits for its end.
void end_unstopped(CaptureHandle& handle) {
  // After stop_capture the thread is empty, and after a move the flag pointer is null; neither
  // leaves anything to join.
  if (!handle.thread || !handle.thread->thread.joinable() || !handle.stop) return;
  handle.stop->store(true);
  if (handle.wake) wake_loop(*handle.wake);
  handle.thread->thread.join();
}

}  // namespace

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  // Without this check a self-assignment would stop its own capture.
  if (this != &other) {
    end_unstopped(*this);
    stop = std::move(other.stop);
    pause = std::move(other.pause);
    status = std::move(other.status);
    wake = std::move(other.wake);
    thread = std::move(other.thread);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { end_unstopped(*this); }

std::expected<CaptureResult, std::string> stop_capture(CaptureHandle& handle) {
  // A handle whose capture was moved elsewhere has nothing to stop.
  if (!handle.stop || !handle.wake) return std::unexpected(std::string(kCaptureAborted));
  auto& clock = base::default_clock();
  {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The condition never holds, so this is a plain wait on the clock while the loop keeps
    // recording.
    clock.wait_for(cv, lock, kStopDelay, [] { return false; });
  }
  handle.stop->store(true);
  wake_loop(*handle.wake);
  if (!handle.thread) return std::unexpected(std::string(kCaptureAborted));
  // Taken out of the handle before the join, so the destructor finds nothing to stop and a second
  // stop_capture returns the aborted text.
  CaptureThread thread = std::move(*handle.thread);
  handle.thread.reset();
  thread.thread.join();
  // Read without a lock: the join guarantees that the loop's write to the slot is complete and
  // visible.
  if (!thread.result || !*thread.result) return std::unexpected(std::string(kCaptureAborted));
  return std::move(**thread.result);
}

void discard_capture(CaptureHandle& handle, const std::filesystem::path& folder) {
  (void)stop_capture(handle);
  // Must follow the stop, since the loop would otherwise still be writing into the folder.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

CaptureStatus capture_status(const CaptureHandle& handle) {
  if (!handle.status) return {};
  std::lock_guard lock(handle.status->mutex);
  return handle.status->status;
}

void pause_capture(CaptureHandle& handle) {
  if (!handle.pause || !handle.wake) return;
  // The flag is set before the wake, so a woken loop sees the new value.
  handle.pause->store(true);
  wake_loop(*handle.wake);
}

void resume_capture(CaptureHandle& handle) {
  if (!handle.pause || !handle.wake) return;
  handle.pause->store(false);
  wake_loop(*handle.wake);
}

}  // namespace wendrova::audio
