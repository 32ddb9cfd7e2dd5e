// The capture of one recording: the microphone (and in a meeting the computer's sound) is read
// every 250 ms, cleaned, and appended to the recording folder's segments by a thread of its
// own, which keeps the capture alive across sleep, device changes, failing streams and a
// filling disk and publishes a status for the watchers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/thread.h"

namespace wendrova::audio {

inline constexpr const char* kCaptureAborted = "Aufnahme abgebrochen.";
inline constexpr const char* kCaptureThreadFailed = "Die Aufnahme ließ sich nicht starten.";

struct CaptureStatus {
  std::optional<std::string> notice;  // what to show now; rebuilt every cycle
  std::optional<std::string> error;   // fatal: the capture has stopped writing; never cleared
  double seconds = 0.0;               // audio written so far
  std::uint32_t segment = 0;          // the segment being written
  bool paused = false;
  bool paused_after_sleep = false;  // the loop paused itself after a long sleep
  bool no_system_sound = false;     // a meeting records without the computer's sound
  bool operator==(const CaptureStatus&) const = default;
};

struct CaptureResult {
  double total_seconds = 0.0;
  double voiced_seconds = 0.0;
  float peak = 0.0f;
};

struct CaptureStatusCell {
  mutable std::mutex mutex;
  CaptureStatus status;
};

// Wakes the capture loop from its sleep when it is stopped, paused or resumed.
struct CaptureWake {
  std::mutex mutex;
  std::condition_variable_any cv;
};

struct CaptureThread {
  platform::Thread thread;
  // Set by the loop as its last act; empty when the thread did not return.
  std::shared_ptr<std::optional<std::expected<CaptureResult, std::string>>> result;
};

// Kept by the caller. pause is set and cleared by the caller (pause_capture, resume_capture)
// and set by the loop itself after a long sleep.
struct CaptureHandle {
  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) noexcept = default;
  // Both end the capture still running in this handle, so its thread is not left behind.
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  ~CaptureHandle();

  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> pause = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureStatusCell> status = std::make_shared<CaptureStatusCell>();
  std::shared_ptr<CaptureWake> wake = std::make_shared<CaptureWake>();
  std::optional<CaptureThread> thread;

  bool paused() const { return pause && pause->load(); }
};

// Opens the microphone (and for a meeting the computer's sound) and the segment writer, then
// starts the capture-loop thread. Blocks until the streams have answered. The error is the
// microphone's or the writer's text.
std::expected<CaptureHandle, std::string> start_capture(const std::filesystem::path& folder,
                                                        bool meeting);

// Ends the capture: waits 120 ms so the last words reach the streams, then for the loop's final
// cycle. A capture ended by a write failure still gives its result (the error is in the
// status). "Aufnahme abgebrochen." when there is no thread or it did not return.
std::expected<CaptureResult, std::string> stop_capture(CaptureHandle& handle);

// Stops the capture and deletes the recording folder; failures are ignored.
void discard_capture(CaptureHandle& handle, const std::filesystem::path& folder);

CaptureStatus capture_status(const CaptureHandle& handle);

void pause_capture(CaptureHandle& handle);
void resume_capture(CaptureHandle& handle);

// The dictation's 80 Hz high-pass (second order, direct form I, single precision).
struct HighPass {
  static constexpr float kB0 = 0.978030503f;
  static constexpr float kB1 = -1.95606101f;
  static constexpr float kB2 = 0.978030503f;
  static constexpr float kA1 = -1.95557833f;
  static constexpr float kA2 = 0.956543684f;
  float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

  void run(std::span<float> samples);
  void reset() { x1 = x2 = y1 = y2 = 0.0f; }
};

}  // namespace wendrova::audio
