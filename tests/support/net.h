// Plays a local program that talks to our listeners: TCP connections to 127.0.0.1, made,
// written and read the way a browser does, each closed when it goes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wendrova::testing {

class TcpConnection {
 public:
  // Connects to 127.0.0.1:port; none when nobody listens or the connect does not complete
  // within connect_limit (a queue that is full lets a connect hang in its retries). Reads give
  // up after read_limit, so a listener that never answers fails a test instead of hanging it.
  static std::optional<TcpConnection> open(
      int port, std::chrono::milliseconds connect_limit = std::chrono::seconds(10),
      std::chrono::milliseconds read_limit = std::chrono::seconds(10));

  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  // Sends all of bytes (less when the peer has gone).
  void send(std::string_view bytes);
  // Ends this side's sending (the peer reads the end of the stream) and keeps reading open.
  void finish_sending();
  // Everything until the peer closes the connection; "<open>" appended when it did not close
  // within the read limit. Closes this side afterwards.
  std::string read_to_end();

 private:
  explicit TcpConnection(int fd) : fd_(fd) {}
  void close();
  int fd_ = -1;
};

}  // namespace wendrova::testing
