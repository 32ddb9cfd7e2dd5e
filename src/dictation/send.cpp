#include "dictation/send.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "app/core.h"
#include "audio/recordings.h"
#include "audio/segments.h"
#include "shell/app.h"

namespace wendrova::dictation {
namespace {

// By attempt number 1, 2, 3, 4; the last also serves every later attempt.
constexpr std::array<std::uint64_t, 5> kRetryWaitsMs = {5'000, 15'000, 60'000, 300'000, 900'000};

// The number of segments a recording holds: the highest listed number plus one.
std::uint32_t segment_count(const std::filesystem::path& folder) {
  std::uint32_t count = 0;
  for (const auto& entry : audio::read_segments(folder)) {
    if (entry.number == std::numeric_limits<std::uint32_t>::max()) return entry.number;
    count = std::max(count, entry.number + 1);
  }
  return count;
}

SendResult dictation_step(const std::filesystem::path& folder, audio::Meta& meta,
                          const ProcessingService& service) {
  // No state: recorded whole by a version that wrote none; it waits like a pending one.
  if (meta.state && *meta.state != audio::RecordingState::kPending)
    return SendOutcome::nothing_sent;
  auto upload = wav_upload(folder, 0, segment_count(folder));
  if (!upload) return std::unexpected(SendError{api::ApiErrorClass::Retry, upload.error()});
  auto result = send_dictation(*upload, meta, service);
  if (!result) return std::unexpected(SendError{result.error().kind, result.error().text});
  meta.text = std::move(result->text);
  meta.original = std::move(result->original);
  meta.context.reset();
  meta.state = audio::RecordingState::kDone;
  return SendOutcome::finished;
}

void record_result(audio::Meta& meta, const SendResult& result, std::uint64_t now) {
  if (result) {
    meta.attempts = 0;
    meta.error.reset();
    meta.next_try = 0;
    meta.failed = false;
    return;
  }
  if (meta.attempts < std::numeric_limits<std::uint32_t>::max()) ++meta.attempts;
  meta.error = send_error_text(result.error());
  meta.failed = result.error().kind == api::ApiErrorClass::Refused;
  meta.next_try = now + retry_wait_ms(result.error().kind, meta.attempts);
}

}  // namespace

std::string send_error_text(const SendError& error) {
  switch (error.kind) {
    case api::ApiErrorClass::Retry:
      return error.message + " Wird nachgeholt.";
    case api::ApiErrorClass::NotSupported:
      return "Der Server kann das noch nicht. Wird nachgeholt.";
    case api::ApiErrorClass::SignInAgain:
      return std::string(api::kSignInAgainText) + " Danach wird es nachgeholt.";
    case api::ApiErrorClass::Refused:
      break;
  }
  return "Der Server nimmt diese Aufnahme nicht an: " + error.message +
         " Die Aufnahme bleibt gespeichert.";
}

std::uint64_t retry_wait_ms(api::ApiErrorClass kind, std::uint32_t attempts) {
  if (kind == api::ApiErrorClass::NotSupported || kind == api::ApiErrorClass::SignInAgain) {
    return kNotSupportedWaitMs;
  }
  const std::size_t index = std::clamp<std::size_t>(attempts, 1, kRetryWaitsMs.size()) - 1;
  return kRetryWaitsMs[index];
}

SendResult send_stored_recording(const std::filesystem::path& folder,
                                 const ProcessingService& service, std::uint64_t now) {
  if (audio::is_discarded(folder)) return SendOutcome::nothing_sent;
  auto meta = audio::read_meta(folder);
  if (!meta) return SendOutcome::nothing_sent;
  if (meta->state == audio::RecordingState::kDone) return SendOutcome::finished;
  if (meta->failed) return SendOutcome::nothing_sent;
  if (meta->kind == audio::RecordingKind::kMeeting) {
    // Left as it is on disk, so a build that can send meetings finds it untouched.
    return std::unexpected(
        SendError{api::ApiErrorClass::Retry, std::string(kMeetingsUnavailableText)});
  }

  SendResult result = dictation_step(folder, *meta, service);
  record_result(*meta, result, now);
  if (auto written = audio::write_meta(folder, *meta); !written) {
    return std::unexpected(SendError{api::ApiErrorClass::Retry, std::string(api::kSaveFailedText)});
  }
  return result;
}

SendResult process_recording(shell::AppHandle& app, const std::filesystem::path& folder) {
  auto& core = app.state<app::Core>();
  ProcessingService service;
  {
    auto state = core.state.lock();
    service.settings = state->settings;
  }
  service.client = core.api;
  service.store = core.install;
  service.data_dir = core.install.data_dir;
  while (true) {
    SendResult result = send_stored_recording(folder, service, api::now_millis());
    if (!result || *result != SendOutcome::batch_sent) return result;
  }
}

}  // namespace wendrova::dictation
