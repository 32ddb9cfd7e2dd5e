// Records that hold credentials: one file per record, protected for the current user when the
// platform's protector works, else plain JSON. Decided once per process.
#pragma once

#include <expected>
#include <filesystem>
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

// Decides a store without caching it: self-test, then conversion of plain records.
ProtectedStore init_protected_store(const std::filesystem::path& data_dir);

// folder / (name + ".dpapi" or ".json").
std::filesystem::path protected_record_path(const ProtectedStore& store, std::string_view name);

// Deletes the record file; any failure (no such file included) is ignored.
void remove_protected_record(const ProtectedStore& store, std::string_view name);

// The store's codec on raw bytes. A protect failure reads "DPAPI: <system text>".
std::expected<std::string, std::string> protect_record_bytes(const ProtectedStore& store,
                                                             const std::string& plain);
std::optional<std::string> unprotect_record_bytes(const ProtectedStore& store,
                                                  const std::string& sealed);

// Serialises, protects and writes the record with write_atomic.
std::expected<void, std::string> write_protected_record(const ProtectedStore& store,
                                                        std::string_view name,
                                                        const base::Json& record);
// A missing or unreadable file, bytes that do not unprotect and JSON that does not parse all
// give no record.
std::optional<base::Json> read_protected_record(const ProtectedStore& store, std::string_view name);

}  // namespace wendrova::storage
