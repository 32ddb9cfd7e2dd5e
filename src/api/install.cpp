/*
 * Keeps one installation record per handle as sealed JSON on disk. A read goes from file to
 * unsealed bytes to parsed JSON to an Install, and a failure at any step gives no record; a write
 * runs the other way. The functions that load, save or change a record take the handle's mutex and
 * then use the unlocked read and write beneath them. Those that change single fields read the
 * record afresh under that lock, so the other fields carry over.
 */
#include "api/install.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "platform/platform.h"
#include "storage/data_dir.h"

namespace wendrova::api {
namespace {

constexpr std::uint64_t kSealedMaxBytes = 1 << 20;

// Each call makes a new mutex through the default initialiser of InstallStore::lock, so two
// handles made separately for one folder do not exclude each other. Code that shares a record has
// to copy one handle.
InstallStore make_store(const std::filesystem::path& data_dir, std::string_view name) {
  // A folder that cannot be created shows up as a failed read or write later.
  (void)platform::files().create_dirs(data_dir);
  InstallStore store;
  store.data_dir = data_dir;
  store.records = storage::protected_store(data_dir);
  store.name = std::string(name);
  return store;
}

// Turns " n1 " into "n1" and a blank node into none, so blank and absent compare as equal.
std::optional<std::string> trimmed_node(const std::optional<std::string>& node) {
  if (!node) return std::nullopt;
  std::string t(base::trim(*node));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

base::Json install_to_json(const Install& install) {
  base::Json j = base::Json::object();
  j["installId"] = install.install_id;
  j["token"] = install.token;
  j["server"] = install.server;
  if (install.email) j["email"] = *install.email;
  if (install.relogin) j["relogin"] = *install.relogin;
  if (install.swiss) j["swiss"] = *install.swiss;
  if (install.swiss_offered) j["swissOffered"] = true;
  return j;
}

// Fields move into the result only after every one has passed, and the first bad field gives the
// error. An empty token passes here; read_install turns it away.
std::expected<Install, std::string> install_from_json(const base::Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  Install out;
  auto id = base::json_field<std::string>(value, "installId");
  if (!id) return std::unexpected(id.error());
  auto token = base::json_field<std::string>(value, "token");
  if (!token) return std::unexpected(token.error());
  auto server = base::json_field<std::string>(value, "server");
  if (!server) return std::unexpected(server.error());
  auto email = base::json_optional<std::string>(value, "email");
  if (!email) return std::unexpected(email.error());
  auto relogin = base::json_optional<std::string>(value, "relogin");
  if (!relogin) return std::unexpected(relogin.error());
  auto swiss = base::json_optional<std::string>(value, "swiss");
  if (!swiss) return std::unexpected(swiss.error());
  // A missing flag reads as false, which matches install_to_json leaving it out when false.
  auto offered = base::json_or<bool>(value, "swissOffered", false);
  if (!offered) return std::unexpected(offered.error());
  out.install_id = std::move(*id);
  out.token = std::move(*token);
  out.server = std::move(*server);
  out.email = std::move(*email);
  out.relogin = std::move(*relogin);
  out.swiss = std::move(*swiss);
  out.swiss_offered = *offered;
  return out;
}

InstallStore install_store(const std::filesystem::path& data_dir) {
  return make_store(data_dir, kInstallRecord);
}

InstallStore install_cli_store(const std::filesystem::path& data_dir) {
  return make_store(data_dir, kInstallCliRecord);
}

std::optional<Install> read_install_file(const storage::ProtectedStore& records,
                                         std::string_view name) {
  auto sealed =
      platform::files().read_file(storage::protected_record_path(records, name), kSealedMaxBytes);
  if (!sealed) return std::nullopt;
  auto plain = storage::unprotect_record_bytes(records, *sealed);
  if (!plain) return std::nullopt;
  // The strict reader, so a key that stands twice makes the record unreadable.
  auto json = base::parse_json_strict(*plain);
  if (!json) return std::nullopt;
  auto install = install_from_json(*json);
  if (!install) return std::nullopt;
  return std::move(*install);
}

std::expected<void, std::string> write_install_file(const storage::ProtectedStore& records,
                                                    std::string_view name, const Install& install) {
  const std::string text = base::to_pretty_json(install_to_json(install));
  // Sealing comes before anything touches the record's path, so a failure here leaves the stored
  // record as it was.
  auto sealed = storage::protect_record_bytes(records, text);
  if (!sealed) return std::unexpected(sealed.error());
  const auto path = storage::protected_record_path(records, name);
  // The test applies the same steps as read_install_file: unseal, strict parse, field types.
  // Change both together, or a record one accepts will count as unreadable to the other.
  storage::keep_unreadable(path, kSealedMaxBytes, [&](std::string_view bytes) {
    auto plain = storage::unprotect_record_bytes(records, std::string(bytes));
    if (!plain) return false;
    auto json = base::parse_json_strict(*plain);
    return json && install_from_json(*json).has_value();
  });
  return storage::write_atomic(path, *sealed);
}

bool is_plain_credential(std::string_view text) {
  // Accepts the bytes 0x21 to 0x7e, so spaces, line breaks and all non-ASCII bytes fail whether
  // char is signed or not. Empty text passes, hence the separate token check in read_install.
  return text.size() <= kMaxCredentialChars &&
         std::ranges::all_of(text, [](char c) { return c > ' ' && c < '\x7f'; });
}

std::optional<Install> read_install(const InstallStore& store) {
  auto install = read_install_file(store.records, store.name);
  if (!install || install->token.empty()) return std::nullopt;
  // A credential that cannot stand in a header would fail every request for good; without
  // it the next request registers anew.
  if (!is_plain_credential(install->install_id) || !is_plain_credential(install->token)) {
    return std::nullopt;
  }
  return install;
}

std::expected<void, std::string> write_install(const InstallStore& store, const Install& install) {
  return write_install_file(store.records, store.name, install);
}

// The mutex is not recursive: a caller already holding the record lock must use read_install
// instead.
std::optional<Install> load_install(const InstallStore& store) {
  std::lock_guard<std::mutex> guard(*store.lock);
  return read_install(store);
}

// Replaces the whole record. A load_install followed by this call is two separate lock periods, so
// a change made between them would be overwritten.
std::expected<void, std::string> save_install(const InstallStore& store, const Install& install) {
  std::lock_guard<std::mutex> guard(*store.lock);
  return write_install(store, install);
}

void set_account_email(const InstallStore& store, std::string_view install_id,
                       std::optional<std::string> email) {
  std::lock_guard<std::mutex> guard(*store.lock);
  auto install = read_install(store);
  // The id ties the change to the installation it was meant for; after a new registration, a late
  // answer for the old one is dropped.
  if (!install || install->install_id != install_id) return;
  // Worked out before email is moved from below. With a relogin pending, signing in drops it,
  // while passing no email keeps it.
  std::optional<std::string> relogin = email ? std::nullopt : install->relogin;
  if (email == install->email && relogin == install->relogin) return;
  install->email = std::move(email);
  install->relogin = std::move(relogin);
  (void)write_install(store, *install);
}

void store_swiss_node(const InstallStore& store, std::string_view install_id,
                      std::optional<std::string> node, bool offered) {
  auto trimmed = trimmed_node(node);
  std::lock_guard<std::mutex> guard(*store.lock);
  auto install = read_install(store);
  if (!install || install->install_id != install_id) return;
  // Compares the trimmed value, so " n1 " against a stored "n1" with the same flag writes nothing.
  if (trimmed == install->swiss && offered == install->swiss_offered) return;
  install->swiss = std::move(trimmed);
  install->swiss_offered = offered;
  (void)write_install(store, *install);
}

std::optional<std::string> stored_swiss_node(const InstallStore& store, std::string_view base) {
  auto install = read_install_file(store.records, store.name);
  // The base must match character for character; even a trailing "/" on one side gives none.
  if (!install || install->server != base || !trimmed_node(install->swiss)) return std::nullopt;
  return install->swiss;
}

std::expected<void, std::string> clear_relogin(const InstallStore& store) {
  std::lock_guard<std::mutex> guard(*store.lock);
  auto install = read_install(store);
  // No record or nothing pending counts as success, without a write.
  if (!install || !install->relogin) return {};
  install->relogin.reset();
  return write_install(store, *install);
}

}  // namespace wendrova::api
