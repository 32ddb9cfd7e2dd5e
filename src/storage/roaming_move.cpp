/*
 * Picks the folder for the program's data and moves an older roaming folder into the local one.
 * Files first go into a staging folder, by rename or, failing that, by copy; then the report is
 * written, and after it they get their final names. A failure before the report puts the files
 * back and the process stays on the roaming folder; once the report exists, later starts finish
 * the move instead of undoing it. Two lock files in the local folder keep movers apart from each
 * other and from processes that use the roaming folder.
 */
#include "storage/roaming_move.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "storage/data_dir.h"

namespace wendrova::storage {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A rename pauses between its 20 tries, 19 x 250 ms = 4.75 s; a deletion between its 3, 2 x 250 ms
// = 0.5 s.
constexpr milliseconds kRetryPause{250};
// Files held open by other programs: at most about 5 s per rename, 0.5 s per leftover.
constexpr int kRenameTries = 20;
constexpr int kDeleteTries = 3;
constexpr std::uint64_t kReportMaxBytes = 16 << 20;

// Files under "moved" have left the roaming folder and must go back on a rollback; those under
// "copied" were taken with their source left in place, so a rollback deletes them.
constexpr std::string_view kMovedDir = "moved";
constexpr std::string_view kCopiedDir = "copied";
constexpr std::string_view kPartFile = "part";

// Processes that fall back to the roaming folder keep a shared lock on it until they end, so
// no other process moves those files away under them.
std::mutex roaming_locks_mutex;
std::vector<std::pair<fs::path, std::unique_ptr<platform::FileLock>>> roaming_locks;

void sleep_on_clock(milliseconds pause) {
  std::condition_variable_any cv;
  std::mutex mutex;
  std::unique_lock lock(mutex);
  base::default_clock().wait_for(cv, lock, pause, [] { return false; });
}

struct Tree {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
};

std::string error_text(const std::error_code& ec) { return base::os_error_text(ec.value()); }

// Lists a folder's files and directories relative to it. Links are left out: what they point
// at may lie outside the folder, so the move neither takes nor deletes them.
std::expected<Tree, std::string> walk_tree(const fs::path& folder) {
  Tree tree;
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty()) {
    fs::path relative = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(relative.empty() ? folder : folder / relative, ec);
    if (ec) return std::unexpected(error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      fs::path child = relative / it->path().filename();
      std::error_code type_ec;
      auto status = it->symlink_status(type_ec);
      if (!type_ec && fs::is_symlink(status)) continue;
      if (!type_ec && fs::is_directory(status)) {
        tree.dirs.push_back(child);
        pending.push_back(child);
      } else {
        tree.files.push_back(child);
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if done;
    // without this check a partial list would pass for the whole folder.
    if (ec) return std::unexpected(error_text(ec));
  }
  // Sorted, a parent stands before what it holds, "a" before "a/b"; prune_empty_dirs relies on
  // this.
  std::sort(tree.dirs.begin(), tree.dirs.end());
  return tree;
}

// A dangling link counts as existing, so its name is not taken for free; a path whose status
// cannot be read counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

struct Meta {
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
};

// Size and last-write time of a file; errc::no_such_file_or_directory when it is gone.
std::expected<Meta, std::error_code> file_meta(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec);
  auto written = fs::last_write_time(path, ec);
  if (ec) return std::unexpected(ec);
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::file_clock::to_sys(written).time_since_epoch())
                         .count();
  // The cast would wrap a time before 1970 to a huge number: -1 ns would become 2^64 - 1.
  return Meta{size, since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch)};
}

