// Stacks and native faults on glibc: backtrace() walks the stack (also from a signal handler
// once it has been called outside one), dladdr names symbols and modules, a real-time signal
// makes another thread walk its own stack, and a fatal-signal handler on an alternate stack
// writes a fault record with system calls only.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace wendrova::platform {

namespace {

constexpr std::size_t kMaxTextFrames = 128;
constexpr std::size_t kMaxCapture = 64;
constexpr auto kCaptureWait = std::chrono::seconds(1);

// --- symbols --------------------------------------------------------------------------------

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  if (status == 0 && out) return out.get();
  return name;
}

// The instruction that made a call lies before its return address.
std::uintptr_t call_site(std::uintptr_t return_address) {
  return return_address == 0 ? 0 : return_address - 1;
}

std::string symbol_at(std::uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) {
    return "<unknown>";
  }
  return posix::short_symbol(demangled(info.dli_sname));
}

// Warms backtrace() up: its first call loads the unwinder, which a signal handler must not do.
void prepare_backtrace() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* frames[4];
    (void)backtrace(frames, 4);
  });
}

// The interrupted instruction of a signal's context.
std::uintptr_t interrupted_pc(void* context) {
  [[maybe_unused]] auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

// Walks the stack from inside a signal handler; the frames of the handler and of the signal
// trampoline are left out. Async-signal-safe after prepare_backtrace().
std::size_t walk_from_signal(void* context, std::uintptr_t* out, std::size_t max) {
  void* raw[kMaxCapture + 8];
  int n = backtrace(raw, static_cast<int>(std::size(raw)));
  if (n <= 0) return 0;
  std::uintptr_t pc = interrupted_pc(context);
  int first = n > 2 ? 2 : n;
  for (int i = 0; i < n; ++i) {
    if (pc != 0 && reinterpret_cast<std::uintptr_t>(raw[i]) == pc) {
      first = i;
      break;
    }
  }
  std::size_t count = 0;
  for (int i = first; i < n && count < max; ++i)
    out[count++] = reinterpret_cast<std::uintptr_t>(raw[i]);
  return count;
}

// --- capturing another thread's stack -------------------------------------------------------

enum CaptureState : int { kIdle, kRequested, kRunning, kDone };

std::atomic<int> g_capture_state{kIdle};
std::uintptr_t g_capture[kMaxCapture];
std::atomic<std::size_t> g_capture_count{0};

int capture_signal() { return SIGRTMIN + 4; }

void on_capture_signal(int, siginfo_t*, void* context) {
  int expected = kRequested;
  if (!g_capture_state.compare_exchange_strong(expected, kRunning)) return;
  g_capture_count.store(walk_from_signal(context, g_capture, kMaxCapture));
  g_capture_state.store(kDone);
}

bool install_capture_handler() {
  static const bool installed = [] {
    prepare_backtrace();
    struct sigaction action {};
    action.sa_sigaction = on_capture_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(capture_signal(), &action, nullptr) == 0;
  }();
  return installed;
}

// --- fault records --------------------------------------------------------------------------

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kMaxFaultFrames = 52;
constexpr std::size_t kMaxModulePath = 512;
constexpr std::size_t kAltStackBytes = 64 * 1024;
constexpr const char* kRecordEnd = "end";

struct RecorderConfig {
  char folder[PATH_MAX];
  char temp[PATH_MAX];
  char record[PATH_MAX];
  char version[64];
  // The configuration this one replaced, kept (and reachable) for a handler still reading it.
  RecorderConfig* earlier = nullptr;
};

std::atomic<RecorderConfig*> g_recorder{nullptr};
std::atomic<bool> g_faulting{false};

// Filled by the handler; static because the alternate stack is small.
struct FaultScratch {
  std::uintptr_t frames[kMaxFaultFrames];
  std::uintptr_t bases[kMaxFaultFrames];
  char modules[kMaxFaultFrames][kMaxModulePath];
  char line[PATH_MAX + 128];
  char out[256];
};
FaultScratch g_scratch;

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "SIGNAL";
  }
}

