// The recording bar's buttons. They answer null at once; the bar's new look arrives later as
// an "overlay" event.
#include "bar/bar.h"
#include "bridge/args.h"
#include "bridge/bar_actions.h"
#include "bridge/commands.h"
#include "core/core.h"
#include "dictation/hotkey_worker.h"
#include "dictation/recording_bar.h"

namespace wendrova::bridge::commands {

void use_original(shell::AppHandle& app, const shell::Invoke& call) {
  dictation::use_original(app);
  call.reply.ok(nullptr);
}

void toggle_formulate(shell::AppHandle& app, const shell::Invoke& call) {
  bool flipped = false;
  {
    auto state = app.state<core::Core>().state.lock();
    if (state->dictation && state->dictation_state == core::DictationState::kRecording) {
      state->formulate = !state->formulate;
      flipped = true;
    }
  }
  // Outside the lock: the bar takes it again itself.
  if (flipped) dictation::refresh_dictation_bar(app);
  call.reply.ok(nullptr);
}

void bar_control(shell::AppHandle& app, const shell::Invoke& call) {
  auto action = text_arg(call, "action");
  auto id = optional_text_arg(call, "id");
  if (auto failed = first_failure(action, id)) return call.reply.fail(*failed);
  bridge::run_bar_action(app, *action, *id);
  call.reply.ok(nullptr);
}

}  // namespace wendrova::bridge::commands