bool is_gone(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

std::string path_text(const fs::path& relative) {
  return base::encode_utf8(base::decode_utf8(base::generic_utf8_from_path(relative)));
}

// The first of n.before-move, n.before-move-1, n.before-move-2, ... that does not exist.
fs::path free_aside_name(const fs::path& path) {
  fs::path candidate = path;
  candidate += ".before-move";
  for (std::uint64_t k = 1; exists_no_follow(candidate); ++k) {
    candidate = path;
    candidate += ".before-move-" + std::to_string(k);
  }
  return candidate;
}

enum class RenameOutcome { kDone, kGone, kFailed };

// Renames with retries for files that another program holds open for a moment.
RenameOutcome rename_with_retries(const fs::path& from, const fs::path& to, int tries,
                                  const SleepFn& sleep) {
  for (int attempt = 1;; ++attempt) {
    auto renamed = platform::files().rename_replace(from, to);
    if (renamed) return RenameOutcome::kDone;
    // ENOENT can also mean that the target's folder is missing, so the source itself is checked
    // before it is called gone.
    if (renamed.error().code == ENOENT && !exists_no_follow(from)) return RenameOutcome::kGone;
    if (attempt >= tries) return RenameOutcome::kFailed;
    sleep(kRetryPause);
  }
}

void prune_empty_dirs(const fs::path& folder) {
  auto tree = walk_tree(folder);
  if (!tree) return;
  std::error_code ec;
  // fs::remove refuses a directory that is not empty, which keeps the folders that still hold
  // files or links. Going backwards reaches "a/b" before "a", so a parent can be empty by its
  // turn.
  for (auto it = tree->dirs.rbegin(); it != tree->dirs.rend(); ++it) fs::remove(folder / *it, ec);
  fs::remove(folder, ec);
}

std::optional<Leftover> leftover_entry(const fs::path& roaming, const fs::path& relative) {
  auto meta = file_meta(roaming / relative);
  if (!meta) return std::nullopt;
  return Leftover{path_text(relative), meta->size, meta->modified_ns};
}

// Recognises a copy finished by an earlier run that ended before its report. A copy that is
// missing or differs in size or time gives false, and the file is staged anew.
bool same_size_and_time(const fs::path& a, const fs::path& b) {
  std::error_code ec_a, ec_b;
  auto size_a = fs::file_size(a, ec_a);
  auto size_b = fs::file_size(b, ec_b);
  if (ec_a || ec_b || size_a != size_b) return false;
  // The copy carries the source's time at the platform's millisecond precision.
  auto time_a = platform::files().modified_ms(a);
  auto time_b = platform::files().modified_ms(b);
  return time_a && time_b && *time_a == *time_b;
}

// Copies one roaming file into the staging folder through "part", verifying its size.
std::expected<void, std::string> copy_into_staging(const fs::path& source, const fs::path& staging,
                                                   const fs::path& copied, std::uint64_t size) {
  // The copy grows under the name "part" and takes its final name last, after a sync, so a crash
  // halfway leaves no half-written file under "copied". The source's time is set explicitly
  // because same_size_and_time compares it in a later run.
  auto& files = platform::files();
  const fs::path part = staging / kPartFile;
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    (void)files.remove_file(part);
    return std::unexpected(std::move(error));
  };
  auto count = files.copy_file(source, part);
  if (!count) return fail(count.error().text);
  auto source_ms = files.modified_ms(source);
  if (!source_ms) return fail(source_ms.error().text);
  if (auto set = files.set_modified_ms(part, *source_ms); !set) return fail(set.error().text);
  {
    auto opened = files.open_read(part);
    if (!opened) return fail(opened.error().text);
    if (auto synced = (*opened)->sync(); !synced) return fail(synced.error().text);
  }
  std::error_code ec;
  auto part_size = fs::file_size(part, ec);
  if (ec) return fail(error_text(ec));
  // Both numbers must equal the size read before the copy began: a source that grew from 100 to
  // 120 bytes meanwhile is refused.
  if (*count != size || part_size != size) return fail("copy incomplete");
  if (auto moved = files.rename_replace(part, copied); !moved) return fail(moved.error().text);
  return {};
}

// Moves (or, when that fails, copies) every roaming file into the staging folder. Returns the
// files whose source is still in the roaming folder.
std::expected<std::vector<fs::path>, std::string> stage_roaming_files(const fs::path& roaming,
                                                                      const fs::path& staging) {
  auto& files = platform::files();
  auto tree = walk_tree(roaming);
  if (!tree) return std::unexpected(tree.error());
  std::vector<fs::path> still_in_roaming;
  for (const auto& relative : tree->files) {
    const fs::path source = roaming / relative;
    auto meta = file_meta(source);
    if (!meta) return std::unexpected(error_text(meta.error()));
    const fs::path copied = staging / kCopiedDir / relative;
    if (same_size_and_time(source, copied)) {
      still_in_roaming.push_back(relative);
      continue;
    }
    const fs::path moved = staging / kMovedDir / relative;
    // An earlier run staged a file of this name and a new one has appeared since. Renaming would
    // replace the staged one; the error leads to a rollback, which puts the staged one back under
    // a .before-move name.
    if (exists_no_follow(moved)) return std::unexpected(std::string("staged twice"));
    if (auto made = files.create_dirs(moved.parent_path()); !made) {
      return std::unexpected(made.error().text);
    }
    // After a rename no source is left, so the file is not listed. A rename can fail when another
    // program holds the file open or the folders lie on different volumes; the copy below is for
    // such cases.
    if (files.rename_replace(source, moved)) continue;
    if (auto made = files.create_dirs(copied.parent_path()); !made) {
      return std::unexpected(made.error().text);
    }
    if (auto copy = copy_into_staging(source, staging, copied, meta->size); !copy) {
      return std::unexpected(copy.error());
    }
    still_in_roaming.push_back(relative);
  }
  return still_in_roaming;
}

