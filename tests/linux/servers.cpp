/*
 * Starts throwaway X, D-Bus and PulseAudio servers for tests and offers helpers that look at
 * running processes. Each start function finds its program on PATH, spawns it with a cleaned
 * environment and a log in a temporary folder, hands the pid to a ServerProcess, and then waits
 * until the server has reported its display or address, or answers pactl. On failure it returns
 * nullptr and leaves the reason in a thread-local string. ServerProcess ends the server together
 * with the process group it leads. Process states, parents and groups are read from /proc, so
 * processes that are not our children can be examined too.
 */
#include "linux/servers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <regex>
#include <thread>
#include <utility>

extern char** environ;

namespace wendrova::testing::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Written by fail() and not cleared by a successful start, so it only means something right after
// a start returned nullptr on the same thread.
thread_local std::string g_last_error;

// An environment with the caller's entries, and with every desktop pointer removed, so a
// server never reaches the user's real session.
using Env = std::map<std::string, std::string>;

// Copies the environment first, then removes and overwrites entries, so the private values win
// over inherited ones. It also creates the runtime folder, open to its owner only, before any
// server is told to use it.
Env clean_env(const std::filesystem::path& home) {
  Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // An entry without '=' is dropped. The split is at the first '=', so "A=b=c" gives the name A
    // and the value "b=c".
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "PULSE_COOKIE",
                           "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "XDG_SESSION_TYPE"})
    env.erase(name);
  auto run = home / "run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  env["HOME"] = home.string();
  env["XDG_RUNTIME_DIR"] = run.string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  return env;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets an empty last entry be tried as well; an empty entry gives the bare name, which is
  // looked up in the current folder. For "/a:/b" (size 5) start takes the values 0 and 3, then 6
  // ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Starts program with args; its output goes to log. pass_fd, when set, is handed to the child
// as fd 3 (for -displayfd / --print-address).
std::expected<pid_t, std::string> spawn(const std::filesystem::path& program,
                                        const std::vector<std::string>& args, const Env& env,
                                        const std::filesystem::path& log, int pass_fd = -1) {
  // The char* arrays point into these strings, so each string vector is filled completely before
  // its pointers are taken: a later insertion could move the strings. Both vectors must also live
  // until posix_spawn returns.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = args;
  argv_strings.insert(argv_strings.begin(), program.filename().string());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Append mode keeps output from overwriting what the log already holds. The dup2 after it
  // depends on this action having run, because it copies fd 1 to stderr.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The pipe ends are opened close-on-exec, so the copy at fd 3 is what reaches the started
  // program.
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
  // Its own process group, so a Ctrl+C at the terminal reaches the test first.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid. adopt() recognises the server as a
  // group leader by exactly that.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) return std::unexpected("cannot start " + program.string() + ": " + strerror(rc));
  return pid;
}

std::string log_tail(const std::filesystem::path& log) {
  std::string text = read_file(log);
  // A log of 4000 bytes becomes "..." plus its last 1500 bytes; the end is kept because the reason
  // for a failure usually stands there.
  if (text.size() > 1500) text = "..." + text.substr(text.size() - 1500);
  return text.empty() ? std::string("(no output)") : text;
}

// Reads one line the child writes to the pipe (its display number or bus address).
std::expected<std::string, std::string> read_line(int fd, ServerProcess& process,
                                                  std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // Waits at most 50 ms at a time, so a server that dies without closing the pipe is noticed
    // through running() well before the limit.
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (n > 0) {
      char buf[256];
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        line.append(buf, static_cast<size_t>(got));
        // The line may arrive in pieces, so they are collected until a newline shows up. The
        // newline and whatever follows it are dropped.
        if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
        continue;
      }
      // End of file means that no process holds the write end any more, so no line can follow.
      if (got == 0) return std::unexpected("it ended before it was ready");
    }
    if (!process.running()) return std::unexpected("it ended before it was ready");
  }
  return std::unexpected("it was not ready within the time limit");
}

// A template so that each start function can return the result directly as its own pointer type.
// The reason, including the log's tail, is built before the caller's half-started server is
// destroyed along with its folder.
template <typename T>
std::unique_ptr<T> fail(std::string reason) {
  g_last_error = std::move(reason);
  return nullptr;
}

}  // namespace

ServerProcess::~ServerProcess() { stop(); }

