/*
 * Turns stored recordings into the values that the meeting list and the detail page show. List
 * rows come from the meta and the files in the recording's folder; the detail adds share status,
 * protocol, transcript and speakers with suggested names. The building functions work only from
 * what they are given or read from the folder, while meeting_detail gathers their inputs and may
 * start a background refresh of the team policy. The event must be loaded into the meta before a
 * row is built, as the title can depend on it.
 */
#include "meetings/meeting_views.h"

#include <algorithm>
#include <cmath>

#include "audio/segments.h"
#include "base/utf8.h"
#include "core/core.h"
#include "meetings/meeting_control.h"
#include "meetings/meeting_event.h"
#include "meetings/protocol_markdown.h"
#include "platform/platform.h"
#include "shell/app.h"

namespace wendrova::meetings {
namespace {

// The error text a recording ended with; anything longer is not that.
constexpr std::uint64_t kStoppedMaxBytes = 64 << 10;
constexpr double kMinHintConfidence = 0.5;

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::optional<std::string> stopped_text(const std::filesystem::path& folder) {
  auto bytes = platform::files().read_file(folder / audio::kStoppedMarker, kStoppedMaxBytes);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Prefers the summed segments. If they add up to 0 and the recording has ended, the end of the
// last transcript line serves, and without lines the wall-clock span: created at 1,000,000 ms and
// ended at 1,090,500 ms gives 90.5 s. An end before the start gives 0 instead of wrapping around.
double meeting_seconds(const std::filesystem::path& folder, const audio::Meta& meta) {
  double seconds = 0;
  for (const auto& entry : audio::read_segments(folder)) seconds += entry.seconds;
  if (seconds != 0 || !meta.ended_at) return seconds;
  if (!meta.lines.empty()) return meta.lines.back().end;
  if (*meta.ended_at < meta.created_at) return 0;
  return static_cast<double>(*meta.ended_at - meta.created_at) / 1000.0;
}

// Closing a meeting writes the ended marker but leaves the meta's state alone, so the marker
// decides: without it a recording is "running", with it the row moves on to "working". A failure
// outranks a plain error, which shows as "waiting".
std::string row_status(const std::filesystem::path& folder, const audio::Meta& meta) {
  if (meta.state == audio::RecordingState::kDone) return "done";
  if (meta.state == audio::RecordingState::kRecording &&
      !file_exists(folder / audio::kEndedMarker)) {
    return "running";
  }
  if (meta.failed) return "failed";
  if (!meta.error) return "working";
  return "waiting";
}

std::string company_suffix(const account::TeamPolicy& policy) {
  if (policy.to != "company" || !policy.domain) return "";
  return " aus deiner Firma (@" + *policy.domain + ")";
}

std::string sent_text(std::size_t count, const std::optional<std::uint64_t>& expires_at) {
  std::string text = "An " + participants_text(count) + " geschickt.";
  if (expires_at) text += " Der Link gilt bis zum {datum}.";
  return text;
}

// The sentence for a finished meeting that has a share, under a team rule.
std::string share_text(const Share& share, const account::TeamPolicy& policy, std::uint64_t now) {
  // The order decides when several conditions hold: a failure with recipients pending comes first,
  // then a share still under way, then what was sent. So a share stopped after two of five
  // deliveries reports the two, not that nothing was sent.
  const std::size_t n = share.pending.size();
  if (n > 0 && share.failed) return share.error.value_or("");
  if (n > 0 && !share.stopped) {
    if (now < share.due) {
      return "Das Protokoll geht um {zeit} Uhr an " + participants_text(n) +
             company_suffix(policy) + ". Bis dahin kannst du noch Sprecher benennen.";
    }
    if (!share.error) return "Das Protokoll geht gerade an " + participants_text(n) + " …";
    return "Das Protokoll an " + participants_text(n) + " ist noch nicht raus. " + *share.error;
  }
  if (!share.sent.empty()) return sent_text(share.sent.size(), share.expires_at);
  if (share.stopped) return "Das Protokoll wurde nicht verschickt.";
  if (share.automatic && share.failed) return share.error.value_or("");
  if (share.automatic) {
    return "Im Termin war niemand" + company_suffix(policy) +
           ", der das Protokoll automatisch bekommt.";
  }
  return "";
}

// The text up to the first white space after leading white space.
std::string first_word(std::string_view name) {
  std::string word;
  for (char32_t c : base::decode_utf8(base::trim_start(name))) {
    if (base::is_white_space(c)) break;
    base::append_utf8(word, c);
  }
  return word;
}

// The hint may be a full name or just a first name: "anna" matches an attendee whose first word is
// "Anna". The caller has already lowered the hint.
bool name_matches(std::string_view attendee, const std::string& hint_lower) {
  return base::to_lower(attendee) == hint_lower ||
         base::to_lower(first_word(attendee)) == hint_lower;
}

bool is_chosen_name(const audio::SpeakerNames& names, std::string_view name) {
  return std::ranges::any_of(names, [&](const auto& entry) {
    return base::equal_ignoring_ascii_case(entry.second, name);
  });
}

std::optional<std::string> hint_for(const audio::Meta& meta, const std::string& label) {
  if (!meta.summary) return std::nullopt;
  for (const auto& hint : meta.summary->names) {
    // Negated so that a NaN confidence is skipped as well as a low one. The first hint that passes
    // decides; if its name is blank, the label has no hint.
    if (hint.speaker != label || !(hint.confidence >= kMinHintConfidence)) continue;
    auto name = base::trim(hint.name);
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

struct Suggestion {
  std::optional<std::string> name;
  bool from_calendar = false;
};

// A hint from the protocol comes first and is exchanged for the calendar's spelling only if
// exactly one attendee matches; with two attendees called Anna the bare hint stays. Without a
// hint, a name follows by elimination alone: a single attendee and a single label besides the
// owner's.
Suggestion suggest_name(const audio::Meta& meta, const std::string& label,
                        const std::vector<std::string>& attendees, std::size_t other_labels) {
  Suggestion out;
  if (auto hint = hint_for(meta, label)) {
    out.name = *hint;
    const std::string hint_lower = base::to_lower(*hint);
    std::vector<const std::string*> matches;
    for (const auto& attendee : attendees) {
      if (name_matches(attendee, hint_lower)) matches.push_back(&attendee);
    }
    if (matches.size() == 1) {
      out.name = *matches.front();
      out.from_calendar = true;
    }
  } else if (attendees.size() == 1 && other_labels == 1) {
    out.name = attendees.front();
    out.from_calendar = true;
  }
  return out;
}

}  // namespace

MeetingRow meeting_rows(const std::filesystem::path& folder, const audio::Meta& meta) {
  MeetingRow row;
  row.id = meta.id;
  std::optional<std::string> title;
  if (meta.summary) title = meta.summary->title;
  row.title = meeting_title(title, meta);
  row.created_at = meta.created_at;
  row.seconds = meeting_seconds(folder, meta);
  row.status = row_status(folder, meta);
  row.error = meta.error;
  row.audio_deleted = meta.audio_deleted;
  row.stopped = stopped_text(folder);
  return row;
}

std::vector<MeetingRow> list_meetings(const std::filesystem::path& recordings) {
  std::vector<MeetingRow> rows;
  for (auto& recording : audio::list_recordings(recordings)) {
    if (recording.meta.kind != audio::RecordingKind::kMeeting) continue;
    audio::load_event(recording.folder, recording.meta);
    rows.push_back(meeting_rows(recording.folder, recording.meta));
  }
  return rows;
}

ShareView share_view(const audio::Meta& meta, const std::optional<Share>& share,
                     const std::optional<account::TeamPolicy>& policy,
                     const std::vector<std::string>& own, std::uint64_t now, bool state_unknown) {
  ShareView view;
  // Stands unless a later branch replaces it, so it is what the page shows when no share could be
  // read, with or without a policy.
  if (!share && state_unknown && is_finished_meeting(meta)) view.text = kShareUnknownText;
  if (!policy) {
    if (share && !share->sent.empty()) {
      view.text = sent_text(share->sent.size(), share->expires_at);
      view.sent = share->sent.size();
      view.expires_at = share->expires_at;
    }
    return view;
  }
  if (!is_finished_meeting(meta)) return view;
  view.can_send = true;
  view.suggestions = share_suggestions(meta, share, *policy, own);
  if (!share) return view;
  view.text = share_text(*share, *policy, now);
  // When now reaches due the waiting ends, in step with share_text, which then says that the
  // protocol is going out.
  view.waiting = !share->pending.empty() && !share->stopped && !share->failed && now < share->due;
  view.sent = share->sent.size();
  view.due = share->due;
  view.expires_at = share->expires_at;
  return view;
}

std::vector<std::string> attendee_names(const audio::Meta& meta,
                                        const std::optional<std::string>& calendar_email) {
  std::vector<std::string> names;
  if (!meta.event) return names;
  for (const auto& attendee : meta.event->attendees) {
    // The calendar's owner is recognised by address and left out, so that with a single partner
    // the elimination in suggest_name sees one attendee.
    if (calendar_email && base::equal_ignoring_ascii_case(*calendar_email, attendee.email))
      continue;
    if (base::trim(attendee.name).empty()) continue;
    if (std::ranges::find(names, attendee.name) != names.end()) continue;
    names.push_back(attendee.name);
  }
  return names;
}

std::vector<SpeakerView> speaker_views(const audio::Meta& meta, const audio::SpeakerNames& names,
                                       const std::vector<std::string>& attendees) {
  // Distinct labels besides the owner's, collected before the main loop because suggest_name needs
  // the final count already at the first speaker. When meta.me is unset, every label counts.
  std::vector<std::string> others;
  for (const auto& line : meta.lines) {
    if (meta.me && line.speaker == *meta.me) continue;
    if (std::ranges::find(others, line.speaker) == others.end()) others.push_back(line.speaker);
  }
  std::vector<SpeakerView> speakers;
  for (const auto& line : meta.lines) {
    // A line whose end lies before its start adds 0 instead of shortening the speaker's total.
    const double length = std::max(line.end - line.start, 0.0);
    // Speakers appear in the order of their first line; lines from 0 to 4 s and from 10 to 13 s
    // with the same label give one entry of 7 s.
    auto known = std::ranges::find(speakers, line.speaker, &SpeakerView::label);
    if (known != speakers.end()) {
      known->seconds += length;
      continue;
    }
    SpeakerView speaker;
    speaker.label = line.speaker;
    speaker.name = audio::speaker_display_name(line.speaker, meta.me, &names);
    speaker.me = meta.me && *meta.me == line.speaker;
    speaker.named = names.contains(line.speaker);
    speaker.seconds = length;
    if (!speaker.me && !speaker.named) {
      auto suggestion = suggest_name(meta, line.speaker, attendees, others.size());
      if (suggestion.name && !is_chosen_name(names, *suggestion.name)) {
        speaker.suggestion = std::move(suggestion.name);
        speaker.from_calendar = suggestion.from_calendar;
      }
    }
    speakers.push_back(std::move(speaker));
  }
  return speakers;
}

std::expected<MeetingDetail, std::string> meeting_detail(shell::AppHandle& app,
                                                         std::string_view id) {
  auto& core = app.state<core::Core>();
  auto folder = audio::recording_dir(audio::recordings_dir(core.install.data_dir), id);
  if (!folder) return std::unexpected(folder.error());
  auto meta = audio::read_meta(*folder);
  if (!meta) return std::unexpected(std::string(audio::kRecordingNotFoundText));
  audio::load_event(*folder, *meta);
  const audio::SpeakerNames names = audio::read_speaker_names(*folder);
  const std::uint64_t now = api::now_millis();

  std::optional<account::TeamPolicy> policy;
  auto cache = account::team_policy_cache();
  if (cache) policy = cache->policy;
  const std::uint64_t age = cache && now > cache->fetched_at ? now - cache->fetched_at : 0;
  if (!cache || age >= account::kTeamPolicyFreshMs) {
    shell::AppHandle handle = app;
    // This answer uses the cached policy, even an old one, so the page does not wait for the
    // refresh; its result can only serve a later call.
    app.runtime().spawn("team-policy", [handle, now, policy]() mutable {
      account::refresh_team_policy(handle, now, policy);
    });
  }

  const std::vector<std::string> own = own_addresses(core);
  const std::optional<std::string> calendar = calendar_email(core);
  const std::vector<std::string> attendees = attendee_names(*meta, calendar);

  MeetingDetail detail;
  detail.view = meeting_rows(*folder, *meta);
  auto share = read_share_store(*folder);
  // The unknown state is looked up only without a share, as share_view ignores it otherwise.
  detail.share = share_view(*meta, share, policy, own, now, !share && share_state_unknown(*folder));
  detail.summary = audio::named_summary(*meta, names);
  detail.markdown = protocol_markdown(*meta, names, audio::format_date(meta->created_at));
  detail.speakers = speaker_views(*meta, names, attendees);
  for (const auto& name : attendees) {
    // Names already given to a speaker drop out of the choice, compared without regard to ASCII
    // case.
    if (!is_chosen_name(names, name)) detail.attendees.push_back(name);
  }
  for (const auto& line : meta->lines) {
    detail.lines.push_back({audio::speaker_display_name(line.speaker, meta->me, &names), line.start,
                            line.end, line.text});
  }
  return detail;
}

}  // namespace wendrova::meetings