// Small writers that neither allocate nor lock.
struct Writer {
  int fd;
  bool ok = true;
  void text(const char* s) {
    std::size_t n = std::strlen(s);
    while (ok && n > 0) {
      ssize_t w = ::write(fd, s, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        return;
      }
      s += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void number(std::uint64_t value, unsigned radix) {
    char digits[24];
    std::size_t n = 0;
    do {
      unsigned d = static_cast<unsigned>(value % radix);
      digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
      value /= radix;
    } while (value > 0);
    char out[24];
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
    text(out);
  }
};

bool parse_hex_field(const char*& p, const char* end, std::uint64_t& value) {
  value = 0;
  const char* start = p;
  while (p < end) {
    char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      break;
    }
    value = value * 16 + d;
    ++p;
  }
  return p > start;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
void match_maps_line(const char* line, std::size_t length, std::size_t frames) {
  const char* p = line;
  const char* end = line + length;
  std::uint64_t start = 0, stop = 0, offset = 0;
  if (!parse_hex_field(p, end, start) || p >= end || *p++ != '-') return;
  if (!parse_hex_field(p, end, stop) || p >= end || *p++ != ' ') return;
  if (end - p < 5 || p[2] != 'x') return;
  p += 4;
  if (p >= end || *p++ != ' ' || !parse_hex_field(p, end, offset)) return;
  // Device and inode, then the path after the padding.
  for (int field = 0; field < 2; ++field) {
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;
  }
  while (p < end && *p == ' ') ++p;
  if (p >= end || *p != '/') return;
  std::size_t path_length =
      std::min<std::size_t>(static_cast<std::size_t>(end - p), kMaxModulePath - 1);
  for (std::size_t i = 0; i < frames; ++i) {
    std::uintptr_t a = g_scratch.frames[i];
    if (a < start || a >= stop || g_scratch.modules[i][0] != '\0') continue;
    g_scratch.bases[i] = start - offset;
    std::memcpy(g_scratch.modules[i], p, path_length);
    g_scratch.modules[i][path_length] = '\0';
  }
}

void find_modules(std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    g_scratch.bases[i] = 0;
    g_scratch.modules[i][0] = '\0';
  }
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t used = 0;
  char chunk[1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        match_maps_line(g_scratch.line, used, frames);
        used = 0;
      } else if (used < sizeof g_scratch.line) {
        g_scratch.line[used++] = chunk[i];
      }
    }
  }
  ::close(fd);
}

void write_fault_record(int sig, siginfo_t* info, void* context) {
  RecorderConfig* config = g_recorder.load();
  if (config == nullptr) return;
  std::size_t frames = walk_from_signal(context, g_scratch.frames, kMaxFaultFrames);
  find_modules(frames);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);

  // Made only now, so that the data folder is not created here before the program makes it.
  (void)::mkdir(config->folder, 0700);
  int fd = ::open(config->temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  Writer w{fd};
  w.text("signal ");
  w.text(signal_name(sig));
  w.text("\naddress ");
  w.number(reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr), 16);
  w.text("\ntime ");
  w.number(now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0, 10);
  w.text("\nversion ");
  w.text(config->version);
  w.text("\n");
  for (std::size_t i = 0; i < frames; ++i) {
    w.text("frame ");
    w.number(g_scratch.frames[i], 16);
    w.text(" ");
    w.number(g_scratch.bases[i], 16);
    w.text(" ");
    w.text(g_scratch.modules[i][0] != '\0' ? g_scratch.modules[i] : "-");
    w.text("\n");
  }
  w.text(kRecordEnd);
  w.text("\n");
  ::close(fd);
  if (w.ok) ::rename(config->temp, config->record);
}

std::atomic<bool> g_recorded{false};

// Ends the process by the signal at once, whatever handler stands in front of ours by now: a
// library that installed its own after us (the web view's script engine does) calls ours for
// the faults it does not handle, and a signal only re-raised would come back through it for
// ever. Never returns, so there is no chain to come back through.
[[noreturn]] void end_by_signal(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(sig, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  (void)::raise(sig);
  ::_exit(128 + sig);
}

void on_fault_signal(int sig, siginfo_t* info, void* context) {
  if (!g_faulting.exchange(true)) {
    write_fault_record(sig, info, context);
    g_recorded.store(true);
  } else {
    // Another thread is writing the record (or this one faulted while writing it): give it a
    // moment, then end all the same.
    for (int i = 0; i < 200 && !g_recorded.load(); ++i) {
      struct timespec pause {
        0, 10'000'000
      };
      ::nanosleep(&pause, nullptr);
    }
  }
  end_by_signal(sig);
}

void set_alternate_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  static char* memory = static_cast<char*>(std::malloc(kAltStackBytes));
  if (memory == nullptr) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackBytes;
  (void)::sigaltstack(&stack, nullptr);
}

void copy_text(char* target, std::size_t size, std::string_view text) {
  std::size_t n = std::min(size - 1, text.size());
  std::memcpy(target, text.data(), n);
  target[n] = '\0';
}

