// wendrova-standin: the stand-in as a program. "--port 0" lets the system choose; the port is
// the first line on standard output. "--swiss-port N" starts a second instance as the Swiss
// node (its port is the second line) and offers it in GET /v1/me.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "standin/server.h"

namespace {

std::optional<int> parse_port(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

int usage() {
  std::cerr << "usage: wendrova-standin [--port N] [--swiss-port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::optional<int> swiss_port;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--port" || arg == "--swiss-port") && i + 1 < argc) {
      auto value = parse_port(argv[++i]);
      if (!value) return usage();
      if (arg == "--port") {
        port = *value;
      } else {
        swiss_port = *value;
      }
    } else {
      return usage();
    }
  }

  // Asked to end (SIGTERM, SIGINT) before or after the servers are up, it ends once they are.
  // Static: the handler's thread may outlive main's frame.
  static std::mutex quit_mutex;
  static std::condition_variable quit_asked;
  static bool quit = false;
  wendrova::platform::on_quit_signal([] {
    std::lock_guard<std::mutex> guard(quit_mutex);
    quit = true;
    quit_asked.notify_all();
  });

  wendrova::standin::Server server;
  if (auto started = server.start(port); !started) {
    std::cerr << "wendrova-standin: " << started.error() << "\n";
    return 1;
  }
  std::optional<wendrova::standin::Server> swiss;
  if (swiss_port) {
    swiss.emplace(server.shared_state());
    if (auto started = swiss->start(*swiss_port); !started) {
      std::cerr << "wendrova-standin: " << started.error() << "\n";
      return 1;
    }
    std::lock_guard<std::mutex> guard(server.state().mutex);
    server.state().me["swiss"] = swiss->base_url();
    server.state().me["swissOffered"] = true;
  }
  std::cout << server.port() << "\n";
  if (swiss) std::cout << swiss->port() << "\n";
  std::cout.flush();

  {
    std::unique_lock<std::mutex> lock(quit_mutex);
    quit_asked.wait(lock, [] { return quit; });
  }
  if (swiss) swiss->stop();
  server.stop();
  return 0;
}