// Asks without blocking. waitpid gives 0 while the child runs and its pid once it has ended;
// ECHILD means there is no such child left to wait for. In both ended cases pid_ is cleared, so a
// later signal cannot hit an unrelated process that got the same number.
bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_ || (done < 0 && errno == ECHILD)) {
    pid_ = -1;
    return false;
  }
  return true;
}

namespace {

// The processes of a group that have not ended (a zombie has), found through /proc.
bool group_has_live_members(pid_t group) {
  std::error_code ec;
  // With the error code overload, a /proc that cannot be opened gives an empty range, and the
  // answer is then false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The command name may itself contain spaces and parentheses, so the fields are counted from
    // the last ')'. In "42 (a) b) S 1 40" the state S is two characters after it, and scanning
    // from the third gives parent 1 and group 40.
    const auto stat = read_file(entry.path() / "stat");
    // pid (comm) state ppid pgrp ...
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 3, "%d %d", &ppid, &pgrp) == 2 && pgrp == group)
      return true;
  }
  return false;
}

}  // namespace

// The pid must be a child of this process, since running() and stop() rely on waitpid. A child
// that leads no group of its own leaves group_ at -1, and stop() then signals that one process
// alone.
void ServerProcess::adopt(pid_t pid) {
  // Ends a server adopted earlier before its ids are overwritten; otherwise nothing would stop or
  // reap it.
  stop();
  pid_ = pid;
  // A server started in a group of its own takes that group along when it ends: the services
  // a bus starts on demand (the keyring, the accessibility bus) outlive it otherwise.
  group_ = ::getpgid(pid) == pid && pid != ::getpgrp() ? pid : -1;
}

