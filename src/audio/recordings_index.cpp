/*
 * Answers scans of the recordings folder from a cached map of summaries. Each public scan takes
 * mutex_ and calls refresh, which either rebuilds everything or re-reads the folders named by the
 * watch's queued changes. read_entry classifies one folder and files it into the subsets, which
 * point into entries_ or name its keys, so an entry must leave them before it is changed or
 * erased.
 */
#include "audio/recordings_index.h"

#include <algorithm>
#include <cerrno>

#include "platform/folder_watch.h"
#include "platform/platform.h"

namespace wendrova::audio {
namespace {

// Equal to kMetaMaxBytes (16 * 1,048,576 = 16,777,216 bytes), so the largest record write_meta
// accepts still fits.
constexpr std::uint64_t kIndexMetaMaxBytes = 16 << 20;

// The entries of a recording folder that change what a scan sees of it.
bool changes_record(const std::string& name) {
  // Audio segments and meta.json.tmp do not count; the rename onto meta.json does.
  return name.empty() || name == "meta.json" || name == "discarded" || name == kMetaUnreadableFile;
}

}  // namespace

RecordingSummary summarize(const std::filesystem::path& folder, const Meta& meta) {
  // Filled by position: the last three fields are all bool, so a swapped order would still
  // compile.
  return RecordingSummary{folder,
                          meta.id,
                          meta.kind,
                          meta.state,
                          meta.created_at,
                          meta.ended_at,
                          meta.next_try,
                          meta.error,
                          meta.failed,
                          meta.audio_deleted,
                          meta.history_pending};
}

RecordingIndex::RecordingIndex(std::filesystem::path recordings)
    : recordings_(std::move(recordings)) {}

// Defined here because the header only declares FolderWatch, and unique_ptr needs the whole type
// to delete it.
RecordingIndex::~RecordingIndex() = default;

void RecordingIndex::rebuild() {
  // A fresh watch drops every old watch and every queued change with it.
  watch_.reset();
  entries_.clear();
  unfinished_.clear();
  sendable_.clear();
  meetings_.clear();
  done_by_end_.clear();
  unwatched_.clear();
  root_watched_ = false;
  // root_watched_ stays false here, so the next scan tries a full rebuild again.
  if (!is_real_folder(recordings_)) return;
  watch_ = platform::make_folder_watch();
  // The watch starts before the listing, so a recording added meanwhile is not missed.
  root_watched_ = watch_ && watch_->add(recordings_);
  FolderListing listing(recordings_);
  while (auto entry = walk_next(listing)) read_entry(entry->filename().string());
}

void RecordingIndex::leave_subsets(const std::string& name) {
  unfinished_.erase(name);
  sendable_.erase(name);
  meetings_.erase(name);
  auto found = entries_.find(name);
  // The old end is half of the set's key; without it the stale pair could not be found.
  if (found != entries_.end() && found->second.done_end) {
    done_by_end_.erase({*found->second.done_end, name});
    found->second.done_end.reset();
  }
}

void RecordingIndex::read_entry(const std::string& name) {
  const auto folder = recordings_ / name;
  leave_subsets(name);
  if (!is_real_folder(folder)) {
    if (watch_) watch_->remove(folder);
    entries_.erase(name);
    unwatched_.erase(name);
    return;
  }
  // Map nodes keep their address, so the subsets' pointers survive later insertions.
  Entry& entry = entries_[name];
  // Watched (again: it may be a new folder of the same name) before it is read, so a change
  // after the read is never missed.
  if (root_watched_ && watch_->add(folder)) {
    unwatched_.erase(name);
  } else {
    unwatched_.insert(name);
  }
  // The old summary may remain; readers must check found first.
  entry.found = Found::kNothing;
  if (is_discarded(folder)) return;
  auto bytes = platform::files().read_file(folder / "meta.json", kIndexMetaMaxBytes);
  if (bytes) {
    if (auto meta = parse_meta(*bytes)) {
      entry.found = Found::kReadable;
      entry.summary = summarize(folder, *meta);
      // A record without a state also counts as unfinished, since an empty optional differs from
      // kDone.
      if (meta->state != RecordingState::kDone || meta->history_pending) {
        unfinished_.emplace(name, &entry);
        if (!meta->failed || meta->history_pending) sendable_.emplace(name, &entry);
      }
      const bool meeting = meta->kind == RecordingKind::kMeeting;
      if (meeting) meetings_.emplace(name, &entry);
      if (meta->state == RecordingState::kDone && !(meeting && meta->audio_deleted)) {
        // With created_at 1000 and no ended_at, the entry is filed under 1000.
        entry.done_end = meta->ended_at.value_or(meta->created_at);
        done_by_end_.emplace(*entry.done_end, name);
      }
      return;
    }
    entry.found = Found::kBroken;
    return;
  }
  // Only a missing meta.json may mean an ordinary folder without a record; any other read error
  // marks it broken.
  if (bytes.error().code != ENOENT) {
    entry.found = Found::kBroken;
    return;
  }
  std::error_code ec;
  if (std::filesystem::symlink_status(folder / kMetaUnreadableFile, ec).type() ==
      std::filesystem::file_type::regular) {
    entry.found = Found::kBroken;
  }
}

void RecordingIndex::refresh() {
  // The first test also guards watch_, which may be null.
  if (!root_watched_ || !watch_->still_same(recordings_)) return rebuild();
  auto taken = watch_->take_changes();
  if (taken.lost) return rebuild();
  // A set, so several changes to one recording cost one read.
  std::set<std::string> dirty;
  for (const auto& change : taken.changes) {
    if (change.folder == recordings_) {
      if (change.name.empty()) return rebuild();
      dirty.insert(change.name);
    } else if (change.folder.parent_path() == recordings_ && changes_record(change.name)) {
      dirty.insert(change.folder.filename().string());
    }
  }
  dirty.insert(unwatched_.begin(), unwatched_.end());
  for (const auto& name : dirty) read_entry(name);
}

// keep runs with mutex_ held, so it must not call back into this index.
std::vector<RecordingSummary> RecordingIndex::collect(const Subset* subset, const Keep& keep) {
  std::vector<RecordingSummary> out;
  {
    std::lock_guard lock(mutex_);
    refresh();
    auto take = [&](const Entry& entry) {
      if (entry.found == Found::kReadable && (!keep || keep(entry.summary))) {
        out.push_back(entry.summary);
      }
    };
    if (subset != nullptr) {
      for (const auto& [name, entry] : *subset) take(*entry);
    } else {
      for (const auto& [name, entry] : entries_) take(entry);
    }
  }
  // Entries arrive in name order, which the stable sort keeps for equal times.
  std::ranges::stable_sort(out, std::ranges::greater{}, &RecordingSummary::created_at);
  return out;
}

std::vector<RecordingSummary> RecordingIndex::list(const Keep& keep) {
  return collect(nullptr, keep);
}

std::vector<RecordingSummary> RecordingIndex::list_unfinished(const Keep& keep) {
  return collect(&unfinished_, keep);
}

std::vector<RecordingSummary> RecordingIndex::list_sendable(const Keep& keep) {
  return collect(&sendable_, keep);
}

std::vector<RecordingSummary> RecordingIndex::list_done_ended_by(std::uint64_t latest) {
  std::vector<RecordingSummary> out;
  std::lock_guard lock(mutex_);
  refresh();
  for (const auto& [end, name] : done_by_end_) {
    // The set is ordered by end: with ends 100, 200, 300 and latest 200, the loop stops at 300.
    if (end > latest) break;
    out.push_back(entries_.at(name).summary);
  }
  return out;
}

std::vector<RecordingSummary> RecordingIndex::list_meetings(const Keep& keep) {
  return collect(&meetings_, keep);
}

std::vector<UnreadableRecording> RecordingIndex::unreadable() {
  std::vector<std::filesystem::path> broken;
  {
    std::lock_guard lock(mutex_);
    refresh();
    for (const auto& [name, entry] : entries_) {
      if (entry.found == Found::kBroken) broken.push_back(recordings_ / name);
    }
  }
  std::vector<UnreadableRecording> out;
  // Runs without the lock and examines each folder again, so one that has become readable
  // meanwhile is dropped.
  for (const auto& folder : broken) {
    if (auto found = unreadable_recording(folder)) out.push_back(std::move(*found));
  }
  std::ranges::stable_sort(out, std::ranges::greater{}, &UnreadableRecording::created_at);
  return out;
}

}  // namespace wendrova::audio
