/*
 * Reads what has already arrived on a socket without blocking; nullopt means nothing is there yet.
 */
#include <sys/socket.h>

#include <cerrno>

#include "platform/sockets.h"

namespace wendrova::platform {

std::optional<std::size_t> read_arrived(std::intptr_t socket, std::span<char> buffer) {
  while (true) {
    const ssize_t got =
        ::recv(static_cast<int>(socket), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    // Other errors look like a closed connection, for which recv returns 0.
    return 0;
  }
}

}  // namespace wendrova::platform
