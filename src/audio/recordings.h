// audio: recordings, capture, streams, resampling, tones, volume. Uses text and below.
// The recordings store: one folder per recording inside the data folder's "recordings", each
// with its metadata record Meta stored as meta.json, its audio and a few side files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace wendrova::audio {

enum class RecordingKind { kDictation, kMeeting };
// kRecording: capture under way or interrupted; kPending: recorded, waiting for the server;
// kDone: turned into text.
enum class RecordingState { kRecording, kPending, kDone };

// "dictation", "meeting"; "recording", "pending", "done".
std::string_view kind_name(RecordingKind kind);
std::string_view state_name(RecordingState state);
std::optional<RecordingKind> parse_kind(std::string_view name);
std::optional<RecordingState> parse_state(std::string_view name);

// The dictation context of a recording.
struct ContextFile {
  std::string field;
  std::optional<std::string> material;
  bool formulate = false;
  std::optional<std::string> tone;
};

// One line of a meeting transcript; start and end in seconds from the recording's start.
struct Line {
  std::string speaker;
  double start = 0.0;
  double end = 0.0;
  std::string text;
};

struct NameHint {
  std::string speaker;
  std::string name;
  double confidence = 0.0;
};

struct Section {
  std::string title;
  std::vector<std::string> items;
};

// The protocol of a meeting. An empty template_name or sections list is left out of the file.
struct Summary {
  std::string title;
  std::string summary;
  std::vector<std::string> decisions;
  std::vector<std::string> todos;
  std::vector<std::string> questions;
  std::vector<NameHint> names;
  std::string template_name;  // JSON key "template"
  std::vector<Section> sections;
};

struct Attendee {
  std::string name;
  std::string email;
};

// The calendar event of a meeting.
struct Event {
  std::string title;
  std::vector<Attendee> attendees;
};

// The metadata of one recording. A default-constructed Meta holds the values a missing key
// reads as. Times are milliseconds since 1970.
struct Meta {
  std::string id;
  std::optional<RecordingKind> kind;
  std::optional<RecordingState> state;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> ended_at;
  std::string language;
  bool smooth = false;
  std::vector<std::string> words;
  std::vector<std::string> domains;
  std::optional<ContextFile> context;
  std::optional<std::string> node;  // regional processing server; none means the default one
  std::optional<std::string> text;
  std::optional<std::string> original;
  std::uint32_t transcribed = 0;
  std::vector<Line> lines;
  std::vector<std::pair<std::string, std::string>> last_speakers;
  std::uint32_t speakers = 0;
  std::optional<std::string> me;
  std::optional<Summary> summary;
  std::optional<std::string> template_name;  // JSON key "template"
  std::uint32_t attempts = 0;
  std::uint64_t next_try = 0;
  std::optional<std::string> error;
  bool failed = false;
  bool audio_deleted = false;
  std::optional<Event> event;
  // The text is here but not yet in the history: a dictation pasted before its history entry
  // was written, whose entry the next start writes if the program ended in between.
  bool history_pending = false;
};

// A recording found in the recordings folder.
struct Recording {
  std::filesystem::path folder;
  Meta meta;
};

// Removes a recording's folder with all it holds, as far as it can.
void remove_recording_folder(const std::filesystem::path& folder);

// What the pages are told of a recording that is not there.
inline constexpr std::string_view kRecordingNotFoundText = "Gibt es nicht.";

// Where a meta.json that could not be read is kept.
inline constexpr std::string_view kMetaUnreadableFile = "meta.json.unreadable";

// The markers a meeting's folder gets when its recording ends: "ended" with the end time, for
// the outbox, and "stopped" with the reason when something stopped it.
inline constexpr std::string_view kEndedMarker = "ended";
inline constexpr std::string_view kStoppedMarker = "stopped";

// A recording whose meta.json could not be read: only its folder and what its id tells.
struct UnreadableRecording {
  std::filesystem::path folder;
  std::string id;
  std::uint64_t created_at = 0;  // the id's leading number; 0 when it has none
};

// --- layout ---------------------------------------------------------------------------

// data folder / "recordings". The overload without a folder uses storage::data_dir().
std::filesystem::path recordings_dir(const std::filesystem::path& data_dir);
std::filesystem::path recordings_dir();

// The folder of the recording with this id, which may come from a window or a file: only
// ASCII letters, digits and "-" are taken, so the result never leaves the recordings folder.
// "Gibt es nicht." for any other id or when the folder does not exist.
std::expected<std::filesystem::path, std::string> recording_dir(
    const std::filesystem::path& recordings, std::string_view id);
std::expected<std::filesystem::path, std::string> recording_dir(std::string_view id);
bool is_valid_recording_id(std::string_view id);
// A folder that is a folder itself, not a link to one.
bool is_real_folder(const std::filesystem::path& folder);

