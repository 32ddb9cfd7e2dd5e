// wendrova-standin as a program of its own beside a benchmark, so that neither its memory nor
// its reading of the uploads is counted as the benchmark's.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace wendrova::bench {

// A program built beside the running benchmark.
inline std::filesystem::path sibling_program(std::string_view name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// The stand-in on a port it chooses and prints; stopped when this goes.
struct StandinProcess {
  pid_t pid = 0;
  std::string base_url;

  StandinProcess() = default;
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;
  ~StandinProcess() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  bool start() {
    const std::string path = sibling_program("wendrova-standin").string();
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--port"),
                    const_cast<char*>("0"), nullptr};
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      pid = 0;
      close(out[0]);
      return false;
    }
    std::string port;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    base_url = "http://127.0.0.1:" + port;
    return !port.empty();
  }
};

}  // namespace wendrova::bench
