#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "platform/posix/posix.h"

namespace wendrova::platform::posix {
namespace {

std::string runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  std::string dir = "/tmp/wendrova-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The running instance answers once its event loop has taken the arguments; one whose loop
// does not get to them in this time counts as gone (a process stuck after a fault).
constexpr std::chrono::seconds kLoopAnswer{10};
// A little longer than that, so that a slow but living instance still answers.
constexpr std::chrono::seconds kHandOverAnswer{15};

// True when a running instance took the arguments.
bool hand_over(const std::string& path, const std::vector<std::string>& args,
               const std::string& cwd) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval limit{static_cast<time_t>(kHandOverAnswer.count()), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto addr = address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  base::Json message = {{"args", args}, {"cwd", cwd}};
  std::string line = base::to_compact_json(message) + "\n";
  bool sent =
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  char answer[8] = {};
  bool answered =
      sent && ::recv(fd, answer, 2, MSG_WAITALL) == 2 && std::strncmp(answer, "ok", 2) == 0;
  ::close(fd);
  return answered;
}

std::string socket_path(const std::string& app_id) {
  return runtime_dir() + "/" + app_id + ".sock";
}

// The first instance listens on a local socket; a later start connects, sends its
// arguments and working folder as one JSON line and waits for the answer "ok".
class SocketSingleInstance : public SingleInstance {
 public:
  explicit SocketSingleInstance(EventLoop& loop) : loop_(loop) {}

  ~SocketSingleInstance() override {
    stop_ = true;
    if (listen_fd_ >= 0) {
      ::shutdown(listen_fd_, SHUT_RDWR);
      ::close(listen_fd_);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  }

  std::expected<bool, std::string> acquire(
      const std::string& app_id, const std::vector<std::string>& args, const std::string& cwd,
      std::function<void(std::vector<std::string>, std::string)> on_second) override {
    std::string path = socket_path(app_id);
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return std::unexpected("Pfad des Instanz-Sockets ist zu lang: " + path);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (hand_over(path, args, cwd)) return false;
      auto listening = listen_on(path);
      if (listening) break;
      if (attempt == 2) return std::unexpected(listening.error());
    }
    on_second_ = std::move(on_second);
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
  }

 private:
  std::expected<void, std::string> listen_on(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    auto addr = address(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(fd);
      // A socket file left by a process that died: nobody answered on it, so remove it.
      if (err == EADDRINUSE) ::unlink(path.c_str());
      return std::unexpected(std::string(std::strerror(err)));
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd, 8) != 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    listen_fd_ = fd;
    socket_path_ = path;
    return {};
  }

  void accept_loop() {
    while (!stop_) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::string line;
      char c;
      while (line.size() < 1 << 20 && ::recv(client, &c, 1, 0) == 1 && c != '\n') line += c;
      auto parsed = base::parse_json_strict(line);
      auto args = parsed ? base::json_or<std::vector<std::string>>(*parsed, "args", {})
                         : std::vector<std::string>{};
      auto cwd = parsed ? base::json_or<std::string>(*parsed, "cwd", "") : std::string();
      auto callback = on_second_;
      if (!args || !cwd || !callback) callback = nullptr;
      // Answered only when the loop ran the callback: a second start must not hand over to an
      // instance that can no longer show anything.
      auto ran = std::make_shared<Ran>();
      bool posted = loop_
                        .post([callback, a = args ? *args : std::vector<std::string>{},
                               w = cwd ? *cwd : std::string(), ran] {
                          if (callback) callback(a, w);
                          std::lock_guard lock(ran->mutex);
                          ran->done = true;
                          ran->cv.notify_all();
                        })
                        .has_value();
      bool answered = false;
      if (posted) {
        std::unique_lock lock(ran->mutex);
        answered = ran->cv.wait_for(lock, kLoopAnswer, [&] { return ran->done || stop_; });
        answered = answered && ran->done;
      }
      if (answered) ::send(client, "ok", 2, MSG_NOSIGNAL);
      ::close(client);
    }
  }

  struct Ran {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };

  EventLoop& loop_;
  std::function<void(std::vector<std::string>, std::string)> on_second_;
  int listen_fd_ = -1;
  std::string socket_path_;
  std::atomic<bool> stop_ = false;
  std::thread accept_thread_;
};

}  // namespace

std::unique_ptr<SingleInstance> make_single_instance(EventLoop& loop) {
  return std::make_unique<SocketSingleInstance>(loop);
}

}  // namespace wendrova::platform::posix

namespace wendrova::platform {

bool hand_over_to_running_instance(const std::string& app_id, const std::vector<std::string>& args,
                                   const std::string& cwd) {
  const std::string path = posix::socket_path(app_id);
  return path.size() < sizeof(sockaddr_un{}.sun_path) && posix::hand_over(path, args, cwd);
}

}  // namespace wendrova::platform
