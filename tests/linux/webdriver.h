// A WebDriver session on the program's own web views: Debian's WebKitWebDriver starts the
// program (as the browser) with the test's environment and drives the window it hands over.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"

namespace wendrova::testing::desktop {

class WebDriverSession {
 public:
  // Starts the driver on a free loopback port with env added to this process's environment,
  // and a session whose browser is program. Fails with the driver's text.
  static std::expected<std::unique_ptr<WebDriverSession>, std::string> start(
      const std::filesystem::path& program,
      const std::map<std::string, std::optional<std::string>>& env);
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // Runs a script in the current page ("return ..."); its value, or the driver's error text.
  std::expected<base::Json, std::string> execute(const std::string& script);
  // The visible text of the first element matching a CSS selector.
  std::expected<std::string, std::string> text(const std::string& css);
  // Resizes the window that holds the page (its inner size, in logical pixels).
  std::expected<void, std::string> set_window_size(int width, int height);
  // The program's process id (the driver's child).
  int program_pid() const;

  struct State;

 private:
  explicit WebDriverSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace wendrova::testing::desktop