// Writes the report: the commit point of the move.
std::expected<void, std::string> record_leftovers(const std::vector<fs::path>& still_in_roaming,
                                                  const fs::path& roaming, const fs::path& local) {
  std::vector<Leftover> leftovers;
  for (const auto& relative : still_in_roaming) {
    if (auto entry = leftover_entry(roaming, relative)) leftovers.push_back(std::move(*entry));
  }
  // Written even when the list is empty: that the report exists, not what it lists, marks the move
  // as committed.
  return write_migration_report(local / kMoveReport, leftovers);
}

// Can run again after a crash: files already in place have left the staging folder, so a repeat
// handles the rest. An early return leaves that folder standing, which tells resolve_data_dir at
// the next start that work remains.
std::expected<void, std::string> commit_staged_files(const fs::path& local, const SleepFn& sleep) {
  auto& files = platform::files();
  const fs::path staging = local / kStagingDir;
  for (std::string_view sub : {kMovedDir, kCopiedDir}) {
    const fs::path from_root = staging / sub;
    if (!exists_no_follow(from_root)) continue;
    auto tree = walk_tree(from_root);
    if (!tree) return std::unexpected(tree.error());
    for (const auto& relative : tree->files) {
      const fs::path target = local / relative;
      if (auto made = files.create_dirs(target.parent_path()); !made) {
        return std::unexpected(made.error().text);
      }
      // A file already in the local folder is kept: settings.json there becomes
      // settings.json.before-move, and the roaming one takes its name.
      if (exists_no_follow(target)) {
        auto outcome = rename_with_retries(target, free_aside_name(target), kRenameTries, sleep);
        if (outcome == RenameOutcome::kFailed) {
          return std::unexpected(std::string("cannot keep the file there"));
        }
      }
      if (rename_with_retries(from_root / relative, target, kRenameTries, sleep) ==
          RenameOutcome::kFailed) {
        return std::unexpected(std::string("cannot put the file in place"));
      }
    }
  }
  (void)files.remove_file(staging / kPartFile);
  prune_empty_dirs(staging);
  return {};
}

// A report entry must name a file inside the roaming folder; anything else is never deleted.
bool stays_inside(const fs::path& relative) {
  // Joined to the roaming folder, a path with a root could replace it instead of extending it; an
  // empty path would name the folder itself.
  if (relative.empty() || relative.has_root_path()) return false;
  return std::none_of(relative.begin(), relative.end(),
                      [](const fs::path& part) { return part == ".."; });
}

// True when every folder on the way from root to the entry is a real folder, and the entry a
// regular file: a link anywhere on the way could lead a deletion out of the roaming folder.
bool plain_file_below(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    at /= *part;
    std::error_code ec;
    // symlink_status reports a link as a link, so it passes neither test. For "archive/x/a.json",
    // "archive" and "archive/x" must be directories and "a.json" a regular file.
    const auto status = fs::symlink_status(at, ec);
    const bool last = std::next(part) == relative.end();
    if (ec || (last ? !fs::is_regular_file(status) : !fs::is_directory(status))) return false;
  }
  return true;
}

// Tries again to delete the sources of copied files and rewrites the report with what is left. An
// entry is dropped when its file is gone, changed or not a plain file inside the roaming folder;
// it stays for the next start when the file cannot be read or deleted.
void retry_leftovers(const fs::path& roaming, const fs::path& local,
                     const std::vector<Leftover>& leftovers, const SleepFn& sleep) {
  if (leftovers.empty()) return;
  std::vector<Leftover> remaining;
  for (const auto& leftover : leftovers) {
    const fs::path relative = base::path_from_utf8(leftover.path);
    if (!stays_inside(relative)) continue;
    const fs::path source = roaming / relative;
    auto meta = file_meta(source);
    if (!meta) {
      if (!is_gone(meta.error())) remaining.push_back(leftover);
      continue;
    }
    // A file the user changed after the move is theirs now: leave it in place, forget it.
    if (meta->size != leftover.len || meta->modified_ns != leftover.modified) continue;
    // Needed although size and time matched: file_meta follows links, so the match does not show
    // that the file lies below the roaming folder.
    if (!plain_file_below(roaming, relative)) continue;
    bool done = false;
    for (int attempt = 1; !done; ++attempt) {
      auto removed = platform::files().remove_file(source);
      done = removed || (removed.error().code == ENOENT);
      if (done || attempt >= kDeleteTries) break;
      sleep(kRetryPause);
    }
    if (!done) remaining.push_back(leftover);
  }
  (void)write_migration_report(local / kMoveReport, remaining);
  prune_empty_dirs(roaming);
}

