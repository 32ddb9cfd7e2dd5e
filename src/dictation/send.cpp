#include "dictation/send.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>

#include "account/account.h"
#include "api/protocol_request.h"
#include "api/transcription.h"
#include "audio/recordings.h"
#include "audio/recordings_cleanup.h"
#include "audio/segments.h"
#include "audio/speakers.h"
#include "base/utf8.h"
#include "core/core.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "text/history.h"

namespace wendrova::dictation {
namespace {

constexpr std::string_view kUnclosedPartText =
    "Kein Speicherplatz mehr: Die Aufnahme wird fertig gespeichert, sobald wieder Platz ist.";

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
                          const api::ProcessingService& service) {
  // No state: recorded whole by a version that wrote none; it waits like a pending one.
  if (meta.state && *meta.state != audio::RecordingState::kPending)
    return SendOutcome::nothing_sent;
  auto upload = api::streamed_wav_upload(folder, 0, segment_count(folder));
  if (!upload) return std::unexpected(api::SendError{api::ApiErrorClass::Retry, upload.error()});
  auto result = api::send_dictation(*upload, meta, service);
  if (!result) return std::unexpected(api::SendError{result.error().kind, result.error().text});
  meta.text = std::move(result->text);
  meta.original = std::move(result->original);
  meta.context.reset();
  meta.state = audio::RecordingState::kDone;
  return SendOutcome::finished;
}

api::SendError api_failure(const api::ApiError& error) {
  return api::SendError{error.kind, error.text};
}

// The end time in the "ended" marker: decimal digits with an optional "+"; anything else, or a
// marker that cannot be read, gives now.
std::uint64_t ended_marker_time(const std::filesystem::path& marker, std::uint64_t now) {
  constexpr std::uint64_t kMarkerMaxBytes = 4096;
  auto bytes = platform::files().read_file(marker, kMarkerMaxBytes);
  if (!bytes) return now;
  std::string_view text = base::trim(*bytes);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return now;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return now;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return now;
    value = value * 10 + digit;
  }
  return value;
}

// One batch of at most ten new parts (plus the one before them), or the protocol once every
// part is transcribed and the meeting has ended.
SendResult meeting_step(const std::filesystem::path& folder, audio::Meta& meta,
                        const api::ProcessingService& service) {
  const bool pending = meta.state == audio::RecordingState::kPending;
  const auto parts = audio::read_segments(folder);
  const std::uint32_t t = meta.transcribed;
  const std::uint32_t count = segment_count(folder);
  if (t < count && (count - t >= api::kBatchParts || pending)) {
    const std::uint32_t end = std::min(count, t + api::kBatchParts);
    const std::uint32_t start = t == 0 ? 0 : t - 1;
    const double overlap = audio::parts_seconds(parts, start, t);
    const double offset = audio::parts_seconds(parts, 0, start);
    // Only this batch's parts are read, and those while they are sent.
    auto upload = api::streamed_wav_upload(folder, start, end);
    if (!upload) return std::unexpected(api::SendError{api::ApiErrorClass::Retry, upload.error()});
    api::MeetingBatch batch;
    batch.recording_id = meta.id;
    batch.lang = meta.language;
    batch.words = meta.words;
    batch.overlap_seconds = overlap;
    batch.node = meta.node;
    batch.batch = t / api::kBatchParts;
    auto segments = api::send_meeting_batch(service, *upload, batch);
    if (!segments) return std::unexpected(api_failure(segments.error()));
    for (auto& line : api::merge_batch(meta, *segments, offset, overlap)) {
      meta.lines.push_back(std::move(line));
    }
    meta.transcribed = end;
    meta.me = audio::speaker_level_stats(meta.lines, audio::read_levels(folder));
    return SendOutcome::batch_sent;
  }
  if (t < count || !pending) return SendOutcome::nothing_sent;
  if (meta.summary || meta.lines.empty()) {
    meta.state = audio::RecordingState::kDone;
    return SendOutcome::finished;
  }
  api::SummaryRequest request;
  request.transcript = api::transcript_text(meta);
  request.lang = meta.language;
  request.recording_id = meta.id;
  request.node = meta.node;
  request.template_name = meta.template_name ? meta.template_name : service.choose_template();
  auto summary = api::request_summary(service, request);
  if (!summary) return std::unexpected(api_failure(summary.error()));
  if (!summary->template_name.empty()) {
    meta.template_name = summary->template_name;
  } else {
    meta.template_name = request.template_name;
  }
  meta.summary = std::move(*summary);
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
  meta.error = api::send_error_text(result.error());
  meta.failed = result.error().kind == api::ApiErrorClass::Refused;
  meta.next_try = now + api::retry_wait_ms(result.error().kind, meta.attempts);
}

