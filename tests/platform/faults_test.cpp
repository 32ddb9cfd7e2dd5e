/*
 * Covers the way from a crash or a running thread to a stack that can be read: shortening of
 * symbols, capture of another thread's return addresses, parsing of fault records, and the
 * recorder that writes such records when a signal strikes. The recorder tests fork, because the
 * signal has to end a process. The child installs the recorder and faults; the parent decodes the
 * wait status and then reads the records from the temporary folder both processes know. The signal
 * dispositions changed in a child therefore never reach the test program itself.
 */
#include "platform/faults.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/posix/posix.h"
#include "support/support.h"

// Outside the anonymous namespace, so that the stack names them.
namespace wendrova::platform::faults_test {
// Keeps the worker of the capture test inside its loop until the stack is taken. The test sets it
// to false first, so that a repeated run in the same process does not find it still true.
std::atomic<bool> g_stop{false};
[[gnu::noinline]] void wait_in_a_loop() {
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
// Inlined into the test, it would have no frame of its own and the expected first name would be
// missing.
[[gnu::noinline]] std::string stack_from_here() { return current_stack_text(); }
}  // namespace wendrova::platform::faults_test

namespace wendrova::platform {
namespace {

using namespace std::chrono_literals;

// Spaces and parentheses do not end a name by themselves: "operator new", "(anonymous namespace)"
// and "operator()" must survive, while a return type that holds a space inside its own angle
// brackets must go as a whole. A lambda keeps its number, so {lambda()#1} with its call operator
// becomes {closure#1}.
TEST(ShortSymbol, DropsParametersQualifiersAndReturnTypesAndNamesLambdasAsClosures) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"wendrova::app::run_desktop(std::vector<std::__cxx11::basic_string<char, "
       "std::char_traits<char>, std::allocator<char> >, std::allocator<std::__cxx11::"
       "basic_string<char, std::char_traits<char>, std::allocator<char> > > > const&)",
       "wendrova::app::run_desktop"},
      {"wendrova::app::setup_app(wendrova::shell::AppHandle&, bool)::{lambda()#1}::operator()() "
       "const",
       "wendrova::app::setup_app::{closure#1}"},
      {"wendrova::shell::Guarded<int>::lock(std::source_location) &&",
       "wendrova::shell::Guarded<int>::lock"},
      {"void wendrova::base::f<int>(int)", "wendrova::base::f<int>"},
      {"std::vector<int, std::allocator<int> > wendrova::g<int>()", "wendrova::g<int>"},
      {"wendrova::(anonymous namespace)::helper(int)", "wendrova::(anonymous namespace)::helper"},
      {"operator new(unsigned long)", "operator new"},
      {"wendrova::X::operator()(int) const", "wendrova::X::operator()"},
      {"main", "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(posix::short_symbol(c.in), c.out) << c.in;
}

TEST(CurrentStackText, NamesTheCallersOwnFunctionsFirst) {
  std::string text = faults_test::stack_from_here();
  // Frame 0 is the caller, so the frames of the capture itself must not show. The newline in the
  // expected text also pins that nothing follows the name.
  EXPECT_TRUE(text.starts_with("0: wendrova::platform::faults_test::stack_from_here\n")) << text;
}

TEST(CaptureThreadStack, GivesTheReturnAddressesOfAnotherThread) {
  faults_test::g_stop = false;
  std::optional<StackTarget> target;
  std::atomic<bool> opened{false};
  std::thread worker([&] {
    // Has to run on the worker, as it opens the thread that calls it. The store to opened comes
    // after the write to target, so the waiting test thread may read target once it sees true.
    target = open_current_thread();
    opened = true;
    faults_test::wait_in_a_loop();
  });
  while (!opened) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(target);
  // The flag is set just before the worker enters its loop; the pause gives it time to get there.
  std::this_thread::sleep_for(20ms);
  auto addresses = capture_thread_stack(*target, 52);
  // Let the worker end and join it before the next assertion that can leave the test, since
  // destroying a joinable std::thread calls std::terminate. The last check also needs the thread
  // to be gone.
  faults_test::g_stop = true;
  worker.join();
  ASSERT_FALSE(addresses.empty());
  EXPECT_LE(addresses.size(), 52u);
  // Somewhere on it lies the test's own function, in the test program.
  bool in_test_program = false;
  // The innermost frames may belong to the sleep in the C library, so a match at any depth counts.
  for (auto a : addresses) {
    auto module = module_containing(a);
    if (module && module->path.ends_with("/test_platform")) in_test_program = true;
  }
  EXPECT_TRUE(in_test_program);
  // A thread that is gone cannot be captured.
  EXPECT_TRUE(capture_thread_stack(*target, 52).empty());
}

TEST(FaultRecord, ReadsCompleteRecordsOnly) {
  auto fault = posix::parse_fault_record(
      "signal SIGBUS\naddress 0\ntime 12\nversion 1.3.4\nframe 1010 1000 /lib/x.so\n"
      "frame 99 0 -\nframe 5 9 /lib/y.so\nend\n");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, "SIGBUS");
  EXPECT_EQ(fault->time, 12u);
  EXPECT_EQ(fault->version, "1.3.4");
  ASSERT_EQ(fault->frames.size(), 3u);
  EXPECT_EQ(fault->frames[0].module, "/lib/x.so");
  // Frame numbers are hexadecimal, address first and then the module's base: 0x1010 - 0x1000 =
  // 0x10.
  EXPECT_EQ(fault->frames[0].offset, 0x10u);
  EXPECT_FALSE(fault->frames[1].module);
  // Without a module the offset is the whole address, here 0x99 - 0.
  EXPECT_EQ(fault->frames[1].offset, 0x99u);
  EXPECT_FALSE(fault->frames[2].module);  // a base above the address names no module

