// Reading from the sockets of the program's own loopback servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wendrova::platform {

// What a connected socket has received so far, without waiting for more: the bytes read (at
// most the buffer's size), 0 once the peer closed it or the read failed, none while nothing
// new has arrived.
std::optional<std::size_t> read_arrived(std::intptr_t socket, std::span<char> buffer);

}  // namespace wendrova::platform
