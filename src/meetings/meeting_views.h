// What the Meetings page is given: one row per meeting for the list, and for one meeting its
// detail (the row, the sending state of its protocol, the protocol and transcript with the
// chosen speaker names, the speakers with a name suggestion each, the Markdown and the
// attendee names offered while naming). Building a view writes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "audio/recordings.h"
#include "audio/speakers.h"
#include "meetings/protocol_share.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::meetings {

// One meeting of the meeting list, also the head of its detail.
struct MeetingRow {
  std::string id;
  std::string title;
  std::uint64_t created_at = 0;
  double seconds = 0;
  std::string status;  // "running", "working", "waiting", "failed", "done"
  std::optional<std::string> error;
  bool audio_deleted = false;
  std::optional<std::string> stopped;
  bool operator==(const MeetingRow&) const = default;
};

// One speaker of a meeting's transcript.
struct SpeakerView {
  std::string label;
  std::string name;
  bool me = false;
  bool named = false;
  double seconds = 0;
  std::optional<std::string> suggestion;
  bool from_calendar = false;
  bool operator==(const SpeakerView&) const = default;
};

// The sending state shown under the protocol. text may hold "{zeit}" (due as local time) and
// "{datum}" (the local date of expires_at), which the page fills in.
struct ShareView {
  std::string text;
  std::uint64_t due = 0;
  std::optional<std::uint64_t> expires_at;
  bool waiting = false;
  bool can_send = false;
  std::uint64_t sent = 0;
  std::vector<std::string> suggestions;
  bool operator==(const ShareView&) const = default;
};

struct MeetingDetail {
  MeetingRow view;
  ShareView share;
  std::optional<audio::Summary> summary;  // with display names
  std::vector<audio::Line> lines;         // speakers as display names
  std::vector<SpeakerView> speakers;
  std::string markdown;
  std::vector<std::string> attendees;
};

// The row of a meeting folder and its Meta. Never fails: missing side files count as absent.
MeetingRow meeting_rows(const std::filesystem::path& folder, const audio::Meta& meta);
// Every stored meeting, newest first.
std::vector<MeetingRow> list_meetings(const std::filesystem::path& recordings);

// The sending state for the page, from the stored share, the team's rule (none without one)
// and the user's own addresses, at time now. Without a share, state_unknown says that the
// stored one could not be read (share_state_unknown), which the text tells the user.
ShareView share_view(const audio::Meta& meta, const std::optional<Share>& share,
                     const std::optional<account::TeamPolicy>& policy,
                     const std::vector<std::string>& own, std::uint64_t now,
                     bool state_unknown = false);
// The names of the calendar event's attendees, in order, without the calendar's own address,
// blank names and repeats.
std::vector<std::string> attendee_names(const audio::Meta& meta,
                                        const std::optional<std::string>& calendar_email);
// One entry per label in order of first appearance, with its talking time and a suggestion
// from the protocol's hints and the attendee names.
std::vector<SpeakerView> speaker_views(const audio::Meta& meta, const audio::SpeakerNames& names,
                                       const std::vector<std::string>& attendees);

// The detail of one meeting. Starts a background refresh of the team's rule when the cached
// one is missing or older than ten minutes.
std::expected<MeetingDetail, std::string> meeting_detail(shell::AppHandle& app,
                                                         std::string_view id);

}  // namespace wendrova::meetings
