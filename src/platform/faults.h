// What crash and hang reports need of the system: the stack of the calling thread as text, the
// return addresses of another thread's stack, the module an address lies in, and a record of a
// native fault (a crash outside the program's own panic handling) that the next start reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrova::platform {

// The operating system's name as reports give it ("linux").
std::string report_platform_name();

// The calling thread's stack, innermost frame first and without this function's own frame,
// one line per frame: "<n>: <symbol>", the symbol demangled as a path with "::" between its
// parts and without parameter lists; "<unknown>" when no symbol is known. Not for signal
// handlers.
std::string current_stack_text();

// A thread whose stack another thread may capture. Opened on the thread itself.
struct StackTarget {
  long id = 0;
};

// The calling thread as a target; none when the system cannot interrupt threads.
std::optional<StackTarget> open_current_thread();

// Interrupts the target only as long as it takes to walk its stack and returns up to max
// return addresses, innermost first (the interrupted instruction first). Empty when the thread
// cannot be reached or does not answer within a second. One capture runs at a time; call it
// from another thread than the target.
std::vector<std::uintptr_t> capture_thread_stack(const StackTarget& target, std::size_t max);

struct CodeModule {
  std::string path;  // may be empty when the system does not name the file
  std::uintptr_t base = 0;
};

// The executable or library that holds the address.
std::optional<CodeModule> module_containing(std::uintptr_t address);

// --- native faults --------------------------------------------------------------------------

// One frame of a fault: the module's file path and the offset into it, or the raw address
// when the address lies in no module.
struct FaultFrame {
  std::optional<std::string> module;
  std::uint64_t offset = 0;
};

struct NativeFault {
  std::filesystem::path record;  // the file it was read from
  std::uint64_t time = 0;        // Unix seconds
  std::string kind;              // the fault's name ("SIGSEGV")
  std::string version;           // the faulting program's version
  std::vector<FaultFrame> frames;
};

// The folder (below the data folder) that holds the records.
inline constexpr const char* kFaultFolder = "native-faults";

// From now on a fatal fault of the process (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes a
// record into dir/native-faults before the fault ends the process as it would have. A signal
// that already has a handler (a sanitizer's, say) is left to it. Called again, later faults are
// recorded in the new folder.
void install_fault_recorder(const std::filesystem::path& dir, std::string_view version);

// Every complete record in dir/native-faults, newest first, at most max of them; records that
// cannot be read are deleted.
std::vector<NativeFault> read_native_faults(const std::filesystem::path& dir, std::size_t max);
// Deletes one record; a failure is ignored.
void remove_native_fault(const NativeFault& fault);

// Ends the process with an access fault, as a crash of the program's own code would.
[[noreturn]] void provoke_access_fault();

}  // namespace wendrova::platform