// --- reading records ------------------------------------------------------------------------

std::optional<std::uint64_t> read_number(std::string_view text, int radix) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(radix))
      return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return value;
}

}  // namespace

namespace posix {

std::string short_symbol(std::string_view name) {
  static constexpr std::string_view kAnonymous = "(anonymous namespace)";
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    if (name.substr(i, kAnonymous.size()) == kAnonymous) {
      out += kAnonymous;
      i += kAnonymous.size();
      continue;
    }
    if (name.substr(i).starts_with("[abi:")) {
      auto close = name.find(']', i);
      i = close == std::string_view::npos ? name.size() : close + 1;
      continue;
    }
    if (c == '(') {
      const bool call_operator = out.ends_with("operator");
      int depth = 0;
      std::size_t j = i;
      for (; j < name.size(); ++j) {
        if (name[j] == '(') ++depth;
        if (name[j] == ')' && --depth == 0) break;
      }
      if (call_operator && j == i + 1) out += "()";
      i = j + 1;
      // cv and reference qualifiers of a member function follow its parameters.
      for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
        if (name.substr(i, q.size()) == q) i += q.size();
      }
      continue;
    }
    out += c;
    ++i;
  }
  // A template function's name starts with its return type: keep what follows the last blank
  // outside brackets.
  int depth = 0;
  std::size_t cut = std::string::npos;
  for (std::size_t k = 0; k < out.size(); ++k) {
    char c = out[k];
    if (c == '<' || c == '(' || c == '{') ++depth;
    if ((c == '>' || c == ')' || c == '}') && depth > 0) --depth;
    if (c == ' ' && depth == 0 && !out.substr(0, k).ends_with("operator")) cut = k;
  }
  if (cut != std::string::npos) out.erase(0, cut + 1);
  // A lambda's body is its call operator; it reads as the closure it belongs to.
  std::string result;
  for (std::size_t k = 0; k < out.size();) {
    if (out.compare(k, 8, "{lambda#") == 0) {
      std::size_t close = out.find('}', k);
      if (close == std::string::npos) break;
      result += "{closure#" + out.substr(k + 8, close - k - 8) + "}";
      k = close + 1;
      if (out.compare(k, 12, "::operator()") == 0) k += 12;
      continue;
    }
    result += out[k++];
  }
  return result;
}

std::optional<NativeFault> parse_fault_record(std::string_view text) {
  NativeFault fault;
  bool has_signal = false, has_time = false, complete = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // cut short
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line == kRecordEnd) {
      complete = true;
      break;
    }
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "signal") {
      fault.kind = std::string(value);
      has_signal = !value.empty();
    } else if (key == "time") {
      auto t = read_number(value, 10);
      if (!t) return std::nullopt;
      fault.time = *t;
      has_time = true;
    } else if (key == "version") {
      fault.version = std::string(value);
    } else if (key == "frame") {
      std::size_t a = value.find(' ');
      std::size_t b = a == std::string_view::npos ? a : value.find(' ', a + 1);
      if (b == std::string_view::npos) return std::nullopt;
      auto address = read_number(value.substr(0, a), 16);
      auto base = read_number(value.substr(a + 1, b - a - 1), 16);
      if (!address || !base) return std::nullopt;
      std::string_view path = value.substr(b + 1);
      FaultFrame frame;
      if (path != "-" && *base <= *address) {
        frame.module = std::string(path);
        frame.offset = *address - *base;
      } else {
        frame.offset = *address;
      }
      fault.frames.push_back(std::move(frame));
    }
  }
  if (!complete || !has_signal || !has_time) return std::nullopt;
  return fault;
}

}  // namespace posix

std::string report_platform_name() { return "linux"; }

std::string current_stack_text() {
  static constexpr std::string_view kSelf = "wendrova::platform::current_stack_text";
  // Frames above this function's own (a sanitizer's backtrace() adds one) are left out.
  constexpr int kSelfWithin = 3;
  void* raw[kMaxTextFrames];
  int n = backtrace(raw, static_cast<int>(std::size(raw)));
  std::vector<std::string> symbols;
  for (int i = 0; i < n; ++i) {
    symbols.push_back(symbol_at(call_site(reinterpret_cast<std::uintptr_t>(raw[i]))));
  }
  std::size_t first = symbols.empty() ? 0 : 1;
  for (std::size_t i = 0; i < symbols.size() && i < kSelfWithin; ++i) {
    if (symbols[i] == kSelf) first = i + 1;
  }
  std::string out;
  for (std::size_t i = first; i < symbols.size(); ++i) {
    out += std::to_string(i - first) + ": " + symbols[i] + "\n";
  }
  return out;
}

