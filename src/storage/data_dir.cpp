#include "storage/data_dir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <mutex>
#include <set>

#include "base/path_text.h"
#include "platform/platform.h"
#include "storage/roaming_move.h"

namespace wendrova::storage {
namespace {

// One counter per process for every target, so two writes never share a temporary name.
std::atomic<std::uint64_t> write_counter{0};

// A temporary file left by an earlier process with the same id must not block the write
// forever; after this many taken names the write gives up.
constexpr int kMaxTempNameTries = 16;

// The id of the process that wrote a temporary name "<stem>.tmp<pid>-<counter>", when the
// name has that form.
std::optional<std::uint32_t> temp_writer(std::string_view name) {
  const auto dot = name.rfind(".tmp");
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(dot + 4);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash);
  const std::string_view counter = rest.substr(dash + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 20 &&
           std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid) || !digits(counter)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  if (ec != std::errc{} || end != pid.data() + pid.size()) return std::nullopt;
  return value;
}

}  // namespace

void keep_unreadable(const std::filesystem::path& target, std::uint64_t max_bytes,
                     const std::function<bool(std::string_view)>& readable) {
  auto& files = platform::files();
  auto bytes = files.read_file(target, max_bytes);
  if (bytes ? readable(*bytes) : bytes.error().code != EFBIG) return;
  std::filesystem::path kept = target;
  kept += ".unreadable";
  if (!files.rename_replace(target, kept)) return;
  static std::mutex told_mutex;
  static std::set<std::filesystem::path> told;
  std::lock_guard lock(told_mutex);
  if (!told.insert(target).second) return;
  std::cerr << "Wendrova: " << target.filename().string()
            << " war nicht lesbar und wird neu geschrieben; die alte Datei liegt daneben als "
            << kept.filename().string() << ".\n";
}

void prepare_data_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  auto& system = platform::system();
  const std::uint32_t self = system.process_id();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Only plain files; a link or anything else of that name is not ours to remove.
    std::error_code status_error;
    if (it->symlink_status(status_error).type() != fs::file_type::regular) continue;
    auto writer = temp_writer(it->path().filename().string());
    if (!writer || *writer == self || system.process_running(*writer)) continue;
    (void)platform::files().remove_file(it->path());
  }
}

std::optional<std::filesystem::path> local_app_data() {
  if (auto value = platform::system().env("LOCALAPPDATA")) return base::path_from_utf8(*value);
  if (auto fallback = platform::system().default_local_data_dir()) {
    return base::path_from_utf8(*fallback);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_data() {
  if (auto value = platform::system().env("APPDATA")) return base::path_from_utf8(*value);
  return std::nullopt;
}

std::filesystem::path data_dir() {
  static std::once_flag once;
  static std::filesystem::path resolved;
  std::call_once(once, [] { resolved = resolve_data_dir(data_dir_env()); });
  return resolved;
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::uint32_t pid,
                                       std::uint64_t counter) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp" + std::to_string(pid) + "-" + std::to_string(counter));
  return temp;
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes) {
  auto& files = platform::files();
  const std::uint32_t pid = platform::system().process_id();

  std::filesystem::path temp;
  std::unique_ptr<platform::File> file;
  for (int attempt = 0;; ++attempt) {
    temp = atomic_temp_path(target, pid, write_counter.fetch_add(1));
    auto created = files.create_new(temp);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (created.error().code != EEXIST || attempt + 1 >= kMaxTempNameTries) {
      return std::unexpected(created.error().text);
    }
  }

  // A failed write takes its temporary file with it: on a full disk it holds the space the
  // next write needs.
  auto fail = [&](const base::OsError& error) -> std::expected<void, std::string> {
    file.reset();
    (void)files.remove_file(temp);
    return std::unexpected(error.text);
  };
  if (auto written = file->write_all(bytes); !written) return fail(written.error());
  // Without the flush a power cut after the rename can leave an empty store behind.
  if (auto synced = file->sync(); !synced) return fail(synced.error());
  file.reset();

  if (auto moved = files.rename_replace(temp, target); !moved) return fail(moved.error());
  // Makes the rename itself durable; a system that cannot do this still has the new file.
  auto folder = target.parent_path();
  (void)files.sync_dir(folder.empty() ? std::filesystem::path(".") : folder);
  return {};
}

}  // namespace wendrova::storage
