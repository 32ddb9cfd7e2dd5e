// Running the built programs as real processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendrova::testing {

// The folder the test executables were built in (the programs lie there too).
std::filesystem::path build_dir();

struct ProcessResult {
  int exit_code = -1;  // -1 when it ended by a signal or did not end in time
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

class Process {
 public:
  // Starts program with args (program is args[0] of the child); env entries are added to, or
  // with an empty optional removed from, this process's environment.
  Process(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void terminate();  // SIGTERM
  // Waits for the end; kills the process when the limit passes.
  ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until the child's standard output holds text.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  int pid() const { return pid_; }
  // Where the child's standard error goes, to read while it runs.
  const std::filesystem::path& err_path() const { return err_path_; }

 private:
  int pid_ = -1;
  std::filesystem::path out_path_, err_path_;
  bool ended_ = false;
};

ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace wendrova::testing
