// The end of a dictation: the capture stops, the silence checks decide whether anything was
// said, the recording is sent, and the text goes into the history and into the application
// the user dictated into (or onto the clipboard), with the bar's notice and the tones.
#pragma once

#include <optional>
#include <string>

#include "audio/capture.h"
#include "audio/recordings.h"
#include "dictation/dictation.h"
#include "dictation/send.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::dictation {

inline constexpr double kTooShortSeconds = 0.5;
inline constexpr double kNothingHeardVoicedSeconds = 0.3;

inline constexpr const char* kTooShortText = "Zu kurz";
inline constexpr const char* kNoSoundText = "Kein Ton vom Mikrofon. Ist es erlaubt?";
inline constexpr const char* kNothingHeardText = "Nichts gehört";
inline constexpr const char* kNothingUnderstoodText = "Nichts verstanden";
inline constexpr const char* kSavedForLaterText = "Gespeichert. Der Text wird nachgeholt.";
inline constexpr const char* kRefusedText =
    "Der Server nahm die Aufnahme nicht an. Sie ist gespeichert, siehe Verlauf.";
inline constexpr const char* kPasteFailedText = "Einfügen ging nicht. Der Text steht im Verlauf.";
inline constexpr const char* kFormulateFailedText =
    "Ausformulieren ging gerade nicht. Dein Text steht da, wie gesagt.";
inline constexpr const char* kCaptureAbortedText = "Aufnahme abgebrochen.";
inline constexpr const char* kRecordingMissingText = "Aufnahme fehlt.";

// How a finished dictation ended.
struct DictationOutcome {
  enum class Kind { kText, kTooShort, kNoSound, kNothingHeard, kNothingUnderstood, kFailure };
  Kind kind = Kind::kFailure;
  std::string text;
  std::optional<std::string> original;
  bool material = false;
  bool formulate = false;
  // meta.json holds the text and marks its history entry as still to be written; the
  // recording's busy id stays claimed until that is done.
  bool history_pending = false;
  std::string recording_id;
  api::SendError failure;
};

// The silence checks in their order; none when the recording may hold speech.
std::optional<DictationOutcome::Kind> silence_outcome(const audio::CaptureResult& capture);

// The context a dictation is sent with: the context thread's result with the dictation's
// formulate flag; without one, only a formulating dictation gets a context of its category.
std::optional<audio::ContextFile> dictation_context(std::optional<audio::ContextFile> detected,
                                                    const std::string& category,
                                                    const std::optional<std::string>& tone,
                                                    bool formulate);

// The bar's label for a failed send (or capture) by its class.
std::string failure_label(const api::SendError& error);

// Runs the completion of a finished dictation as a task of the runtime and returns at once.
void complete_dictation(shell::AppHandle app, FinishedDictation finished);

}  // namespace wendrova::dictation