// Puts staged files back into the roaming folder and removes the copies.
void roll_back_staging(const fs::path& roaming, const fs::path& staging, const SleepFn& sleep) {
  // Without a "moved" folder there is no tree and the step is skipped. A file that cannot be put
  // back stays staged, since prune_empty_dirs leaves folders that are not empty.
  if (auto tree = walk_tree(staging / kMovedDir)) {
    for (const auto& relative : tree->files) {
      fs::path target = roaming / relative;
      if (exists_no_follow(target)) target = free_aside_name(target);
      (void)platform::files().create_dirs(target.parent_path());
      (void)rename_with_retries(staging / kMovedDir / relative, target, kRenameTries, sleep);
    }
  }
  std::error_code ec;
  fs::remove_all(staging / kCopiedDir, ec);
  (void)platform::files().remove_file(staging / kPartFile);
  prune_empty_dirs(staging);
}

// Shared locks let several processes use the roaming folder at once, while a mover's exclusive try
// fails as long as one is held. If the lock cannot be had, the roaming folder is returned all the
// same.
fs::path use_roaming_folder(const fs::path& roaming, const fs::path& local) {
  auto lock = platform::files().lock(local / kRoamingInUseLock, platform::LockKind::kShared,
                                     /*wait=*/true);
  if (lock) {
    std::lock_guard guard(roaming_locks_mutex);
    roaming_locks.emplace_back(local, std::move(*lock));
  }
  return roaming;
}

// Equal, or one inside the other, compared component by component.
bool nested_or_equal(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  // Running out of components without a difference means one path begins with the other: /a/b and
  // /a/b/c match, /a/b and /a/bc do not.
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (*ia != *ib) return false;
  }
  return true;
}

std::expected<Leftover, std::string> leftover_from_json(const base::Json& value) {
  if (value.is_array()) {
    if (value.size() != 3) return std::unexpected(std::string("expected three values"));
    auto path = base::json_as<std::string>(value[0]);
    auto len = base::json_as<std::uint64_t>(value[1]);
    auto modified = base::json_as<std::uint64_t>(value[2]);
    if (!path || !len || !modified) return std::unexpected(std::string("bad leftover"));
    return Leftover{*path, *len, *modified};
  }
  auto path = base::json_field<std::string>(value, "path");
  auto len = base::json_field<std::uint64_t>(value, "len");
  auto modified = base::json_field<std::uint64_t>(value, "modified");
  if (!path || !len || !modified) return std::unexpected(std::string("bad leftover"));
  return Leftover{*path, *len, *modified};
}

// Takes the object form or an array with the list as its one value: {"leftovers": [...]} or
// [[["a.json", 5, 7]]]. One bad entry fails the whole report, which read_migration_report turns
// into an empty list.
std::expected<std::vector<Leftover>, std::string> report_from_json(const base::Json& value) {
  const base::Json* list = nullptr;
  if (value.is_array()) {
    if (value.size() != 1) return std::unexpected(std::string("expected one value"));
    list = &value[0];
  } else if (value.is_object()) {
    auto it = value.find("leftovers");
    if (it == value.end()) return std::unexpected(std::string("missing field `leftovers`"));
    list = &*it;
  } else {
    return std::unexpected(std::string("expected an object"));
  }
  if (!list->is_array()) return std::unexpected(std::string("expected an array"));
  std::vector<Leftover> leftovers;
  for (const auto& item : *list) {
    auto entry = leftover_from_json(item);
    if (!entry) return std::unexpected(entry.error());
    leftovers.push_back(std::move(*entry));
  }
  return leftovers;
}

}  // namespace

DataDirEnv data_dir_env() { return DataDirEnv{local_app_data(), roaming_app_data(), {}}; }

