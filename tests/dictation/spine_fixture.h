// Shared by the hot-key, dictation, paste, bar and context tests: the desktop application's
// Core on a fresh headless platform with a microphone, a speaker and the bar window, a manual
// clock that moves only when the test says so, and helpers to wait for the worker threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/install.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/core.h"
#include "core/hotkey.h"
#include "core/windows.h"
#include "dictation/dictation.h"
#include "dictation/hotkey_worker.h"
#include "platform/headless/headless.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "storage/data_dir.h"
#include "support/dictation_shell.h"
#include "support/support.h"

namespace wendrova::dictation {

using namespace std::chrono_literals;

inline const std::filesystem::path& spine_data_root() { return testing::process_data_root(); }
inline base::ManualClock& spine_clock() { return testing::process_manual_clock(); }
using testing::wait_until;

// Moves the manual clock in small steps until the condition holds.
inline bool advance_until(const std::function<bool()>& condition,
                          std::chrono::milliseconds step = 10ms, int steps = 2000) {
  for (int i = 0; i < steps; ++i) {
    if (condition()) return true;
    spine_clock().advance(step);
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

inline const platform::Shortcut kMainKey{platform::kModControl | platform::kModAlt, "Space"};

inline platform::ForegroundWindow program_window(std::uint32_t pid, std::string image,
                                                 std::string title = "") {
  return {pid, std::move(image), std::move(title)};
}

class SpineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)spine_data_root();
    hl_ = &platform::headless::install();
    spine_clock().set_auto_advance(false);
    base::set_default_clock(&spine_clock());
    testing::add_microphone(*hl_);
    hl_->audio_.add_device({"spk", "Lautsprecher", platform::DeviceKind::kPlayback,
                            platform::AudioFormat{48000, 1, platform::SampleType::kF32}});
    hl_->audio_.set_default_output("spk");

    storage::Settings settings = storage::default_settings();
    settings.sounds = false;
    settings_hook(settings);
    auto made = testing::start_dictation_shell(settings, "http://127.0.0.1:9", spine_clock().now());
    ASSERT_TRUE(made) << made.error();
    core_ = std::move(made->core);
    app_.emplace(std::move(made->app));
    handle_ = app_->handle();
  }

  void TearDown() override {
    // Let every wait pass so that captures, tones and worker jobs of this test come to an end
    // before the next test installs its own platform.
    spine_clock().set_auto_advance(true);
    discard_dictation(handle_);
    drain_worker();
    wait_until([&] { return hl_->audio_.running_inputs("mic") == 0; });
    handle_.runtime().shutdown();
    std::this_thread::sleep_for(50ms);
    app_.reset();
    // The manual clock stays on auto-advance for threads still ending; the next test of this
    // process, which may wait in real time, gets the real clock back.
    base::set_default_clock(nullptr);
  }

  // Lets a test change the settings Core starts with.
  virtual void settings_hook(storage::Settings&) {}

  // Registers the dictation hot key the way start-up does.
  void register_main_key(const std::string& text = "Control+Alt+Space") {
    ASSERT_TRUE(core::register_hotkey(handle_, text));
  }

  template <class F>
  auto with_state(F f) {
    auto state = core_->state.lock();
    return f(*state);
  }
  core::DictationState dictation_state() {
    return with_state([](core::CoreState& s) { return s.dictation_state; });
  }

  // Waits (real time) until every hot-key job sent so far has run.
  static void drain_worker() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    send_hotkey_job([done] { done->set_value(); });
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "the hot-key worker hangs";
  }

  // The payloads of the "overlay" events sent so far.
  std::vector<base::Json> bar_events() const {
    std::vector<base::Json> out;
    for (const auto& e : hl_->windows_.events_for(core::kBarWindow, "overlay")) {
      out.push_back(base::Json::parse(e.payload_json));
    }
    return out;
  }
  bool bar_shows(const std::string& kind, const std::string& label) const {
    for (const auto& e : bar_events()) {
      if (e["kind"] == kind && e["label"] == label) return true;
    }
    return false;
  }
  bool bar_visible() const { return hl_->windows_.window(core::kBarWindow)->visible; }

  platform::headless::HeadlessBackend* hl_ = nullptr;
  std::shared_ptr<core::Core> core_;
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
};

}  // namespace wendrova::dictation
