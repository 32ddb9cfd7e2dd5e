/*
 * Runs three exchanges between the server and the local archive record. Enabling makes a team key,
 * posts it wrapped under a new recovery key and then saves it here; joining fetches a wrapped
 * copy, opens it with the typed code and saves it the same way; issuing takes the key from the
 * record and posts it wrapped under a pairing code. Enabling and joining ask the server for the
 * team first, because the team id enters the derivations and contexts, while issuing reads it from
 * the record. The request bodies carry wrapped keys and derived ids, never the codes themselves.
 */
#include "archive/pairing.h"

#include "archive/keys.h"

namespace wendrova::archive {
namespace {

// Switching on always starts the first key generation, whatever the server reports.
constexpr std::uint32_t kFirstKeyId = 1;

// The result converts to any std::expected with a string error, so functions with different value
// types can return it.
std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::expected<base::Json, std::string> request(const api::ApiClient& client,
                                               const api::InstallStore& credentials,
                                               api::HttpMethod method, std::string path,
                                               std::optional<base::Json> body = std::nullopt) {
  auto reply = api::api_request(client, credentials,
                                api::ApiRequest{method, std::move(path), std::move(body)});
  // Only the text of the error goes on; its class is dropped here, so callers cannot branch on the
  // kind of failure.
  if (!reply) return std::unexpected(api::api_error_text(reply.error()));
  return std::move(*reply);
}

std::expected<ArchiveTeam, std::string> fetch_team(const api::ApiClient& client,
                                                   const api::InstallStore& credentials) {
  auto answer = request(client, credentials, api::HttpMethod::Get, "/v1/archive");
  if (!answer) return std::unexpected(answer.error());
  return archive_team(*answer);
}

// A reply key read as text; anything else counts as the empty text.
std::string string_key(const base::Json& reply, std::string_view key) {
  if (!reply.is_object()) return {};
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// A reply without a team object, or with an id that is not a string, counts as not being in a
// team.
std::expected<ArchiveTeam, std::string> archive_team(const base::Json& answer) {
  if (!answer.is_object()) return fail(kOnlyInTeam);
  auto team = answer.find("team");
  if (team == answer.end() || !team->is_object()) return fail(kOnlyInTeam);
  auto id = team->find("id");
  if (id == team->end() || !id->is_string()) return fail(kOnlyInTeam);

  ArchiveTeam out{id->get<std::string>(), 1};
  auto key_id = answer.find("keyId");
  // The key id is optional: a missing, negative, fractional or quoted one leaves the 1 set above.
  if (key_id != answer.end() && key_id->is_number_unsigned())
    out.key_id = static_cast<std::uint32_t>(key_id->get<std::uint64_t>());
  return out;
}

std::expected<EnableResult, std::string> enable_archive(const api::ApiClient& client,
                                                        const api::InstallStore& credentials,
                                                        const storage::ArchiveStore& store,
                                                        std::uint64_t since) {
  auto team = fetch_team(client, credentials);
  if (!team) return std::unexpected(team.error());
  auto team_key = crypto::random_key();
  if (!team_key) return std::unexpected(team_key.error());
  auto recovery = new_recovery_key();
  if (!recovery) return std::unexpected(recovery.error());
  // The key id is sealed into the context, so the wrapped copy, the setup request and the saved
  // record must all use the same one.
  auto wrapped = wrap_key(*team_key, *recovery, kKindRecovery, team->team_id, kFirstKeyId);
  if (!wrapped) return std::unexpected(wrapped.error());

  // The server goes first: nothing is written here until it accepts, so a refused setup leaves the
  // local record as it was.
  auto setup = request(client, credentials, api::HttpMethod::Post, "/v1/archive/setup",
                       base::Json{{"keyId", kFirstKeyId}, {"recovery", *wrapped}});
  if (!setup) return std::unexpected(setup.error());

  EnableResult result{group_code(*recovery), std::nullopt};
  auto saved = storage::new_archive_state(store, team->team_id, kFirstKeyId, *team_key, since);
  if (!saved) result.save_error = saved.error();
  return result;
}

std::expected<void, std::string> join_archive(const api::ApiClient& client,
                                              const api::InstallStore& credentials,
                                              const storage::ArchiveStore& store,
                                              std::string_view code, std::uint64_t since) {
  // Has to happen before the length picks the branch: a pairing code typed as shown shrinks from
  // 19 characters to 16, a recovery key from 39 to 32.
  const std::string canonical = normalize_code(code);
  auto team = fetch_team(client, credentials);
  if (!team) return std::unexpected(team.error());

  // Starts as an error only to have a value; the branches below either replace it with an opened
  // key or return.
  std::expected<crypto::Key, std::string> key = fail(kCodeLength);
  if (is_code(canonical, kPairingCodeLength)) {
    auto id = pairing_id(canonical, team->team_id);
    if (!id) return std::unexpected(id.error());
    auto claim = request(client, credentials, api::HttpMethod::Post, "/v1/archive/pair/claim",
                         base::Json{{"id", *id}});
    if (!claim) return std::unexpected(claim.error());
    // The key id here is the server's, while the issuer sealed with the one in its own record; the
    // two must agree for the blob to open.
    key = unwrap_key(string_key(*claim, "blob"), canonical, kKindPair, team->team_id, team->key_id);
    // Replaces the cipher's text, whatever the reason, with one that fits the kind of code typed.
    if (!key) return fail(kCodeNoMatch);
  } else if (is_code(canonical, kRecoveryKeyLength)) {
    // This request says nothing about the typed key, so a wrong one shows only when the unwrap
    // fails.
    auto reply = request(client, credentials, api::HttpMethod::Get, "/v1/archive/recovery");
    if (!reply) return std::unexpected(reply.error());
    key = unwrap_key(string_key(*reply, "recovery"), canonical, kKindRecovery, team->team_id,
                     team->key_id);
    if (!key) return fail(kRecoveryNoMatch);
  } else {
    return fail(kCodeLength);
  }

  // Reached only with an opened key, so a join that fails earlier leaves the local record
  // untouched.
  auto saved = storage::new_archive_state(store, team->team_id, team->key_id, *key, since);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

std::expected<std::string, std::string> issue_pairing_code(const api::ApiClient& client,
                                                           const api::InstallStore& credentials,
                                                           const storage::ArchiveStore& store) {
  auto state = storage::load_archive_state(store);
  if (!state) return fail(kNoArchiveHere);
  // A record can exist without a usable key, hence a text of its own for that case.
  auto key = storage::archive_key(*state);
  if (!key) return fail(kNoKeyHere);
  auto code = new_pairing_code();
  if (!code) return std::unexpected(code.error());
  auto wrapped = wrap_key(*key, *code, kKindPair, state->team_id, state->key_id);
  if (!wrapped) return std::unexpected(wrapped.error());
  // Id and wrapped copy come from the same code, so the joining computer can find the one and open
  // the other with nothing but what is typed.
  auto id = pairing_id(*code, state->team_id);
  if (!id) return std::unexpected(id.error());

  auto offered = request(client, credentials, api::HttpMethod::Post, "/v1/archive/pair",
                         base::Json{{"id", *id}, {"blob", *wrapped}});
  if (!offered) return std::unexpected(offered.error());
  // Handed out only after the server took the offer, so a code that is shown has a blob posted for
  // it.
  return group_code(*code);
}

}  // namespace wendrova::archive
