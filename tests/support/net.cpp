/*
 * A small blocking TCP client for a server on this machine, with time limits on connecting and
 * reading. A connection is opened, sent to, optionally half closed, and read until the server ends
 * it. The object owns its socket, and -1 marks one that has none.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace wendrova::testing {
namespace {

timeval as_timeval(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // 1500 ms become 1 second and 500000 microseconds.
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

std::optional<TcpConnection> TcpConnection::open(int port, std::chrono::milliseconds connect_limit,
                                                 std::chrono::milliseconds read_limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Takes ownership at once, so the early return below closes the socket.
  TcpConnection connection(fd);
  // On Linux the send time-out also bounds connect().
  const timeval send_limit = as_timeval(connect_limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  const timeval receive_limit = as_timeval(read_limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit);
  return connection;
}

// The source is left with -1, so its destructor does not close the socket that moved.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpConnection::~TcpConnection() { close(); }

void TcpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TcpConnection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // May send just a part, so the loop drops what went out and goes on. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the process.
    auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void TcpConnection::finish_sending() {
  // Closes the sending side alone: the server sees the end of the request and its answer can still
  // be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string TcpConnection::read_to_end() {
  std::string out;
  char buf[4096];
  while (fd_ >= 0) {
    auto got = ::recv(fd_, buf, sizeof buf, 0);
    if (got == 0) break;
    // A time-out or error is marked in the text: "abc" followed by silence gives "abc<open>",
    // while a server that closes gives "abc".
    if (got < 0) {
      out += "<open>";
      break;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  close();
  return out;
}

}  // namespace wendrova::testing
