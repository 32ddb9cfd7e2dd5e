/*
 * Runs a body on a POSIX thread and ties the thread to a movable handle. start_thread passes the
 * name and body on the heap to trampoline, which takes ownership, records the name and calls the
 * body. The joinable flag says whether the handle may still be joined or detached; the destructor
 * and move assignment go through join, so both can block until the body returns.
 */
#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "base/os_error.h"
#include "platform/thread.h"

namespace wendrova::platform {

namespace {

// The kernel keeps 16 bytes of a thread's name, the last one being the terminating zero.
constexpr std::size_t kOsNameBytes = 15;

thread_local std::string t_name;
thread_local bool t_named = false;

struct Start {
  std::string name;
  std::function<void()> body;
};

// Cut to the kernel's limit without splitting a UTF-8 sequence.
std::string os_name(const std::string& name) {
  if (name.size() <= kOsNameBytes) return name;
  // name[end] is the first byte cut off. With 14 ASCII letters and a two-byte character, byte 15
  // is a continuation byte, so end drops to 14 and the whole character goes.
  std::size_t end = kOsNameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// noexcept ends the process when the body throws, before the exception could unwind into the C
// library's frames.
void run_body(Start& start) noexcept { start.body(); }

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  t_name = start->name;
  t_named = true;
  pthread_setname_np(pthread_self(), os_name(start->name).c_str());
  run_body(*start);
  return nullptr;
}

}  // namespace

struct Thread::Impl {
  pthread_t handle{};
  bool joinable = true;
};

Thread::Thread() = default;
Thread::Thread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The old thread must be finished or let go before its handle is overwritten.
    join();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Thread::~Thread() { join(); }

bool Thread::joinable() const { return impl_ != nullptr && impl_->joinable; }

void Thread::join() {
  if (!joinable()) return;
  // A thread cannot wait for itself; it lets go of its handle instead.
  if (is_current()) {
    detach();
    return;
  }
  pthread_join(impl_->handle, nullptr);
  impl_->joinable = false;
}

void Thread::detach() {
  if (!joinable()) return;
  pthread_detach(impl_->handle);
  impl_->joinable = false;
}

bool Thread::is_current() const {
  // The joinable test comes first because a joined or detached handle must not be compared.
  return joinable() && pthread_equal(impl_->handle, pthread_self()) != 0;
}

std::expected<Thread, std::string> start_thread(std::string name, std::size_t stack_size,
                                                std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(base::os_error_text(rc));
  }
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { pthread_attr_destroy(attr); }
  } attr_guard{&attr};
  if (stack_size > 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      return std::unexpected(base::os_error_text(rc));
    }
  }
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  auto impl = std::make_unique<Thread::Impl>();
  // On failure start still owns the block and frees it.
  if (int rc = pthread_create(&impl->handle, &attr, trampoline, start.get()); rc != 0) {
    return std::unexpected(base::os_error_text(rc));
  }
  start.release();  // owned by the new thread now
  return Thread(std::move(impl));
}

std::string current_thread_name() {
  // A separate flag lets an empty name count as given.
  if (t_named) return t_name;
  if (getpid() == gettid()) return "main";
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0 && buffer[0] != '\0') {
    return buffer;
  }
  return "<unnamed>";
}

}  // namespace wendrova::platform
