#include "app/data_dir.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "app/roaming_move.h"
#include "platform/platform.h"

namespace wendrova::app {
namespace {

// One counter per process for every target, so two writes never share a temporary name.
std::atomic<std::uint64_t> write_counter{0};

// A temporary file left by an earlier process with the same id must not block the write
// forever; after this many taken names the write gives up.
constexpr int kMaxTempNameTries = 16;

}  // namespace

std::optional<std::filesystem::path> local_app_data() {
  if (auto value = platform::system().env("LOCALAPPDATA")) return std::filesystem::path(*value);
  if (auto fallback = platform::system().default_local_data_dir()) {
    return std::filesystem::path(*fallback);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_data() {
  if (auto value = platform::system().env("APPDATA")) return std::filesystem::path(*value);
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
    auto created = files.create_new(temp, /*owner_only=*/true);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (created.error().code != EEXIST || attempt + 1 >= kMaxTempNameTries) {
      return std::unexpected(created.error().text);
    }
  }

  if (auto written = file->write_all(bytes); !written) return std::unexpected(written.error().text);
  // Without the flush a power cut after the rename can leave an empty store behind.
  if (auto synced = file->sync(); !synced) return std::unexpected(synced.error().text);
  file.reset();

  if (auto moved = files.rename_replace(temp, target); !moved) {
    return std::unexpected(moved.error().text);
  }
  // Makes the rename itself durable; a system that cannot do this still has the new file.
  auto folder = target.parent_path();
  (void)files.sync_dir(folder.empty() ? std::filesystem::path(".") : folder);
  return {};
}

}  // namespace wendrova::app
