// Private desktop servers for the Linux backend tests: an X server, a session bus and a sound
// server, each in its own temporary folder on a free display or socket, so tests can run in
// parallel and never touch a real user session. Every server is ready when its start returns
// and is stopped (and reaped) when its object ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop {

// A started server process: SIGTERM on destruction, SIGKILL when it does not end in time.
// A server that leads a process group of its own ends with every process of that group, so
// the services it started on demand go with it.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void adopt(pid_t pid);
  pid_t pid() const { return pid_; }
  bool running();  // false once the process has ended (it is reaped then)
  void stop();

 private:
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

struct XServer {
  std::string display;  // ":N"
  std::unique_ptr<TempDir> dir;
  ServerProcess process;  // declared last so it ends before its folder goes
};
// One screen of the given size ("1280x800x24" unless told).
std::unique_ptr<XServer> start_xvfb(const std::string& screen = "1280x800x24");

struct SessionBus {
  std::string address;  // the DBUS_SESSION_BUS_ADDRESS value
  std::unique_ptr<TempDir> dir;
  ServerProcess process;
};
std::unique_ptr<SessionBus> start_session_bus();

struct SoundServer {
  std::string server;      // the PULSE_SERVER value, "unix:<path>"
  std::string sink;        // the default sink, a null sink
  std::string mic_source;  // the default source, fed with s16le 16 kHz mono through mic_fifo
  std::filesystem::path mic_fifo;
  std::unique_ptr<TempDir> dir;
  ServerProcess process;

  // Runs pactl against this server (no shell), e.g. {"get-sink-volume", sink}.
  ProcessResult pactl(const std::vector<std::string>& args) const;
  // The sink's volume in percent (the first channel), or nullopt when pactl cannot tell.
  std::optional<int> sink_volume_percent() const;
  // Writes s16le 16 kHz mono samples (again and again) into the microphone at their real pace:
  // as many 20 ms chunks as the time holds, late ones at once, so a busy machine does not
  // shorten them. False when the microphone's fifo cannot be opened.
  bool speak(const std::string& samples, std::chrono::milliseconds time) const;
};

// A German sentence spoken by espeak-ng, as raw s16le 16 kHz mono; a text when espeak-ng or
// sox fail. The files go into dir.
std::expected<std::string, std::string> spoken_german(const std::filesystem::path& dir,
                                                      const std::string& sentence);
std::unique_ptr<SoundServer> start_sound_server();

// Whether the process still runs (a zombie does not), without reaping it.
bool process_alive(int pid);
// The processes whose parent is parent, with their command names ("WebKitWebProcess").
std::vector<std::pair<int, std::string>> child_processes(int parent);
// The stacks of all threads of a child process as gdb prints them, for the log of a process
// that hangs.
std::string thread_stacks(int pid);

// How long a test waits for the program to reach what it needs next (its grab, a window, a
// recording): a safety net far above what a start under the sanitizers on a loaded machine
// takes, not an expectation of speed.
inline constexpr std::chrono::milliseconds kProgramLimit = std::chrono::minutes(3);

// Waits until the program says on its standard error that the X server gave it the shortcut
// ("Control+Alt+Space"); a text when it ended before or the limit passed.
std::expected<void, std::string> wait_for_grab(const Process& program, const std::string& shortcut,
                                               std::chrono::milliseconds limit = kProgramLimit);

// The LSAN_OPTIONS value for a run of the program on the Linux desktop: under the sanitizer
// build, what GTK and WebKit keep allocated until the end is theirs, not a leak of ours.
std::string toolkit_leak_options();

// Why the last start on this thread returned nullptr.
std::string last_server_error();

}  // namespace wendrova::testing::desktop
