// The headless desktop's windows in a real browser: each window's page is served on 127.0.0.1
// under a random per-start token, with the page bridge as a script of its own. Commands from
// the page reach the page-call handler on the event loop's thread, as a desktop delivers them;
// events sent to a window reach its open pages by long polling. Without the token nothing is
// served. The desktop's scripting (the tray, a hot key, an event, a microphone and what it
// hears, the answer of a file dialog) is reachable the same way.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace wendrova::platform::headless {

class HeadlessBackend;

class WindowService {
 public:
  // Starts listening on a free port of 127.0.0.1. Fails with the server's text.
  static std::expected<std::unique_ptr<WindowService>, std::string> start(HeadlessBackend& backend);
  ~WindowService();
  WindowService(const WindowService&) = delete;
  WindowService& operator=(const WindowService&) = delete;

  // "http://127.0.0.1:<port>/<token>/"; a window's page is below it as "<label>/<page>".
  std::string base_url() const;
  // Hands an event sent to a window to the pages of that window that poll for it.
  void deliver(const std::string& window, const std::string& event,
               const std::string& payload_json);

  struct Impl;

 private:
  explicit WindowService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the service for the backend when WENDROVA_WINDOW_SERVICE names a file, and writes the
// base address into that file (owner-only), so a browser can be pointed at the windows.
std::expected<void, std::string> start_window_service_from_environment(HeadlessBackend& backend);

}  // namespace wendrova::platform::headless
