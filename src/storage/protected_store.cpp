#include "storage/protected_store.h"

#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "storage/data_dir.h"

namespace wendrova::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProtectedExtension = "dpapi";
constexpr std::string_view kPlainExtension = "json";
constexpr std::uint64_t kRecordMaxBytes = 1 << 20;
// Protected and unprotected once at start to see whether the protector works here.
constexpr std::string_view kSelfTestWord = "wendrova";

// Empty when the protector works, else its reason.
std::optional<std::string> protector_failure() {
  auto& protector = platform::protector();
  auto sealed = protector.protect(std::string(kSelfTestWord));
  if (!sealed) return sealed.error();
  auto opened = protector.unprotect(*sealed);
  if (!opened) return opened.error();
  if (*opened != kSelfTestWord)
    return std::string("Der Selbsttest des Schutzdienstes schlug fehl.");
  return std::nullopt;
}

bool any_protected_record(const ProtectedStore& store) {
  for (std::string_view name : kProtectedRecordNames) {
    std::error_code ec;
    if (fs::exists(protected_record_path(store, name), ec)) return true;
  }
  return false;
}

constexpr std::chrono::milliseconds kProtectorPoll{500};

// A keyring that unlocks at login or is started by the bus a moment after us.
bool wait_for_protector(std::chrono::milliseconds wait, const std::string& why) {
  const auto end = std::chrono::steady_clock::now() + wait;
  if (wait.count() > 0) {
    std::cerr << "Wendrova: " << why
              << " Die geschützten Daten brauchen ihn; Wendrova wartet bis zu "
              << wait.count() / 1000 << " Sekunden darauf.\n";
  }
  // A keyring that is there but locked asks the user once, with its own prompt; no window of
  // ours exists yet this early in the start. A dismissed prompt leaves the wait as it was.
  bool asked = false;
  auto unlocked_by_asking = [&] {
    if (asked) return false;
    const auto answer = platform::protector().ask_to_unlock("");
    asked = answer != platform::Protector::Unlock::not_asked;
    return answer == platform::Protector::Unlock::unlocked && !protector_failure();
  };
  if (unlocked_by_asking()) return true;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kProtectorPoll);
    if (!protector_failure() || unlocked_by_asking()) return true;
  }
  return false;
}

