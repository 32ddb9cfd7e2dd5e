// Records that hold credentials: one file per record, protected for the current user when the
// platform's protector works, else plain JSON. Decided once per process.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace wendrova::storage {

// The five record names, in the order plain records are converted.
inline constexpr std::string_view kProtectedRecordNames[] = {"install", "install-cli", "calendar",
                                                             "archive", "archive-cli"};

// Fixed 31 bytes that bind protected records to this program; the same in every build.
inline constexpr std::string_view kProtectEntropy = "wendrova-protected-records-v1.0";
static_assert(kProtectEntropy.size() == 31);

// Where and how the records are stored. protect=false: the plain codec ("json" files).
struct ProtectedStore {
  std::filesystem::path folder;
  bool protect = false;
  bool operator==(const ProtectedStore&) const = default;
};

// The process's store; the first call decides it with the data folder given, later calls
// ignore their argument.
ProtectedStore protected_store(const std::filesystem::path& data_dir);

// How long a start waits for a protector that does not work yet (a keyring still locked or
// still starting as the session comes up) while protected records exist.
inline constexpr std::chrono::milliseconds kProtectorWait{20000};

// Decides a store without caching it: self-test, then conversion of plain records. When the
// self-test fails while protected records exist, it waits up to `wait` for the protector and
// then keeps the protected store all the same: its records stay unopened for now rather than
// being covered by plain ones that would later replace them.
ProtectedStore init_protected_store(const std::filesystem::path& data_dir,
                                    std::chrono::milliseconds wait = kProtectorWait);

// With a protected store whose protector does not work right now: a German text for the user
// that says what is missing. None for a working or a plain store.
std::optional<std::string> protected_records_unavailable(const ProtectedStore& store);

// folder / (name + ".dpapi" or ".json").
std::filesystem::path protected_record_path(const ProtectedStore& store, std::string_view name);

// Deletes the record file; any failure (no such file included) is ignored.
void remove_protected_record(const ProtectedStore& store, std::string_view name);

// The store's codec on raw bytes. A protect failure reads "DPAPI: <system text>".
std::expected<std::string, std::string> protect_record_bytes(const ProtectedStore& store,
                                                             const std::string& plain);
std::optional<std::string> unprotect_record_bytes(const ProtectedStore& store,
                                                  const std::string& sealed);

// A record file that is there but does not open or does not hold a valid record (damaged, or
// sealed for another user): moved aside as "<file>.unreadable", as keep_unreadable does, and
// true. False for a missing or a valid record, and while the protector does not work.
bool set_aside_damaged_record(const ProtectedStore& store, std::string_view name,
                              const std::function<bool(const base::Json&)>& valid);

// Serialises, protects and writes the record with write_atomic.
std::expected<void, std::string> write_protected_record(const ProtectedStore& store,
                                                        std::string_view name,
                                                        const base::Json& record);
// A missing or unreadable file, bytes that do not unprotect and JSON that does not parse all
// give no record.
std::optional<base::Json> read_protected_record(const ProtectedStore& store, std::string_view name);

}  // namespace wendrova::storage
