// core: Core, the one shared state of the running program, reached through the application
// handle, with what every feature does to it. May use storage, text, audio, api and below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "api/client.h"
#include "api/install.h"
#include "audio/capture.h"
#include "audio/recordings.h"
#include "audio/recordings_index.h"
#include "core/hotkey.h"
#include "shell/panic.h"
#include "shell/runtime.h"
#include "storage/review.h"
#include "storage/settings.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::core {

struct ActiveDictation {
  std::filesystem::path folder;
  audio::CaptureHandle capture{};
};

struct RunningMeeting {
  std::filesystem::path folder;
  std::uint64_t started = 0;  // Unix ms
  audio::CaptureHandle capture{};
};

struct OriginalOffer {
  std::uint64_t serial = 0;
  std::string text;
  // The process that received the paste; the undo goes only there.
  std::optional<std::uint32_t> pasted_into;
  // The second hot key as registered for this offer, so exactly that one is withdrawn.
  std::optional<platform::Shortcut> hotkey;
};

// The context thread of a dictation. Its result is filled in before the thread ends; dropping
// the job leaves the thread to end by itself.
struct ContextJob {
  ContextJob() = default;
  ContextJob(ContextJob&&) noexcept = default;
  ContextJob& operator=(ContextJob&& other) noexcept {
    if (this != &other) {
      if (thread.joinable()) thread.detach();
      thread = std::move(other.thread);
      result = std::move(other.result);
    }
    return *this;
  }
  ~ContextJob() {
    if (thread.joinable()) thread.detach();
  }

  std::thread thread;
  std::shared_ptr<std::optional<audio::ContextFile>> result =
      std::make_shared<std::optional<audio::ContextFile>>();
};

// What a successful refresh of the account summary leaves in CoreState.
struct AccountSummary {
  std::optional<storage::ReviewOffer> review_offer;  // none while the server asks for no review
  bool operator==(const AccountSummary&) const = default;
};

enum class DictationState : std::uint8_t { kIdle = 0, kRecording = 1, kWorking = 2 };
enum class Hold : std::uint8_t { kNone = 0, kHeld = 1, kLatched = 2 };

// Everything under Core's main lock.
struct CoreState {
  std::optional<ActiveDictation> dictation;
  std::optional<RunningMeeting> meeting;
  std::optional<ContextJob> context_thread;
  std::optional<OriginalOffer> original_offer;
  storage::Settings settings;
  std::optional<AccountSummary> account_summary;
  std::optional<std::uint32_t> target_process;
  base::Instant last_press;
  std::string category = "other";
  std::uint64_t serial = 0;
  std::optional<RegisteredHotkey> hotkey;
  bool formulate = false;
  bool hotkey_paused = false;
  bool call_over = false;
  DictationState dictation_state = DictationState::kIdle;
  Hold hold = Hold::kNone;
};

// The tray's items whose text or state changes while the program runs.
struct TrayItems {
  // 1: the three meeting items are in the menu, 2: they are not.
  std::uint8_t meeting_items_shown = 2;
  // 1 when the items were last set for a paused meeting.
  std::uint8_t shown_paused = 0;
  bool recording_icon = false;
};

// The tray and the main window belong to the desktop, which stands above every feature: it
// installs these when it makes them, and until then asking them does nothing.
struct DesktopHooks {
  std::function<void(shell::AppHandle&)> refresh_tray;
  std::function<void(shell::AppHandle&, std::optional<std::string>)> show_main_window;
};

struct Core {
  Core(api::InstallStore install, api::ApiClient api, storage::Settings settings,
       base::Instant now);

  api::InstallStore install;
  api::ApiClient api;
  shell::Guarded<CoreState> state;
  shell::Guarded<std::optional<TrayItems>> tray;
  shell::Guarded<std::set<std::string>> busy;
  std::shared_ptr<shell::Notify> outbox_wake;
  // Passes a wake-up asked the outbox to run in its next cycle (bits of OutboxWork).
  std::atomic<unsigned> outbox_asks{0};
  // The recordings folder of install.data_dir as the scans see it; its own lock, never under
  // the main lock.
  std::shared_ptr<audio::RecordingIndex> recordings;
  DesktopHooks desktop;
};

// True when the id was not being processed; the caller then owns it until release.
bool claim_busy_id(Core& core, const std::string& id);
void release_busy_id(Core& core, const std::string& id);

// Runs change while holding the id; skipped when someone else holds it, so a change made at the
// same time never has its result overwritten.
template <class F>
void with_claimed(Core& core, const std::string& id, F&& change) {
  if (!claim_busy_id(core, id)) return;
  change();
  release_busy_id(core, id);
}

}  // namespace wendrova::core
