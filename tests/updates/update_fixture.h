// The desktop application on a fresh headless platform with its main window, recording bar
// and tray, Core on a stand-in, a manual clock, and two stand-ins as the two update hosts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/install.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/core.h"
#include "core/windows.h"
#include "desktop/desktop.h"
#include "platform/headless/headless.h"
#include "shell/app.h"
#include "standin/server.h"
#include "standin/standin_updates.h"
#include "storage/data_dir.h"
#include "storage/settings.h"
#include "support/minisign.h"
#include "support/support.h"
#include "updates/updates.h"

namespace wendrova::updates {

using namespace std::chrono_literals;

inline const std::filesystem::path& update_data_root() { return testing::process_data_root(); }
// A manual clock that knows each sleeper's deadline, so a test that steps time can wait until
// every sleep a step ended has been taken up again.
class SteppedClock : public base::ManualClock {
 public:
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  base::Instant deadline, const std::function<bool()>& pred) override {
    std::multiset<base::Instant>::iterator entry;
    {
      std::lock_guard guard(mutex_);
      entry = deadlines_.insert(deadline);
    }
    const bool result = base::ManualClock::wait_until(cv, lock, deadline, pred);
    std::lock_guard guard(mutex_);
    deadlines_.erase(entry);
    return result;
  }
  // Sleepers whose deadline has passed and that have not yet woken up.
  std::size_t due_waiters() {
    const auto now = this->now();
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(std::distance(deadlines_.begin(), deadlines_.upper_bound(now)));
  }

 private:
  std::mutex mutex_;
  std::multiset<base::Instant> deadlines_;
};

// For the whole run, as detached threads of a finished test may still sleep on it.
inline SteppedClock& update_clock() {
  static auto* clock = new SteppedClock;
  return *clock;
}

class UpdateAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keys_.available()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps)";
    update_data_root();
    base::set_default_clock(&update_clock());
    hl_ = &platform::headless::install();
    data_ = storage::data_dir();
    std::filesystem::remove(data_ / kReopenMarker);
    ASSERT_TRUE(first_.start());
    ASSERT_TRUE(second_.start());
    hl_->system_.set_env("WENDROVA_UPDATE_HOST", first_.base_url());
    hl_->system_.set_env("WENDROVA_UPDATE_HOST_OLD", second_.base_url() + "/");
    hl_->system_.set_env("WENDROVA_UPDATE_PUBKEY", keys_.public_key());
    reset_update_state();
    refuse_on_first_host();

    auto client = api::make_api_client(first_.base_url());
    ASSERT_TRUE(client);
    core_ = std::make_shared<core::Core>(api::install_store(data_), *client,
                                         storage::default_settings(), base::default_clock().now());
    shell::Builder builder;
    builder.manage(core_);
    builder.setup([](shell::AppHandle& app) -> std::expected<void, std::string> {
      platform::WindowOptions main;
      main.label = core::kMainWindow;
      main.visible = false;
      platform::WindowOptions bar;
      bar.label = core::kBarWindow;
      bar.visible = false;
      if (auto made = app.windows().create(main); !made) return made;
      if (auto made = app.windows().create(bar); !made) return made;
      return desktop::build_tray(app);
    });
    auto built = builder.build();
    ASSERT_TRUE(built);
    app_.emplace(std::move(*built));
    handle_ = app_->handle();
    loop_ =
        std::thread([this] { exit_code_ = app_->run([](shell::AppHandle&, shell::RunEvent&) {}); });
    ASSERT_TRUE(testing::wait_until([&] { return hl_->tray_.icon().has_value(); }));
  }

  void TearDown() override {
    if (loop_.joinable()) {
      hl_->loop_.quit(0);
      loop_.join();
    }
    base::set_default_clock(nullptr);
  }

  static void reset_update_state() {
    auto& state = update_state();
    state.last_check.lock()->reset();
    state.pending.lock()->reset();
    state.checking = false;
    state.installing = false;
  }

  // The release of version on the second host, its package signed by minisign.
  void publish(const std::string& version, const std::string& package,
               std::optional<std::string> signature = std::nullopt) {
    base::Json entry = {{"url", second_.base_url() + "/packages/" + version},
                        {"signature", signature ? *signature : keys_.sign(package)}};
    std::lock_guard guard(second_.state().mutex);
    auto& host = second_.state().slot<standin::UpdateHostState>();
    host.manifest = base::Json{{"version", version},
                               {"notes", "Neu"},
                               {"pub_date", "2026-12-01T10:00:00Z"},
                               {"platforms", {{"windows-x86_64", entry}}}};
    host.packages[version] = package;
  }

  // The first host fails as a broken server would, so every manifest comes from the second.
  void refuse_on_first_host() {
    standin::Script refuse;
    refuse.path = "/download/windows.json";
    refuse.status = 503;
    refuse.times = 1000;
    first_.script(refuse);
  }

  // The labels the recording bar showed, in order.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& e : hl_->windows_.events_for(core::kBarWindow, "overlay")) {
      auto state = base::parse_json_strict(e.payload_json);
      if (state && state->contains("label")) {
        out.push_back((*state)["kind"].get<std::string>() + ": " +
                      (*state)["label"].get<std::string>());
      }
    }
    return out;
  }

  std::string tray_label(const std::string& id) const {
    for (const auto& item : hl_->tray_.menu())
      if (item.id == id) return item.text;
    return {};
  }

  void set_dictation(core::DictationState state) { core_->state.lock()->dictation_state = state; }

  // Moves program time in steps of `step` until the condition holds or `limit` has passed.
  // After each step it waits until every thread whose sleep the step ended has slept again (or
  // the condition holds), so each tick happens at the program time it is due however slow the
  // machine is; a thread that ends instead costs one bounded wait.
  bool advance_until(const std::function<bool()>& condition, std::chrono::seconds limit,
                     std::chrono::seconds step = 1s) {
    auto& clock = update_clock();
    for (auto passed = 0s; passed <= limit; passed += step) {
      if (condition()) return true;
      const std::size_t asleep = clock.waiters();
      clock.advance(step);
      (void)testing::wait_until(
          [&] { return condition() || (clock.due_waiters() == 0 && clock.waiters() >= asleep); },
          30s);
    }
    return condition();
  }

  testing::MinisignKeys keys_;
  std::filesystem::path data_;
  platform::headless::HeadlessBackend* hl_ = nullptr;
  standin::Server second_, first_;
  std::shared_ptr<core::Core> core_;
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
  std::thread loop_;
  int exit_code_ = -1;
};

}  // namespace wendrova::updates