std::optional<std::vector<Leftover>> read_migration_report(const fs::path& local) {
  const fs::path report = local / kMoveReport;
  std::error_code ec;
  auto status = fs::status(report, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  auto bytes = platform::files().read_file(report, kReportMaxBytes);
  // An empty list gives up the clean-up only: copied sources stay in the roaming folder, and the
  // move is not started again.
  if (!bytes) return std::vector<Leftover>{};
  auto parsed = base::parse_json_strict(*bytes);
  if (!parsed) return std::vector<Leftover>{};
  auto leftovers = report_from_json(*parsed);
  if (!leftovers) return std::vector<Leftover>{};
  return *leftovers;
}

std::expected<void, std::string> write_migration_report(const fs::path& path,
                                                        const std::vector<Leftover>& leftovers) {
  base::Json list = base::Json::array();
  for (const auto& leftover : leftovers) {
    list.push_back(
        {{"path", leftover.path}, {"len", leftover.len}, {"modified", leftover.modified}});
  }
  base::Json report = base::Json::object();
  report["leftovers"] = std::move(list);
  return write_atomic(path, base::to_pretty_json(report));
}

fs::path resolve_data_dir(const DataDirEnv& env) {
  const SleepFn sleep = env.sleep ? env.sleep : SleepFn(sleep_on_clock);
  std::optional<fs::path> roaming, local;
  if (env.roaming) roaming = *env.roaming / kAppId;
  if (env.local) local = *env.local / kAppId;

  if (!local) return roaming ? *roaming : fs::path(kAppId);
  if (!roaming) return *local;
  const fs::path& L = *local;
  const fs::path& R = *roaming;
  const fs::path staging = L / kStagingDir;

  // The usual start once the move is done, without a lock. A staging folder beside the report
  // means files still wait to be put in place, which needs the lock taken below.
  if (auto report = read_migration_report(L); report && !exists_no_follow(staging)) {
    retry_leftovers(R, L, *report, sleep);
    return L;
  }

  auto& files = platform::files();
  if (!files.create_dirs(L)) return R;

  auto canonical_r = files.canonical(R);
  auto canonical_l = files.canonical(L);
  // Compared in canonical form, since two spellings or a link can name one folder. With the local
  // folder inside the roaming one, the walk would take in the staging folder itself.
  if (canonical_r && canonical_l && nested_or_equal(*canonical_r, *canonical_l)) return R;

  auto moving = files.lock(L / kMovingLock, platform::LockKind::kExclusive, /*wait=*/true);
  if (!moving) return R;

  // Read again under the lock: another process may have written the report while this one waited.
  if (auto report = read_migration_report(L)) {
    (void)commit_staged_files(L, sleep);
    retry_leftovers(R, L, *report, sleep);
    return L;
  }

  std::error_code ec;
  auto status = fs::status(R, ec);
  if (!fs::exists(status)) {
    std::error_code parent_ec;
    // The move is committed here only when the roaming folder is reported absent and its parent is
    // there. Otherwise the profile may just be out of reach, so no report is written and the next
    // start decides again. Files staged by an earlier run are still put in place.
    if (status.type() == fs::file_type::not_found && fs::is_directory(R.parent_path(), parent_ec)) {
      (void)write_migration_report(L / kMoveReport, {});
      (void)commit_staged_files(L, sleep);
      return L;
    }
    return use_roaming_folder(R, L);
  }

  // Does not wait: a process that fell back keeps its shared lock until it ends, so the wait could
  // last as long as that process runs.
  auto in_use = files.lock(L / kRoamingInUseLock, platform::LockKind::kExclusive, /*wait=*/false);
  if (!in_use) return use_roaming_folder(R, L);

  auto staged = stage_roaming_files(R, staging);
  auto committed = staged ? record_leftovers(*staged, R, L)
                          : std::expected<void, std::string>(std::unexpected(staged.error()));
  if (!committed) {
    roll_back_staging(R, staging, sleep);
    // Released first, since use_roaming_folder waits for a shared lock on the same file.
    in_use.value().reset();
    return use_roaming_folder(R, L);
  }
  (void)commit_staged_files(L, sleep);
  if (auto report = read_migration_report(L)) retry_leftovers(R, L, *report, sleep);
  // retry_leftovers returns at once for an empty list, so after a move by renames alone the
  // emptied folders are removed here.
  prune_empty_dirs(R);
  return L;
}

void release_roaming_locks_for_testing() {
  std::lock_guard guard(roaming_locks_mutex);
  roaming_locks.clear();
}

}  // namespace wendrova::storage
