// What the scans of the recordings folder need of each recording, kept between scans: a
// folder is read again only when the system says that its record or markers changed, so a
// scan costs the same with thousands of recordings as with a few. Changes made by any process
// are seen; where the system gives no watch, every scan reads every folder as before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/recordings.h"

namespace wendrova::platform {
class FolderWatch;
}

namespace wendrova::audio {

// The fields of Meta that decide what happens to a recording, named as in Meta.
struct RecordingSummary {
  std::filesystem::path folder;
  std::string id;
  std::optional<RecordingKind> kind;
  std::optional<RecordingState> state;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> ended_at;
  std::uint64_t next_try = 0;
  std::optional<std::string> error;
  bool failed = false;
  bool audio_deleted = false;
  bool history_pending = false;
};

RecordingSummary summarize(const std::filesystem::path& folder, const Meta& meta);

class RecordingIndex {
 public:
  explicit RecordingIndex(std::filesystem::path recordings);
  ~RecordingIndex();
  RecordingIndex(const RecordingIndex&) = delete;
  RecordingIndex& operator=(const RecordingIndex&) = delete;

  const std::filesystem::path& folder() const { return recordings_; }
  using Keep = std::function<bool(const RecordingSummary&)>;
  // What list_recordings lists, as summaries, newest first (equal times in name order); with
  // keep, only those it keeps, so a scan that wants few copies few.
  std::vector<RecordingSummary> list(const Keep& keep = nullptr);
  // The same among the recordings that are not done or whose history entry is still to be
  // written, which are few however many are stored: what the outbox and the main window look
  // for is among them.
  std::vector<RecordingSummary> list_unfinished(const Keep& keep = nullptr);
  // Among those, the ones the outbox may still send or enter in the history: a recording the
  // server refused waits for the user, and a resend writes its record anew. An idle outbox
  // cycle looks at none of the refused ones, however many are kept.
  std::vector<RecordingSummary> list_sendable(const Keep& keep = nullptr);
  // The done recordings that still hold their audio (every done dictation, a done meeting
  // whose audio is not deleted yet) whose end (their start where no end is written) is at
  // latest `latest`, oldest end first. Only those are looked at, so asking for the old ones
  // costs nothing for the many younger ones.
  std::vector<RecordingSummary> list_done_ended_by(std::uint64_t latest);
  // The meetings in any state, however many dictations are kept beside them.
  std::vector<RecordingSummary> list_meetings(const Keep& keep = nullptr);
  // What list_unreadable_recordings lists, with the same moving aside of a broken meta.json.
  std::vector<UnreadableRecording> unreadable();

 private:
  enum class Found { kNothing, kReadable, kBroken };
  struct Entry {
    Found found = Found::kNothing;
    RecordingSummary summary;
    // Its place among the done ones by their end, when it is there.
    std::optional<std::uint64_t> done_end;
  };

  void refresh();
  void rebuild();
  void read_entry(const std::string& name);
  void leave_subsets(const std::string& name);
  using Subset = std::map<std::string, const Entry*>;
  std::vector<RecordingSummary> collect(const Subset* subset, const Keep& keep);

  std::filesystem::path recordings_;
  std::mutex mutex_;
  std::unique_ptr<platform::FolderWatch> watch_;
  bool root_watched_ = false;
  std::map<std::string, Entry> entries_;
  // The readable entries not done or with a history entry still to write, by name: a scan for
  // them looks up none of the others.
  Subset unfinished_;
  // The unfinished ones that are not refused, or whose history entry is still to write.
  Subset sendable_;
  // The readable meetings, by name.
  Subset meetings_;
  // The done readable entries that still hold their audio, by their end and then name.
  std::set<std::pair<std::uint64_t, std::string>> done_by_end_;
  // Entries the system would not watch; they are read at every scan.
  std::set<std::string> unwatched_;
};

}  // namespace wendrova::audio
