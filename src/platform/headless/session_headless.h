// The headless session: the environment as a test overrides it, a reversible protector, start
// at login and the URL opener, each with the logs and failures a test needs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/posix/posix.h"
#include "platform/system.h"

namespace wendrova::platform::headless {

class HeadlessSystem : public System {
 public:
  // Overrides of the real environment; std::nullopt hides a variable.
  void set_env(const std::string& name, std::optional<std::string> value);
  void set_locale(std::string name);
  bool kept_awake() const;

  std::optional<std::string> env(const std::string& name) override;
  std::uint32_t process_id() override;
  bool process_running(std::uint32_t pid) override;
  std::string locale_name() override;
  std::string os_version() override;
  void keep_awake(bool on) override;
  std::optional<std::string> default_local_data_dir() override;
  // As a desktop finds it, from this environment (XDG_DOWNLOAD_DIR first).
  std::optional<std::string> downloads_dir() override;

 private:
  std::unique_ptr<System> real_ = posix::make_system();  // the process itself: id, others
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> env_;
  std::string locale_ = "de-DE";
  bool awake_ = false;
};

// A reversible per-user transform, with the two failures a test needs.
class HeadlessProtector : public Protector {
 public:
  enum class Mode { kWorking, kBroken };
  void set_mode(Mode mode);
  // While set, protecting a plain text that contains this part fails.
  void fail_for(std::optional<std::string> plain_part);

  std::expected<std::string, std::string> protect(const std::string& plain) override;
  std::expected<std::string, std::string> unprotect(const std::string& sealed) override;

 private:
  std::mutex mutex_;
  Mode mode_ = Mode::kWorking;
  std::optional<std::string> fail_for_;
};

class HeadlessAutostart : public Autostart {
 public:
  void set_failing(bool query_fails, bool enable_fails);
  std::expected<bool, std::string> is_enabled(const std::string& name) override;
  std::expected<void, std::string> enable(const std::string& name,
                                          const std::vector<std::string>& args) override;
  std::expected<void, std::string> disable(const std::string& name) override;
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> enabled_;
  bool query_fails_ = false, enable_fails_ = false;
  std::vector<std::string> calls_;
};

class HeadlessUrls : public UrlOpener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> open_folder(const std::string& folder) override;
  std::expected<void, std::string> reveal_file(const std::string& file) override;
  std::vector<std::string> opened() const;
  // The folders opened and the files revealed, in order.
  std::vector<std::string> folders() const;
  std::vector<std::string> revealed() const;
  // The next opener calls fail with this text, as a desktop without a handler does.
  void fail_next(std::optional<std::string> error);
  // Called with every URL the program opens (a test plays the browser).
  void on_open(std::function<void(const std::string&)> browser);

 private:
  std::optional<std::string> planned_failure();
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> folders_;
  std::vector<std::string> revealed_;
  std::optional<std::string> fail_;
  std::function<void(const std::string&)> browser_;
};

}  // namespace wendrova::platform::headless