// --- meta.json --------------------------------------------------------------------------

// The exact text of meta.json for the record. A number that is not finite (which JSON cannot
// hold) is written as 0.0 so that the file always stays readable.
std::string meta_json_text(const Meta& meta);
base::Json meta_to_json(const Meta& meta);
// The strict reader: a key twice, a wrong type, an unknown kind or state, or a required key
// missing inside a nested record is an error; keys outside the record are skipped.
std::expected<Meta, std::string> parse_meta(std::string_view text);
std::expected<Meta, std::string> meta_from_json(const base::Json& value);

// Readers and writers of the nested records, also for server replies. Numbers must be finite.
// The protocol record has its own in protocol_record.h.
std::expected<ContextFile, std::string> read_context(const base::Json& value);
std::expected<Line, std::string> read_line(const base::Json& value);
std::expected<Event, std::string> read_event(const base::Json& value);
base::Json context_to_json(const ContextFile& context);
base::Json line_to_json(const Line& line);
base::Json event_to_json(const Event& event);

// The most meta.json may hold; write_meta refuses a larger record with kMetaTooLargeText.
inline constexpr std::uint64_t kMetaMaxBytes = 16 << 20;
inline constexpr std::string_view kMetaTooLargeText = "Die Aufnahme wird zu groß zum Speichern.";

// folder/meta.json, or none when it is missing or unreadable.
std::optional<Meta> read_meta(const std::filesystem::path& folder);
// Writes meta.json.tmp, flushes it to the disk and renames it over meta.json, so readers see
// the old or the new record whole. The folder must exist. The error is the system's text.
std::expected<void, std::string> write_meta(const std::filesystem::path& folder, const Meta& meta);

// The folder with all missing parents and its first meta.json; the error is the text the user
// sees: kReadOnlyText where the data folder cannot be written to, else kNoSpaceText.
std::expected<void, std::string> create_recording(const std::filesystem::path& folder,
                                                  const Meta& meta);
// Leaves the "ended" marker with the end time: the capture is over. A meta.json that cannot be
// written (a full disk) no longer keeps the recording in state "recording"; failures ignored.
void mark_ended(const std::filesystem::path& folder, std::uint64_t ended_ms);

// Every readable recording that is not discarded, newest first (equal times keep the folder
// listing's order).
std::vector<Recording> list_recordings(const std::filesystem::path& recordings);

// Every folder that is not discarded whose meta.json is there but cannot be read, or whose
// record was kept aside as meta.json.unreadable and has no meta.json since; newest first. Such
// a meta.json is moved aside first, with one line on standard error, so that its audio stays
// visible to the user instead of silently leaving every list.
std::vector<UnreadableRecording> list_unreadable_recordings(
    const std::filesystem::path& recordings);
// The folder as an unreadable recording, or none when its meta.json reads or it has none.
std::optional<UnreadableRecording> unreadable_recording(const std::filesystem::path& folder);

// Fills meta.event of a meeting without one from the folder's event.json (in memory only).
void load_event(const std::filesystem::path& folder, Meta& meta);

// --- markers, audio, disk ----------------------------------------------------------------

// Creates the empty marker "discarded"; failures are ignored.
void mark_discarded(const std::filesystem::path& folder);
// True when anything named "discarded" exists in the folder.
bool is_discarded(const std::filesystem::path& folder);
// Deletes seg-*, segments.txt and levels.bin; everything else stays. Failures are ignored.
void delete_recording_audio(const std::filesystem::path& folder);
// Bytes free for the user on the folder's volume; none when the query fails.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& folder);
// DD.MM.YYYY of a time in ms since 1970, taken as UTC.
std::string format_date(std::uint64_t ms);

// --- walking one folder ------------------------------------------------------------------

// The entries of one folder, one at a time; no descent into sub-folders. Links are never
// followed: a folder that is a link lists nothing, and entries that are links are skipped, so
// no clean-up reaches past the data folder.
class FolderListing {
 public:
  explicit FolderListing(const std::filesystem::path& folder);
  // The next entry's path; unreadable entries are skipped, and a folder that cannot be
  // listed gives none at once.
  std::optional<std::filesystem::path> next();

 private:
  std::filesystem::directory_iterator it_;
};

std::optional<std::filesystem::path> walk_next(FolderListing& listing);

// A recording that cannot get its folder or first file fails with this.
inline constexpr const char* kNoSpaceText = "Kein Speicherplatz für die Aufnahme.";
inline constexpr std::string_view kReadOnlyText =
    "Der Ordner für die Aufnahmen ist schreibgeschützt. Die Aufnahme kann nicht gespeichert "
    "werden.";

// The decimal Unix ms, "-", and eight hex digits of the clock's nanoseconds mixed with the
// process id.
std::string new_recording_id(std::uint64_t now_ms);

}  // namespace wendrova::audio
