#include "dictation/completion.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "account/summary.h"
#include "api/client.h"
#include "audio/recordings_cleanup.h"
#include "audio/tones.h"
#include "bar/bar.h"
#include "base/utf8.h"
#include "core/core.h"
#include "core/outbox_wake.h"
#include "core/sound.h"
#include "core/windows.h"
#include "dictation/hotkey_worker.h"
#include "dictation/paste.h"
#include "shell/app.h"
#include "shell/panic.h"
#include "shell/runtime.h"
#include "storage/review.h"
#include "text/history.h"

namespace wendrova::dictation {
namespace {

using Kind = DictationOutcome::Kind;

constexpr const char* kClipboardOnlyWhat = "Text";
constexpr const char* kPauseLimitWhat = "Nach 5 Minuten Pause beendet. Text";

struct CaptureAndContext {
  std::expected<audio::CaptureResult, std::string> capture =
      std::unexpected(std::string(kCaptureAbortedText));
  std::optional<audio::ContextFile> context;
};

struct PasteOutcome {
  bool clipboard_only = false;
  std::optional<std::uint32_t> target;
  platform::PasteKeys stroke = platform::PasteKeys::kCtrlV;  // the one the notice names
};

DictationOutcome failure(api::ApiErrorClass kind, std::string message) {
  DictationOutcome outcome;
  outcome.kind = Kind::kFailure;
  outcome.failure = api::SendError{kind, std::move(message)};
  return outcome;
}

DictationOutcome of_kind(Kind kind) {
  DictationOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

// Stops the capture and waits for the context thread, on the blocking pool.
CaptureAndContext finish_capture_job(shell::AppHandle& app,
                                     const std::shared_ptr<FinishedDictation>& finished) {
  auto job = app.runtime().spawn_blocking([shared = finished]() {
    FinishedDictation& f = *shared;
    CaptureAndContext out;
    out.capture = audio::stop_capture(f.dictation.capture);
    if (f.context && f.context->thread.joinable()) {
      f.context->thread.join();
      out.context = *f.context->result;
    }
    return out;
  });
  auto result = job.get();
  if (!result) return CaptureAndContext{};
  return std::move(*result);
}

// A capture that failed to stop still recorded something: what it wrote is closed and the
// recording marked pending, so the outbox sends it now rather than after the next start.
void hand_to_outbox(shell::AppHandle& app, const std::filesystem::path& folder,
                    const std::optional<audio::ContextFile>& context) {
  auto meta = audio::read_meta(folder);
  if (!meta) return;
  audio::repair_segments(folder);
  meta->context = context;
  meta->state = audio::RecordingState::kPending;
  meta->ended_at = api::now_millis();
  meta->next_try = 0;
  if (!audio::write_meta(folder, *meta)) audio::mark_ended(folder, *meta->ended_at);
  core::wake_outbox(app);
}

// Steps 5 to 9: the recording is marked pending and sent while its busy id is held. With a text
// whose history entry is pending the id stays held for deliver_text.
DictationOutcome send_recording(shell::AppHandle& app, const std::filesystem::path& folder,
                                const std::optional<audio::ContextFile>& context) {
  auto meta = audio::read_meta(folder);
  if (!meta) return failure(api::ApiErrorClass::Retry, kRecordingMissingText);
  auto& core = app.state<core::Core>();
  // The id is new, so the claim always succeeds; it keeps the outbox away during the send.
  (void)core::claim_busy_id(core, meta->id);
  meta->context = context;
  meta->state = audio::RecordingState::kPending;
  meta->ended_at = api::now_millis();
  // On a full disk meta.json stays as it was; the marker still tells the send and the outbox
  // that the recording is over.
  if (!audio::write_meta(folder, *meta)) audio::mark_ended(folder, *meta->ended_at);
  // Only the text has to be safe before the paste; the history entry follows it.
  // A server that took the recording and does not answer must not hold the hot key.
  auto sent = process_recording(
      app, folder, [&app](audio::Meta& done) { (void)mark_history_pending(app, done); },
      dictation_give_way());
  auto done = sent ? audio::read_meta(folder) : std::nullopt;
  const bool text_came = done && done->text && !base::trim(*done->text).empty();
  if (!(text_came && done->history_pending)) core::release_busy_id(core, meta->id);
  if (!sent) return failure(sent.error().kind, sent.error().message);
  if (!text_came) return of_kind(Kind::kNothingUnderstood);
  DictationOutcome outcome;
  outcome.kind = Kind::kText;
  outcome.text = *done->text;
  outcome.original = done->original;
  outcome.material = context && context->material.has_value();
  outcome.formulate = context && context->formulate;
  outcome.history_pending = done->history_pending;
  outcome.recording_id = meta->id;
  return outcome;
}

// Puts the text where the user works; an error text when neither clipboard nor paste went.
std::expected<PasteOutcome, std::string> paste_job(const std::string& text,
                                                   std::optional<std::uint32_t> start_process,
                                                   bool by_pause_limit, bool keep_clipboard) {
  if (by_pause_limit || is_own_window_in_front(start_process)) {
    auto set = set_hand_paste_text(text);
    if (!set) return std::unexpected(set.error());
    return PasteOutcome{true, std::nullopt, *set};
  }
  auto pasted = paste_text(text, !keep_clipboard);
  if (!pasted) return std::unexpected(pasted.error());
  return PasteOutcome{pasted->clipboard_only, pasted->target, pasted->stroke};
}

// True while no newer dictation has started and none records or works.
bool still_current(shell::AppHandle& app, std::uint64_t serial) {
  auto state = app.state<core::Core>().state.lock();
  return state->serial == serial && state->dictation_state == core::DictationState::kIdle;
}

// The outcomes without a text: a counted failure or not, the low tones, and the notice.
void deliver_silence_or_failure(shell::AppHandle& app, const DictationOutcome& outcome,
                                const std::filesystem::path& data_dir, std::uint64_t serial) {
  if (outcome.kind == Kind::kText) return;
  const bool failed = outcome.kind == Kind::kNoSound || outcome.kind == Kind::kFailure;
  std::string label;
  switch (outcome.kind) {
    case Kind::kTooShort:
      label = kTooShortText;
      break;
    case Kind::kNoSound:
      label = kNoSoundText;
      break;
    case Kind::kNothingHeard:
      label = kNothingHeardText;
      break;
    case Kind::kNothingUnderstood:
      label = kNothingUnderstoodText;
      break;
    case Kind::kFailure:
      label = failure_label(outcome.failure);
      break;
    case Kind::kText:
      return;
  }
  if (failed) storage::count_dictation(data_dir, false, api::now_millis());
  core::play_sound(app, audio::kLowTones);
  bar::show_notice(app, failed ? "error" : "info", label, serial);
  if (outcome.kind == Kind::kFailure) {
    account::spawn_me_refresh(app);
    (void)app.emit_to(core::kMainWindow, "changed", base::Json());
  }
}

void deliver_text(shell::AppHandle& app, const DictationOutcome& outcome,
                  const FinishedDictation& finished, const storage::Settings& settings,
                  std::optional<std::uint32_t> start_process,
                  const std::filesystem::path& data_dir) {
  const auto& folder = finished.dictation.folder;
  const bool keep_clipboard = outcome.original.has_value() && outcome.material;
  auto job = app.runtime().spawn_blocking(
      [text = outcome.text, start_process, by_pause = finished.by_pause_limit, keep_clipboard] {
        return paste_job(text, start_process, by_pause, keep_clipboard);
      });
  auto joined = job.get();
  std::expected<PasteOutcome, std::string> pasted =
      joined ? std::move(*joined) : std::unexpected(joined.error());

  if (outcome.history_pending) {
    (void)write_pending_history(app, folder);
    core::release_busy_id(app.state<core::Core>(), outcome.recording_id);
  } else if (settings.history) {
    // The history was switched on while the dictation was sent.
    (void)text::add_history_entry(data_dir, outcome.text, outcome.original, api::now_millis());
  }

  storage::count_dictation(data_dir, pasted.has_value(), api::now_millis());

  const std::uint64_t serial = finished.serial;
  if (!pasted) {
    bar::show_notice(app, "error", kPasteFailedText, serial);
  } else if (pasted->clipboard_only) {
    bar::show_notice(
        app, "info",
        clipboard_notice(finished.by_pause_limit ? kPauseLimitWhat : kClipboardOnlyWhat,
                         pasted->stroke),
        serial);
  } else if (outcome.original) {
    offer_original(app, serial, *outcome.original, pasted->target);
    // A dictation that started during the paste has withdrawn offers before this one opened.
    if (!still_current(app, serial)) core::release_original_hotkey(app, serial);
    bar::show_notice(app, "rewrite", outcome.formulate ? "Ausformuliert" : "Umgeschrieben", serial);
  } else if (outcome.formulate) {
    bar::show_notice(app, "info", kFormulateFailedText, serial);
  } else {
    bar::reset_bar_for(app, serial);  // a dictation started during the paste owns the bar
  }

  const bool pasted_directly = pasted && !pasted->clipboard_only;
  if (!pasted_directly || settings.history) {
    if (settings.archive_days == 0) audio::delete_recording_audio(folder);
  } else {
    audio::remove_recording_folder(folder);
  }
  (void)app.emit_to(core::kMainWindow, "changed", base::Json());
}

void run_completion(shell::AppHandle app, const std::shared_ptr<FinishedDictation>& shared) {
  auto& core = app.state<core::Core>();
  const FinishedDictation& finished = *shared;
  const auto& folder = finished.dictation.folder;

  auto finished_capture = finish_capture_job(app, shared);
  auto context = dictation_context(std::move(finished_capture.context), finished.category,
                                   finished.tone, finished.formulate);

  DictationOutcome outcome;
  if (!finished_capture.capture) {
    outcome = failure(api::ApiErrorClass::Retry, finished_capture.capture.error());
    hand_to_outbox(app, folder, context);
  } else if (auto silent = silence_outcome(*finished_capture.capture)) {
    outcome = of_kind(*silent);
    audio::remove_recording_folder(folder);
  } else {
    outcome = send_recording(app, folder, context);
  }

  storage::Settings settings;
  std::optional<std::uint32_t> start_process;
  {
    auto state = core.state.lock();
    state->dictation_state = core::DictationState::kIdle;
    settings = state->settings;
    start_process = state->target_process;
  }
  // From here a new dictation may start; every notice below carries this dictation's serial.
  const auto data_dir = core.install.data_dir;
  if (outcome.kind == Kind::kText) {
    deliver_text(app, outcome, finished, settings, start_process, data_dir);
  } else {
    deliver_silence_or_failure(app, outcome, data_dir, finished.serial);
  }
}

}  // namespace

std::optional<DictationOutcome::Kind> silence_outcome(const audio::CaptureResult& capture) {
  if (capture.total_seconds < kTooShortSeconds) return Kind::kTooShort;
  if (capture.peak == 0.0f) return Kind::kNoSound;
  if (capture.voiced_seconds < kNothingHeardVoicedSeconds) return Kind::kNothingHeard;
  return std::nullopt;
}

std::optional<audio::ContextFile> dictation_context(std::optional<audio::ContextFile> detected,
                                                    const std::string& category,
                                                    const std::optional<std::string>& tone,
                                                    bool formulate) {
  if (detected) {
    detected->formulate = formulate;
    return detected;
  }
  if (!formulate) return std::nullopt;
  return audio::ContextFile{category, std::nullopt, true, tone};
}

std::string failure_label(const api::SendError& error) {
  switch (error.kind) {
    case api::ApiErrorClass::SignInAgain:
      return std::string(api::kSignInAgainText) + " Die Aufnahme ist gespeichert.";
    case api::ApiErrorClass::Refused:
      return kRefusedText;
    case api::ApiErrorClass::Retry:
    case api::ApiErrorClass::NotSupported:
      break;
  }
  return kSavedForLaterText;
}

void complete_dictation(shell::AppHandle app, FinishedDictation finished) {
  auto shared = std::make_shared<FinishedDictation>(std::move(finished));
  const bool spawned = app.runtime().spawn("dictation-complete", [app, shared]() mutable {
    auto& core = app.state<core::Core>();
    const bool ran = shell::run_guarded("dictation-complete", [&] { run_completion(app, shared); });
    // A broken main lock leaves the program without its state: end it rather than this task.
    if (!ran && core.state.is_poisoned()) shell::exit_after_panic();
  });
  if (!spawned) {
    // The runtime is shutting down: the recording stays as it is and is sent at the next start.
    app.state<core::Core>().state.lock()->dictation_state = core::DictationState::kIdle;
  }
}

}  // namespace wendrova::dictation
