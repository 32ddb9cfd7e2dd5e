// The installation record: the credential the maker's server handed this installation, the
// base address it belongs to, who is signed in and the Swiss node offered to that account.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "storage/protected_store.h"

namespace wendrova::api {

inline constexpr std::string_view kInstallRecord = "install";
inline constexpr std::string_view kInstallCliRecord = "install-cli";

struct Install {
  std::string install_id;              // "installId"
  std::string token;                   // "token"; empty makes the record count as absent
  std::string server;                  // "server": the API base it registered at
  std::optional<std::string> email;    // "email": the account signed in here
  std::optional<std::string> relogin;  // "relogin": an account that has to sign in again
  std::optional<std::string> swiss;    // "swiss": the Swiss node offered, never blank
  bool swiss_offered = false;          // "swissOffered"
  bool operator==(const Install&) const = default;
};

// The handle of one record. Copies share the record lock, so every copy guards the same file.
struct InstallStore {
  std::filesystem::path data_dir;
  storage::ProtectedStore records;
  std::string name{kInstallRecord};
  // Guards each read-modify-write of the record; never held across a network call.
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
};

// The JSON form: installId, token, server, then email, relogin, swiss when present, and
// swissOffered only when true.
base::Json install_to_json(const Install& install);
// Lenient about order and unknown keys, strict about the types of known ones.
std::expected<Install, std::string> install_from_json(const base::Json& value);

// Creates the data folder (a failure shows later) and returns the handle of "install" with the
// process's protected-record store.
InstallStore install_store(const std::filesystem::path& data_dir);
// The same for the console modes' own record "install-cli".
InstallStore install_cli_store(const std::filesystem::path& data_dir);

// Unlocked access. Any read failure (no file, codec, bad or duplicate-key JSON) gives none.
std::optional<Install> read_install_file(const storage::ProtectedStore& records,
                                         std::string_view name);
std::expected<void, std::string> write_install_file(const storage::ProtectedStore& records,
                                                    std::string_view name, const Install& install);
// read_install_file, with an empty token or one that is no plain credential counting as no
// record.
// Far above any id or token the server hands out, and small enough for every request header.
inline constexpr std::size_t kMaxCredentialChars = 1024;
// True when the text is visible ASCII only, as an installation id or token must be to stand in
// a request header, and at most kMaxCredentialChars long.
bool is_plain_credential(std::string_view text);
std::optional<Install> read_install(const InstallStore& store);
std::expected<void, std::string> write_install(const InstallStore& store, const Install& install);

// Locked access: each takes the record lock for one read or one read-modify-write.
std::optional<Install> load_install(const InstallStore& store);
std::expected<void, std::string> save_install(const InstallStore& store, const Install& install);
// Records who is signed in; an address clears relogin, none leaves it. Does nothing when the
// record now belongs to another installation id; a write failure is ignored.
void set_account_email(const InstallStore& store, std::string_view install_id,
                       std::optional<std::string> email);
// Stores the node (trimmed; blank counts as none) and the offered flag when either changed.
void store_swiss_node(const InstallStore& store, std::string_view install_id,
                      std::optional<std::string> node, bool offered);
// The stored node when the record was made for this base and the node is not blank. Reads
// without the lock and ignores the empty-token rule.
std::optional<std::string> stored_swiss_node(const InstallStore& store, std::string_view base);
// Dismisses a pending sign-in-again request: removes relogin under the lock. A write failure
// is returned.
std::expected<void, std::string> clear_relogin(const InstallStore& store);

}  // namespace wendrova::api
