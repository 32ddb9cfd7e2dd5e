/*
 * Walks the process's open descriptors under /proc/self/fd and shuts down the first IPv4 socket
 * whose local and peer ports both match the given pair.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <filesystem>
#include <string>

#include "standin/connection.h"

namespace wendrova::standin {

// The connection's socket is found among the process's descriptors by its two ports.
void drop_connection(int local_port, int remote_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET) {
      continue;
    }
    // sockaddr_in keeps ports in network byte order, hence ntohs before the comparison. shutdown
    // leaves the descriptor open, so the socket's owner still closes it.
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace wendrova::standin
