// One connection to the sound server on libpulse's threaded main loop. Every pa_* call runs
// under the loop's lock; waits for the server end after a time limit, so a hung server never
// blocks a caller for long.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace wendrova::platform::linuxdesk {

inline constexpr const char* kNoSoundServer = "Keine Verbindung zum Tondienst (PulseAudio).";
inline constexpr const char* kSoundServerSilent = "Der Tondienst (PulseAudio) antwortet nicht.";

class PulseLoop {
 public:
  // How long one request may take before it counts as unanswered.
  static constexpr std::chrono::milliseconds kAnswerLimit{5000};

  // Starts the loop thread and connects to the server named by the environment.
  static std::expected<std::shared_ptr<PulseLoop>, std::string> open();
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  // Holds the loop's lock; a no-op on the loop's own thread, which holds it already while it
  // runs callbacks.
  class Lock {
   public:
    explicit Lock(PulseLoop& loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
    bool locked_;
  };

  // Under the lock: the connected context, reconnecting once when the server went away since.
  std::expected<pa_context*, std::string> context();
  // Under the lock: waits until done() holds. False when the limit passed, the context failed,
  // or the caller is the loop thread itself (which must never wait).
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = kAnswerLimit);
  // Under the lock: waits for an operation whose callback sets `finished`; cancels it when no
  // answer comes. Takes over the reference to op.
  bool await(pa_operation* op, const bool& finished);
  // Wakes every waiter; callbacks call it after recording their result.
  void signal();
  bool in_loop_thread() const;
  // Under the lock: counts the connections made so far, so that state kept for one connection
  // can tell that it was replaced.
  std::uint64_t connection() const { return connections_; }

 private:
  PulseLoop() = default;
  std::expected<void, std::string> connect();
  void drop_context();

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  std::uint64_t connections_ = 0;
};

}  // namespace wendrova::platform::linuxdesk
