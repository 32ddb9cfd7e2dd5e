/*
 * Starts programs as child processes with chosen arguments and environment, gathers what they
 * write in two temporary files, and reads or changes state of the running process such as its
 * environment, umask and limits. A Process spawns in its constructor; wait() reaps the child,
 * loads the files into a ProcessResult and sets ended_, after which neither terminate() nor the
 * destructor signals the pid. ChildCopy forks instead and marks a reaped copy by setting pid_ to
 * -1. ScopedEnv and ScopedUmask keep the old value and restore it when they go, so nested ones
 * must end in reverse order.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/support.h"

extern char** environ;

namespace wendrova::testing {

std::filesystem::path build_dir() {
  if (const char* dir = std::getenv("WENDROVA_BUILD_DIR"); dir != nullptr && *dir != '\0')
    return dir;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink() writes no terminator; the buffer size passed above leaves one byte for it.
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path();
}

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env) {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path() /
              ("wendrova-proc-" + std::to_string(rd()) + std::to_string(::getpid()));
  out_path_ = base.string() + ".out";
  err_path_ = base.string() + ".err";

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Split at the first '=' only, as values may hold more: "A=b=c" becomes A with "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v)
      merged[k] = *v;
    else
      merged.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // The pointers lead into env_strings, so that vector must be complete first: growing it later
  // would move the strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = args;
  // A program expects its own name in argv[0], so an empty list gets the path.
  if (argv_strings.empty()) argv_strings.push_back(program.string());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes: a child that writes much never blocks on a reader, and
  // wait_for_output() can read along while it runs.
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The path is used as given, without a search in PATH. posix_spawn returns the error number
  // itself and does not report through errno.
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
}

Process::~Process() {
  // A child nobody waited for is killed and then reaped, so neither a running program nor a zombie
  // outlives the object.
  if (!ended_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove(out_path_, ec);
  std::filesystem::remove(err_path_, ec);
}

void Process::terminate() {
  // Once reaped, the pid may belong to another process, which must not get the signal.
  if (!ended_) ::kill(pid_, SIGTERM);
}

ProcessResult Process::wait(std::chrono::milliseconds limit) {
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // Polled without blocking so that the deadline can be checked; the child is asked before the
    // clock, so even a limit of zero notices one that has already ended.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ended_ = true;
  // A child that exits by itself just between the last poll and the kill still counts as timed out
  // and keeps exit_code -1. After a kill that took effect, signal is SIGKILL, so ended_by_kill()
  // is true for timeouts too; timed_out tells them apart.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_file(out_path_);
  result.err = read_file(err_path_);
  return result;
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole file is read again each time, so a text that arrives in two writes is still found.
    // A child using stdio has to flush, since output to a file is buffered in blocks.
    if (read_file(out_path_).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

ChildCopy::ChildCopy(const std::function<int()>& body) {
  const pid_t child = ::fork();
  // _exit() keeps the copy from returning into the caller's code, running the exit handlers and
  // static destructors it inherited, or writing out stdio buffers copied from the parent a second
  // time.
  if (child == 0) ::_exit(body());
  pid_ = child;
}

ChildCopy::~ChildCopy() { (void)wait(); }

int ChildCopy::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, 0);
  // Makes a second wait() and the destructor do nothing; started() is false from here on.
  pid_ = -1;
  if (done <= 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int this_process_id() { return static_cast<int>(::getpid()); }

int parent_process_id() { return static_cast<int>(::getppid()); }

bool ended_by_kill(const ProcessResult& result) { return result.signal == SIGKILL; }

int this_thread_id() { return static_cast<int>(::gettid()); }

void ask_this_process_to_end() { ::kill(::getpid(), SIGTERM); }

std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the one the listing itself holds open
}

void no_core_files() {
  // Zero for the hard limit as well, so an unprivileged process cannot raise it again; children
  // inherit both.
  struct rlimit none {
    0, 0
  };
  ::setrlimit(RLIMIT_CORE, &none);
}

UntouchedMemory::UntouchedMemory(std::size_t size) {
  void* area = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Leaves data_ null and size_ 0, which the destructor takes as nothing to unmap.
  if (area == MAP_FAILED) return;
  data_ = static_cast<const char*>(area);
  size_ = size;
}

UntouchedMemory::~UntouchedMemory() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

void print_stacks_if_still_running_after(std::chrono::seconds after) {
  // The debugger is a child of this process; where the system lets only parents trace their
  // children, this process has to allow it.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::thread([after] {
    std::this_thread::sleep_for(after);
    std::fprintf(stderr, "\n== still running after %llds; the stacks of its threads:\n",
                 static_cast<long long>(after.count()));
    std::fflush(stderr);
    const std::string pid = std::to_string(::getpid());
    // The array borrows pid's characters, so pid must live until the spawn returns. -batch ends
    // gdb after the one command, which detaches it and lets this process go on.
    const char* args[] = {"gdb",  "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Puts gdb's output on standard error, next to the heading printed above.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t child = -1;
    if (posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char* const*>(args), environ) ==
        0) {
      int status = 0;
      ::waitpid(child, &status, 0);
    } else {
      std::fprintf(stderr, "(gdb is not installed)\n");
    }
    posix_spawn_file_actions_destroy(&actions);
  }).detach();
}

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

std::optional<unsigned> permission_bits(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

ScopedUmask::ScopedUmask(unsigned mask) : old_(static_cast<unsigned>(::umask(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(old_); }

namespace {

std::mutex& env_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void set_env(const std::string& name, const std::optional<std::string>& value) {
  std::lock_guard lock(env_mutex());
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::optional<std::string> get_env(const std::string& name) {
  std::lock_guard lock(env_mutex());
  // Copied while the lock is held, because a later set_env() may invalidate the pointer.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// old_ is read through name_, as the parameter has been moved from by then; this relies on name_
// being declared first.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env,
                          std::chrono::milliseconds limit) {
  Process p(program, args, env);
  return p.wait(limit);
}

}  // namespace wendrova::testing
