// The desktop session: the main thread's event loop, single instance, start at login and
// the URL opener.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace wendrova::platform {

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs on the calling (main) thread until quit; returns the exit code given to quit.
  virtual int run() = 0;
  virtual void quit(int code) = 0;
  // Runs a job on the main thread soon; fails once the loop has ended.
  virtual std::expected<void, std::string> post(std::function<void()> job) = 0;
  virtual bool on_main_thread() = 0;
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // True when this process is the first instance; on_second is then called on the main
  // thread (through the loop) with every later start's arguments and working folder. False
  // when another instance runs and got this process's arguments.
  virtual std::expected<bool, std::string> acquire(
      const std::string& app_id, const std::vector<std::string>& args, const std::string& cwd,
      std::function<void(std::vector<std::string>, std::string)> on_second) = 0;
};

// What a later start's acquire does first, before any backend is chosen: true when an instance
// that runs took the arguments and working folder.
bool hand_over_to_running_instance(const std::string& app_id, const std::vector<std::string>& args,
                                   const std::string& cwd);

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<bool, std::string> is_enabled(const std::string& name) = 0;
  virtual std::expected<void, std::string> enable(const std::string& name,
                                                  const std::vector<std::string>& args) = 0;
  virtual std::expected<void, std::string> disable(const std::string& name) = 0;
};

// Hands addresses, folders and files to the desktop's own programs; never through a shell.
// Each call returns once the desktop has the work and does not wait for the program.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // A file-manager window on the folder (an absolute path).
  virtual std::expected<void, std::string> open_folder(const std::string& folder) = 0;
  // A file-manager window on the file's folder with the file selected (an absolute path).
  virtual std::expected<void, std::string> reveal_file(const std::string& file) = 0;
};

}  // namespace wendrova::platform
