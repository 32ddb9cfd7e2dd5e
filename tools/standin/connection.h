// The one thing of the stand-in that needs the operating system's sockets: the HTTP layer
// offers no way to leave a request unanswered.
#pragma once

namespace wendrova::standin {

// Shuts the loopback connection between the two ports without a reply: the client sees it
// close. Nothing happens when there is no such connection.
void drop_connection(int local_port, int remote_port);

}  // namespace wendrova::standin