std::optional<StackTarget> open_current_thread() {
  if (!install_capture_handler()) return std::nullopt;
  return StackTarget{static_cast<long>(::syscall(SYS_gettid))};
}

std::vector<std::uintptr_t> capture_thread_stack(const StackTarget& target, std::size_t max) {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  int expected = kIdle;
  if (!g_capture_state.compare_exchange_strong(expected, kRequested)) return {};
  if (::syscall(SYS_tgkill, ::getpid(), target.id, capture_signal()) != 0) {
    g_capture_state.store(kIdle);
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + kCaptureWait;
  while (g_capture_state.load() != kDone) {
    if (std::chrono::steady_clock::now() > deadline) {
      expected = kRequested;
      if (g_capture_state.compare_exchange_strong(expected, kIdle)) return {};
      // The handler has begun; it finishes in a moment.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::size_t n = std::min(g_capture_count.load(), max);
  std::vector<std::uintptr_t> out(g_capture, g_capture + n);
  g_capture_state.store(kIdle);
  return out;
}

std::optional<CodeModule> module_containing(std::uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fbase == nullptr) {
    return std::nullopt;
  }
  CodeModule module;
  module.base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  if (info.dli_fname != nullptr) module.path = info.dli_fname;
  // The executable itself is often named by how it was started, or not at all.
  if (module.path.empty() || module.path.find('/') == std::string::npos) {
    Dl_info main_info{};
    if (dladdr(reinterpret_cast<void*>(&report_platform_name), &main_info) != 0 &&
        main_info.dli_fbase == info.dli_fbase) {
      char exe[PATH_MAX];
      ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
      if (n > 0) module.path.assign(exe, static_cast<std::size_t>(n));
    }
  }
  return module;
}

void install_fault_recorder(const std::filesystem::path& dir, std::string_view version) {
  prepare_backtrace();
  auto folder = dir / kFaultFolder;
  auto pid = std::to_string(::getpid());
  auto* config = new RecorderConfig{};
  copy_text(config->folder, sizeof config->folder, folder.string());
  copy_text(config->temp, sizeof config->temp, (folder / (pid + ".tmp")).string());
  copy_text(config->record, sizeof config->record, (folder / (pid + ".fault")).string());
  copy_text(config->version, sizeof config->version, version);
  // The earlier configuration stays allocated: a handler may be reading it right now.
  config->earlier = g_recorder.exchange(config);

  set_alternate_stack();
  for (int sig : kFaultSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool ours = (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_fault_signal;
    const bool taken = (current.sa_flags & SA_SIGINFO)
                           ? current.sa_sigaction != nullptr
                           : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (ours || taken) continue;
    struct sigaction action {};
    action.sa_sigaction = on_fault_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(sig, &action, nullptr);
  }
}

constexpr std::uint64_t kFaultRecordMaxBytes = 64 << 10;

std::vector<NativeFault> read_native_faults(const std::filesystem::path& dir, std::size_t max) {
  std::vector<NativeFault> out;
  std::error_code ec;
  const auto files = posix::make_files();
  for (const auto& entry : std::filesystem::directory_iterator(dir / kFaultFolder, ec)) {
    if (entry.path().extension() != ".fault") continue;
    // A record is a small regular file; anything else planted there is never waited on.
    auto text = files->read_file(entry.path(), kFaultRecordMaxBytes);
    if (!text) continue;
    auto fault = posix::parse_fault_record(*text);
    if (!fault) {
      std::filesystem::remove(entry.path(), ec);
      continue;
    }
    fault->record = entry.path();
    out.push_back(std::move(*fault));
  }
  std::sort(out.begin(), out.end(),
            [](const NativeFault& a, const NativeFault& b) { return a.time > b.time; });
  if (out.size() > max) out.resize(max);
  return out;
}

void remove_native_fault(const NativeFault& fault) {
  std::error_code ec;
  std::filesystem::remove(fault.record, ec);
}

void provoke_access_fault() {
  // Read through a volatile so the compiler cannot see the address and turn the store into a
  // trap of another kind.
  static volatile std::uintptr_t invalid = 16;
  *reinterpret_cast<volatile int*>(invalid) = 1;
  ::raise(SIGSEGV);
  std::abort();
}

}  // namespace wendrova::platform
