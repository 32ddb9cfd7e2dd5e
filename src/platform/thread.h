// Named threads with a chosen stack size.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace wendrova::platform {

// A joinable thread. Destroying a handle that is still joinable joins it.
class Thread {
 public:
  Thread();
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  ~Thread();

  bool joinable() const;
  void join();
  void detach();
  // True when called on this thread itself.
  bool is_current() const;

  struct Impl;

 private:
  explicit Thread(std::unique_ptr<Impl> impl);
  friend std::expected<Thread, std::string> start_thread(std::string, std::size_t,
                                                         std::function<void()>);
  std::unique_ptr<Impl> impl_;
};

// Starts body on a new thread named name (the OS sees at most its first 15 bytes) with a stack
// of stack_size bytes (0: the system's default). Fails with the OS error's text. body must not
// throw; callers in the shell wrap it in run_guarded.
std::expected<Thread, std::string> start_thread(std::string name, std::size_t stack_size,
                                                std::function<void()> body);

// The full name given to start_thread, "main" on the process's first thread, else the OS's
// name of the thread or "<unnamed>".
std::string current_thread_name();

}  // namespace wendrova::platform
