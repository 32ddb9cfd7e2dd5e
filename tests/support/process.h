// Processes and the environment: running the built programs as real processes, the signals and
// the environment of this one. The tests reach the operating system's processes only through
// here.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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

// Whether the process was killed outright (SIGKILL), as a power cut or the task manager ends
// it: with no chance to finish anything.
bool ended_by_kill(const ProcessResult& result);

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

// A copy of this process that runs body beside this one and ends with body's return value.
// The copy has only the calling thread.
class ChildCopy {
 public:
  explicit ChildCopy(const std::function<int()>& body);
  ~ChildCopy();  // waits for the copy when wait() was not called
  ChildCopy(const ChildCopy&) = delete;
  ChildCopy& operator=(const ChildCopy&) = delete;
  bool started() const { return pid_ > 0; }
  // The copy's exit code; -1 when it ended otherwise or never started.
  int wait();

 private:
  int pid_ = -1;
};

int this_process_id();
// The process that started this one: it runs as long as this one does.
int parent_process_id();
// The system's id of the calling thread, as the process's thread list names it.
int this_thread_id();
// When this process still runs after the given time, prints the stacks of all its threads to
// standard error (through gdb), so that a test that hangs shows where before it is killed.
void print_stacks_if_still_running_after(std::chrono::seconds after);

// Asks this process to end, as a logout does (SIGTERM).
void ask_this_process_to_end();

// Makes a named pipe (FIFO) for the user alone; false when it cannot.
bool make_fifo(const std::filesystem::path& path);

// The permission bits of a file or folder (0600, 0700, ...); none when it cannot be read.
std::optional<unsigned> permission_bits(const std::filesystem::path& path);

// Sets the bits that new files and folders of this process are made without (its umask) for
// one scope and puts the old ones back.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

// The environment of this process. Every change goes through here under one lock, so changes
// made from two threads never meet; a test makes them before it starts threads of its own, as
// the program's threads read the environment without a lock.
void set_env(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> get_env(const std::string& name);

// Sets an environment variable (none: unsets it) for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// How many file descriptors this process has open.
std::size_t open_descriptor_count();

// This process and the children it starts from now on write no core file when they crash.
void no_core_files();

// Address space of the given size that is readable and never touched, so it costs no memory:
// for passing a huge buffer to code that must refuse it before reading it.
class UntouchedMemory {
 public:
  explicit UntouchedMemory(std::size_t size);
  ~UntouchedMemory();
  UntouchedMemory(const UntouchedMemory&) = delete;
  UntouchedMemory& operator=(const UntouchedMemory&) = delete;
  // Null when the system would not give that much address space.
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace wendrova::testing