// Works in two rounds: first the server itself, then whatever is left of its group. The second
// round also runs when the server had already ended by itself. Each round waits up to 3 s, so a
// stubborn group can hold the caller for about 6 s.
void ServerProcess::stop() {
  // Clearing the member first makes a second call, such as the one from the destructor, do
  // nothing.
  const pid_t group = std::exchange(group_, -1);
  if (running()) {
    ::kill(group > 0 ? -group : pid_, SIGTERM);
    auto deadline = Clock::now() + 3s;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows is expected to
    // return and leaves no zombie.
    if (running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  if (group <= 0) return;
  // What the server started is asked to end as well, and killed when it does not.
  ::kill(-group, SIGTERM);
  // Members left over are not our children and cannot be reaped here, so /proc is polled instead
  // of calling waitpid. Zombies do not count, or the wait could run to its limit for processes
  // that have already ended.
  auto deadline = Clock::now() + 3s;
  while (group_has_live_members(group) && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (group_has_live_members(group)) ::kill(-group, SIGKILL);
}

std::string last_server_error() { return g_last_error; }

std::unique_ptr<XServer> start_xvfb(const std::string& screen) {
  auto program = find_program("Xvfb");
  if (!program) return fail<XServer>("Xvfb is not installed (Debian package xvfb)");
  auto server = std::make_unique<XServer>();
  server->dir = std::make_unique<TempDir>();
  int fds[2];
  // Close-on-exec keeps both original ends out of the server, which gets only the copy of the
  // write end at fd 3.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail<XServer>("Xvfb: no pipe for -displayfd");
  auto log = server->dir->path() / "xvfb.log";
  auto pid = spawn(*program,
                   {"-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                    "+extension", "XTEST"},
                   clean_env(server->dir->path()), log, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return fail<XServer>("Xvfb: " + pid.error());
  }
  server->process.adopt(*pid);
  // Our own write end is closed by now. If it were still open, the server's end would not show up
  // as end of file in read_line().
  auto line = read_line(fds[0], server->process, 15s);
  ::close(fds[0]);
  // Only digits are accepted: the line "99" becomes the display ":99", while anything else is
  // reported together with the log.
  if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos)
    return fail<XServer>("Xvfb did not start: " + (line ? "odd display " + *line : line.error()) +
                         "; its output: " + log_tail(log));
  server->display = ":" + *line;
  return server;
}

std::unique_ptr<SessionBus> start_session_bus() {
  auto program = find_program("dbus-daemon");
  if (!program) return fail<SessionBus>("dbus-daemon is not installed (Debian package dbus)");
  auto bus = std::make_unique<SessionBus>();
  bus->dir = std::make_unique<TempDir>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail<SessionBus>("dbus-daemon: no pipe");
  auto log = bus->dir->path() / "dbus.log";
  // With --nofork the spawned pid stays the daemon's own pid, which adopt() needs to watch and
  // stop it.
  auto pid = spawn(*program,
                   {"--session", "--nofork", "--nopidfile", "--print-address=3",
                    "--address=unix:path=" + (bus->dir->path() / "bus").string()},
                   clean_env(bus->dir->path()), log, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return fail<SessionBus>("dbus-daemon: " + pid.error());
  }
  bus->process.adopt(*pid);
  auto line = read_line(fds[0], bus->process, 15s);
  ::close(fds[0]);
  if (!line || line->empty())
    return fail<SessionBus>("dbus-daemon did not start: " + (line ? "no address" : line.error()) +
                            "; its output: " + log_tail(log));
  bus->address = *line;
  return bus;
}

bool SoundServer::speak(const std::string& samples, std::chrono::milliseconds time) const {
  constexpr std::size_t kChunkBytes = 640;  // 20 ms of s16le 16 kHz mono
  // Opening a fifo for writing without blocking fails at once when nobody reads it, so a missing
  // sound server gives false instead of a hang.
  int fd = ::open(mic_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  auto next = Clock::now();
  std::size_t at = 0;
  // The division rounds down: 1010 ms gives 50 chunks. Empty samples skip the loop, which also
  // keeps the modulo below from dividing by zero, and the result is still true.
  for (auto chunks = time / 20ms; chunks > 0 && !samples.empty(); --chunks) {
    // The chunk at the end of the samples may be short: 1000 bytes go out as 640 and then 360,
    // after which the position wraps to 0. The write result is ignored, so a full fifo loses the
    // chunk but does not delay the pace.
    std::size_t n = std::min(kChunkBytes, samples.size() - at);
    (void)::write(fd, samples.data() + at, n);
    at = (at + n) % samples.size();
    // Counted from the start time and not from now, so delays do not add up.
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  ::close(fd);
  return true;
}

std::expected<std::string, std::string> spoken_german(const std::filesystem::path& dir,
                                                      const std::string& sentence) {
  auto wav = dir / "speech.wav";
  auto raw = dir / "speech.raw";
  auto spoken =
      run_process("/usr/bin/espeak-ng", {"espeak-ng", "-v", "de", "-w", wav.string(), sentence});
  if (spoken.exit_code != 0) return std::unexpected("espeak-ng failed: " + spoken.err);
  auto converted =
      run_process("/usr/bin/sox", {"sox", wav.string(), "-t", "raw", "-r", "16000", "-e",
                                   "signed-integer", "-b", "16", "-c", "1", raw.string()});
  if (converted.exit_code != 0) return std::unexpected("sox failed: " + converted.err);
  auto bytes = read_file(raw);
  // One second is 16000 samples of 2 bytes, so 16000 bytes are half a second of speech.
  if (bytes.size() < 16000) return std::unexpected("the spoken sentence is too short");
  return bytes;
}

ProcessResult SoundServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl", "--server=" + server};
  argv.insert(argv.end(), args.begin(), args.end());
  auto program = find_program("pactl");
  if (!program) {
    ProcessResult missing;
    missing.err = "pactl is not installed (Debian package pulseaudio-utils)";
    return missing;
  }
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", dir->path().string()},
      {"XDG_RUNTIME_DIR", (dir->path() / "run").string()},
      {"XDG_CONFIG_HOME", (dir->path() / "config").string()},
      {"PULSE_SERVER", server},
      {"DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"LC_ALL", "C"}};
  return run_process(*program, argv, env, 10s);
}

std::optional<int> SoundServer::sink_volume_percent() const {
  auto result = pactl({"get-sink-volume", sink});
  if (result.exit_code != 0) return std::nullopt;
  // Matches the percentage after a slash: "front-left: 32768 /  50% / -18.06 dB" gives 50. The
  // search stops at the first match, hence the first channel.
  static const std::regex percent(R"(/\s*(\d+)%)");
  std::smatch m;
  if (!std::regex_search(result.out, m, percent)) return std::nullopt;
  return std::stoi(m[1].str());
}

std::unique_ptr<SoundServer> start_sound_server() {
  auto program = find_program("pulseaudio");
  if (!program) return fail<SoundServer>("pulseaudio is not installed (Debian package pulseaudio)");
  if (!find_program("pactl"))
    return fail<SoundServer>("pactl is not installed (Debian package pulseaudio-utils)");
  auto sound = std::make_unique<SoundServer>();
  sound->dir = std::make_unique<TempDir>();
  const auto& home = sound->dir->path();
  auto socket = home / "native";
  sound->server = "unix:" + socket.string();
  sound->sink = "wendrova_test_out";
  sound->mic_source = "wendrova_test_mic";
  sound->mic_fifo = home / "mic.fifo";
  auto log = home / "pulseaudio.log";
  Env env = clean_env(home);
  env["PULSE_RUNTIME_PATH"] = (home / "run" / "pulse").string();
  env["PULSE_STATE_PATH"] = (home / "state").string();
  // -n: none of the system's modules, only ours. As root pulseaudio only warns when it runs
  // as a user-style instance (not --system), which is what a test wants.
  auto pid = spawn(*program,
                   {"-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                    "--disable-shm=true", "--use-pid-file=false", "--log-target=stderr",
                    "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
                    "--load=module-null-sink sink_name=" + sound->sink,
                    "--load=module-pipe-source source_name=" + sound->mic_source + " file=" +
                        sound->mic_fifo.string() + " format=s16le rate=16000 channels=1"},
                   env, log);
  if (!pid) return fail<SoundServer>("pulseaudio: " + pid.error());
  sound->process.adopt(*pid);

  auto deadline = Clock::now() + 15s;
  bool ready = false;
  while (Clock::now() < deadline) {
    // Checked in each round so that a server that fails at start is reported at once with its log,
    // not after the full wait.
    if (!sound->process.running())
      return fail<SoundServer>("pulseaudio ended at start: " + log_tail(log));
    // The socket file is tested first because it is cheap; it can exist before the server answers,
    // so a successful pactl call decides.
    if (std::filesystem::exists(socket) && sound->pactl({"info"}).exit_code == 0) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!ready) return fail<SoundServer>("pulseaudio did not answer within 15 s: " + log_tail(log));
  for (auto args : {std::vector<std::string>{"set-default-sink", sound->sink},
                    std::vector<std::string>{"set-default-source", sound->mic_source}}) {
    auto r = sound->pactl(args);
    if (r.exit_code != 0)
      return fail<SoundServer>("pulseaudio: pactl " + args[0] + " failed: " + r.err);
  }
  // speak() needs this fifo, which the pipe source module creates, so its absence fails the start
  // and not a later test.
  struct stat st {};
  if (::stat(sound->mic_fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
    return fail<SoundServer>("pulseaudio did not create the microphone fifo " +
                             sound->mic_fifo.string());
  return sound;
}

std::string toolkit_leak_options() {
  return "suppressions=" +
         (std::filesystem::path(WENDROVA_SOURCE_DIR) / "tests" / "linux" / "toolkit.supp").string();
}

bool process_alive(int pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::expected<void, std::string> wait_for_grab(const Process& program, const std::string& shortcut,
                                               std::chrono::milliseconds limit) {
  // The match includes the text after the shortcut, so waiting for "Control+Alt+S" is not
  // satisfied by a line about "Control+Alt+Space".
  const std::string line = "X11: Tastenkombination " + shortcut + " belegt\n";
  bool ended = false;
  const bool said = wait_until(
      [&] {
        // Read before asking whether it runs: a line written just before the end still counts.
        if (read_file(program.err_path()).find(line) != std::string::npos) return true;
        // An ended program stops the wait early as well, so the flag tells this case apart from a
        // successful grab when the wait returns true.
        ended = !process_alive(program.pid());
        return ended;
      },
      limit);
  if (said && !ended) return {};
  return std::unexpected(
      std::string(ended ? "the program ended before it grabbed " : "the program did not grab ") +
      shortcut + " within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s:\n" +
      read_file(program.err_path()));
}

// A snapshot: processes may come and go during the walk, and an entry whose stat text cannot be
// parsed is skipped. Zombie children are included, as the state is not looked at.
std::vector<std::pair<int, std::string>> child_processes(int parent) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_file(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    // In "57 (foo bar) S 12 57" the parent starts four characters after the last ')', and atoi
    // stops at the space behind it, giving 12.
    if (std::atoi(stat.c_str() + close + 4) != parent) continue;
    found.emplace_back(std::stoi(name), stat.substr(open + 1, close - open - 1));
  }
  return found;
}

// gdb halts the process while it is attached. Its error output is appended, so a refused attach is
// explained in the log too.
std::string thread_stacks(int pid) {
  auto stacks = run_process(
      "/usr/bin/gdb",
      {"gdb", "-nx", "-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt"}, {},
      std::chrono::minutes(1));
  return stacks.out + stacks.err;
}

}  // namespace wendrova::testing::desktop