  // In turn: nothing at all, no end line, an end line without its newline, no signal, a time that
  // is no number, and a frame address that is not hexadecimal. A record cut off by a single byte
  // is thus refused too.
  for (const char* broken :
       {"", "signal SIGSEGV\ntime 1\n", "signal SIGSEGV\ntime 1\nend", "time 1\nend\n",
        "signal SIGSEGV\ntime x\nend\n", "signal SIGSEGV\ntime 1\nframe zz 0 -\nend\n"}) {
    EXPECT_FALSE(posix::parse_fault_record(broken)) << broken;
  }
}

// The recorder in a child process of this test, which then crashes.
int crash_child(const std::filesystem::path& dir, bool keep_own_bus_handler) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // A sanitizer may hold SIGSEGV; this child plays a program without one.
    ::signal(SIGSEGV, SIG_DFL);
    // Must be in place before the recorder is installed, which is the situation under test. The
    // exit code 42 tells the parent that this handler ran.
    if (keep_own_bus_handler) ::signal(SIGBUS, [](int) { ::_exit(42); });
    install_fault_recorder(dir, "9.8.7");
    if (keep_own_bus_handler) ::raise(SIGBUS);
    provoke_access_fault();
  }
  // The raw wait status goes back to the caller, which has to take it apart with the WIF macros.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(FaultRecorder, AnAccessFaultLeavesARecordAndStillEndsTheProcessBySignal) {
  testing::TempDir dir;
  int status = crash_child(dir.path(), false);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto faults = read_native_faults(dir.path(), 30);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind, "SIGSEGV");
  EXPECT_EQ(faults[0].version, "9.8.7");
  auto now = static_cast<std::uint64_t>(::time(nullptr));
  EXPECT_LE(faults[0].time, now);
  // The child stamped the record in seconds since the epoch, so it may be at most a minute old: a
  // time of 1000 passes while now is between 1000 and 1060.
  EXPECT_GE(faults[0].time + 60, now);
  bool in_test_program = false;
  for (const auto& f : faults[0].frames)
    if (f.module && f.module->ends_with("/test_platform")) in_test_program = true;
  EXPECT_TRUE(in_test_program);
  remove_native_fault(faults[0]);
  EXPECT_TRUE(read_native_faults(dir.path(), 30).empty());
}

// Filled in the child with the action that was in force before engine_handler, that is, the
// recorder's.
struct sigaction g_before_engine {};

// A handler installed after ours that passes the faults it does not own to the one before it
// and returns, as the web view's script engine does.
void engine_handler(int sig, siginfo_t* info, void* context) {
  // sa_sigaction is the valid member of the action only when SA_SIGINFO is set.
  if (g_before_engine.sa_flags & SA_SIGINFO) g_before_engine.sa_sigaction(sig, info, context);
}

TEST(FaultRecorder, EndsTheProcessAlsoBehindAHandlerThatChainsToItAndReturns) {
  // The two ways differ once the handler returns: a real access fault strikes again at the same
  // instruction, while a signal sent by kill does not come back by itself.
  for (bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "kill -SEGV" : "access fault");
    testing::TempDir dir;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGSEGV, SIG_DFL);
      install_fault_recorder(dir.path(), "9.8.7");
      struct sigaction engine {};
      engine.sa_sigaction = engine_handler;
      engine.sa_flags = SA_SIGINFO;
      sigemptyset(&engine.sa_mask);
      ::sigaction(SIGSEGV, &engine, &g_before_engine);
      if (sent) {
        ::kill(::getpid(), SIGSEGV);
        // pause returns after a handler has run. The loop keeps the child from reaching the access
        // fault below, which would end it and hide that the sent signal did not.
        for (;;) ::pause();
      }
      provoke_access_fault();
    }
    int status = 0;
    // A plain waitpid would hang the test if the child kept returning from its handler, so it is
    // polled up to a deadline. With WNOHANG, 0 means that the child still runs.
    const auto end = std::chrono::steady_clock::now() + 30s;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the process did not end";
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    auto faults = read_native_faults(dir.path(), 30);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, "SIGSEGV");
  }
}

TEST(FaultRecorder, LeavesASignalThatAlreadyHasAHandlerToIt) {
  testing::TempDir dir;
  int status = crash_child(dir.path(), true);
  ASSERT_TRUE(WIFEXITED(status));
  // With a replaced handler the child would have died by a signal instead of exiting with 42.
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_TRUE(read_native_faults(dir.path(), 30).empty());
}

TEST(FaultRecorder, RemovesRecordsThatCannotBeReadAndGivesTheNewestFirst) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / kFaultFolder);
  testing::write_file(dir / kFaultFolder / "1.fault", "signal SIGSEGV\ntime 5\nend\n");
  testing::write_file(dir / kFaultFolder / "2.fault", "signal SIGILL\ntime 9\nend\n");
  // Cut off within its first line, as by a write that did not finish.
  testing::write_file(dir / kFaultFolder / "3.fault", "signal SIG");
  testing::write_file(dir / kFaultFolder / "4.tmp", "signal SIG");
  auto faults = read_native_faults(dir.path(), 30);
  ASSERT_EQ(faults.size(), 2u);
  // Time 9 comes before time 5, whatever the order of the file names.
  EXPECT_EQ(faults[0].kind, "SIGILL");
  // The second argument caps the number of records given back; two are still there, since reading
  // leaves good ones in place.
  EXPECT_EQ(read_native_faults(dir.path(), 1).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / kFaultFolder / "3.fault"));
  EXPECT_TRUE(std::filesystem::exists(dir / kFaultFolder / "4.tmp"));  // may still be written
}

}  // namespace
}  // namespace wendrova::platform