std::optional<std::string> read_whole(const fs::path& path) {
  auto bytes = platform::files().read_file(path, kRecordMaxBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<fs::file_time_type> modified(const fs::path& path) {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

// The protected file already holds this record when it is readable and at least as new as the
// plain one.
bool protected_copy_is_current(const ProtectedStore& store, const fs::path& plain_path,
                               const fs::path& sealed_path) {
  auto sealed = read_whole(sealed_path);
  if (!sealed || !unprotect_record_bytes(store, *sealed)) return false;
  auto plain_time = modified(plain_path);
  auto sealed_time = modified(sealed_path);
  return plain_time && sealed_time && *sealed_time >= *plain_time;
}

// Protects one plain record into the store and verifies it reads back unchanged.
bool convert_record(const ProtectedStore& store, const std::string& plain,
                    const fs::path& sealed_path) {
  auto sealed = protect_record_bytes(store, plain);
  if (!sealed || !write_atomic(sealed_path, *sealed)) return false;
  auto written = read_whole(sealed_path);
  if (!written) return false;
  auto opened = unprotect_record_bytes(store, *written);
  return opened && *opened == plain;
}

}  // namespace

ProtectedStore init_protected_store(const fs::path& data_dir, std::chrono::milliseconds wait) {
  const ProtectedStore plain_store{data_dir, false};
  auto local = local_app_data();
  if (!local) return plain_store;
  const fs::path folder = *local / kAppId;

  auto failure = protector_failure();
  if (!platform::files().create_dirs(folder)) return plain_store;
  const ProtectedStore store{folder, true};
  if (failure) {
    if (!any_protected_record(store)) return plain_store;
    // Plain records written now would count as absent the protected ones (a signed-in account
    // among them) and, being newer, replace them at the next start.
    if (!wait_for_protector(wait, *failure)) return store;
  }

  std::vector<fs::path> converted;
  for (std::string_view name : kProtectedRecordNames) {
    const fs::path plain_path = data_dir / (std::string(name) + "." + std::string(kPlainExtension));
    auto plain = platform::files().read_file(plain_path, kRecordMaxBytes);
    if (!plain && plain.error().code == ENOENT) continue;
    // A record that cannot be carried over keeps the whole run on the plain files: read from
    // the protected folder it would count as absent, and a new record written there would
    // later replace the plain one (a signed-in account among them) by being newer.
    if (!plain) return plain_store;
    const fs::path sealed_path = protected_record_path(store, name);
    if (!protected_copy_is_current(store, plain_path, sealed_path) &&
        !convert_record(store, *plain, sealed_path)) {
      return plain_store;
    }
    converted.push_back(plain_path);
  }
  for (const auto& path : converted) (void)platform::files().remove_file(path);
  return store;
}

ProtectedStore protected_store(const fs::path& data_dir) {
  static std::once_flag once;
  static ProtectedStore store;
  std::call_once(once, [&] { store = init_protected_store(data_dir); });
  return store;
}

std::optional<std::string> protected_records_unavailable(const ProtectedStore& store) {
  if (!store.protect) return std::nullopt;
  auto failure = protector_failure();
  if (!failure) return std::nullopt;
  return "Wendrova kann die Anmeldung und die Verbindungen dieses Computers gerade nicht öffnen: " +
         *failure +
         " Sobald der Schlüsselbund der Sitzung läuft und entsperrt ist, liest Wendrova sie von "
         "selbst; bis dahin bleibt die Anmeldung, wie sie ist.";
}

fs::path protected_record_path(const ProtectedStore& store, std::string_view name) {
  std::string file(name);
  file += '.';
  file += store.protect ? kProtectedExtension : kPlainExtension;
  return store.folder / file;
}

bool set_aside_damaged_record(const ProtectedStore& store, std::string_view name,
                              const std::function<bool(const base::Json&)>& valid) {
  if (protected_records_unavailable(store)) return false;
  const fs::path path = protected_record_path(store, name);
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  keep_unreadable(path, kRecordMaxBytes, [&](std::string_view bytes) {
    auto plain = unprotect_record_bytes(store, std::string(bytes));
    if (!plain) return false;
    auto parsed = base::parse_json_strict(*plain);
    return parsed && valid(*parsed);
  });
  return !fs::exists(path, ec);
}

void remove_protected_record(const ProtectedStore& store, std::string_view name) {
  (void)platform::files().remove_file(protected_record_path(store, name));
}

std::expected<std::string, std::string> protect_record_bytes(const ProtectedStore& store,
                                                             const std::string& plain) {
  if (!store.protect) return plain;
  auto sealed = platform::protector().protect(plain);
  if (!sealed) return std::unexpected("DPAPI: " + sealed.error());
  return std::move(*sealed);
}

std::optional<std::string> unprotect_record_bytes(const ProtectedStore& store,
                                                  const std::string& sealed) {
  if (!store.protect) return sealed;
  auto opened = platform::protector().unprotect(sealed);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

std::expected<void, std::string> write_protected_record(const ProtectedStore& store,
                                                        std::string_view name,
                                                        const base::Json& record) {
  auto sealed = protect_record_bytes(store, base::to_pretty_json(record));
  if (!sealed) return std::unexpected(sealed.error());
  return write_atomic(protected_record_path(store, name), *sealed);
}

std::optional<base::Json> read_protected_record(const ProtectedStore& store,
                                                std::string_view name) {
  auto sealed = read_whole(protected_record_path(store, name));
  if (!sealed) return std::nullopt;
  auto plain = unprotect_record_bytes(store, *sealed);
  if (!plain) return std::nullopt;
  auto parsed = base::parse_json_strict(*plain);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace wendrova::storage