// Answers that would grow meta.json past what it can be read back with are not taken: the
// record stays as it was before the step, marked refused, so no send repeats it for ever.
SendResult refuse_oversized(const std::filesystem::path& folder, std::uint64_t now) {
  const api::SendError refused{api::ApiErrorClass::Refused, std::string(audio::kMetaTooLargeText)};
  if (auto stored = audio::read_meta(folder)) {
    record_result(*stored, std::unexpected(refused), now);
    (void)audio::write_meta(folder, *stored);
  }
  return std::unexpected(refused);
}

}  // namespace

SendResult send_stored_recording(const std::filesystem::path& folder,
                                 const api::ProcessingService& service, std::uint64_t now) {
  if (audio::is_discarded(folder)) return SendOutcome::nothing_sent;
  auto meta = audio::read_meta(folder);
  if (!meta) return SendOutcome::nothing_sent;
  if (meta->state == audio::RecordingState::kDone) return SendOutcome::finished;
  if (meta->failed) return SendOutcome::nothing_sent;
  const bool meeting = meta->kind == audio::RecordingKind::kMeeting;
  // The marker says the capture is over also where meta.json could not be written then.
  if (meta->state == audio::RecordingState::kRecording) {
    const auto marker = folder / audio::kEndedMarker;
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(marker, ec))) {
      meta->state = audio::RecordingState::kPending;
      meta->ended_at = ended_marker_time(marker, now);
    }
  }
  // A capture cut off by a full disk leaves its last part open; until that is closed the
  // recording is not whole, and nothing may be sent or marked done without it.
  if (meta->state != audio::RecordingState::kRecording && !audio::repair_segments(folder)) {
    const api::SendError unclosed{api::ApiErrorClass::Retry, std::string(kUnclosedPartText)};
    record_result(*meta, std::unexpected(unclosed), now);
    (void)audio::write_meta(folder, *meta);
    return std::unexpected(unclosed);
  }
  audio::load_event(folder, *meta);

  SendResult result =
      meeting ? meeting_step(folder, *meta, service) : dictation_step(folder, *meta, service);
  record_result(*meta, result, now);
  if (!meeting && result && *result == SendOutcome::finished && service.before_done) {
    service.before_done(*meta);
  }
  if (auto written = audio::write_meta(folder, *meta); !written) {
    if (written.error() == audio::kMetaTooLargeText) return refuse_oversized(folder, now);
    return std::unexpected(
        api::SendError{api::ApiErrorClass::Retry, std::string(api::kSaveFailedText)});
  }
  return result;
}

namespace {
// A server busy with a long dictation sends nothing while it works; a minute of that is more
// than a working server needs.
std::atomic<std::int64_t> g_give_way_ms{60'000};
}  // namespace

std::chrono::milliseconds dictation_give_way() {
  return std::chrono::milliseconds(g_give_way_ms.load());
}

void set_dictation_give_way(std::chrono::milliseconds wait) { g_give_way_ms = wait.count(); }

SendResult process_recording(shell::AppHandle& app, const std::filesystem::path& folder,
                             std::function<void(audio::Meta&)> before_done,
                             std::chrono::milliseconds give_way) {
  auto& core = app.state<core::Core>();
  api::ProcessingService service;
  {
    auto state = core.state.lock();
    service.settings = state->settings;
  }
  service.team_template = account::team_meeting_template();
  service.client = core.api;
  service.store = core.install;
  service.data_dir = core.install.data_dir;
  service.before_done = std::move(before_done);
  service.dictate_stall_ms = static_cast<long>(give_way.count());
  while (true) {
    SendResult result = send_stored_recording(folder, service, api::now_millis());
    if (!result || *result != SendOutcome::batch_sent) return result;
  }
}

namespace {
bool history_wanted(shell::AppHandle& app, const audio::Meta& meta) {
  if (!app.state<core::Core>().state.lock()->settings.history) return false;
  return !base::trim(meta.text.value_or("")).empty();
}
}  // namespace

bool enter_in_history(shell::AppHandle& app, const audio::Meta& meta) {
  if (!history_wanted(app, meta)) return false;
  const std::uint64_t at = meta.ended_at.value_or(meta.created_at);
  return text::add_history_entry(app.state<core::Core>().install.data_dir, *meta.text,
                                 meta.original, at)
      .has_value();
}

bool mark_history_pending(shell::AppHandle& app, audio::Meta& meta) {
  meta.history_pending = history_wanted(app, meta);
  return meta.history_pending;
}

bool write_pending_history(shell::AppHandle& app, const std::filesystem::path& folder) {
  auto meta = audio::read_meta(folder);
  if (!meta || !meta->history_pending) return false;
  const bool entered = enter_in_history(app, *meta);
  if (!entered && history_wanted(app, *meta)) return false;
  meta->history_pending = false;
  (void)audio::write_meta(folder, *meta);
  return entered;
}

}  // namespace wendrova::dictation
