/*
 * Lets the team key travel under a code that people can type. A code is random bytes in base32;
 * code_key runs it through hkdf_sha256 to get a wrapping key, and wrap_key seals the team key with
 * that, bound to a context of kind, team and key id. unwrap_key repeats the derivation, so kind,
 * team id and key id must match those used for wrapping. Typed text has to pass normalize_code and
 * then is_code first, because the derivations take the code's bytes as they are. No state is kept
 * between calls, and failures come back as text.
 */
#include "archive/keys.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "archive/constants.h"
#include "base/encoding.h"
#include "base/utf8.h"

namespace wendrova::archive {
namespace {

// The digits 0, 1, 8 and 9 are absent, so normalize_code can read the first three as letters
// without changing a valid code.
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kPairingIdBytes = 16;
// HKDF can expand to at most 255 blocks of its hash; with SHA-256's 32 bytes that is 8160.
constexpr std::size_t kHkdfMaxLength = 255 * 32;
constexpr std::string_view kDeriveFailed = "Schlüsselableitung ging nicht.";

// One deleter for both OpenSSL handles, so an early return in hkdf_sha256 frees whatever was
// created up to then.
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

std::expected<std::string, std::string> new_code(std::size_t random_count) {
  auto bytes = crypto::random_bytes(random_count);
  if (!bytes) return std::unexpected(bytes.error());
  return base32(*bytes);
}

std::string_view context_for(std::string_view kind) {
  // Any kind other than the pair word gets the recovery context.
  return kind == kKindPair ? kKindPair : kKindRecovery;
}

std::string kind_context(std::string_view kind, std::string_view team_id, std::uint32_t key_id) {
  // Kind "pair", team "t1" and key id 3 give the archive tag followed by "|pair|t1|3".
  return archive_context({context_for(kind), team_id, std::to_string(key_id)});
}

}  // namespace

std::string archive_context(std::initializer_list<std::string_view> parts) {
  std::string out(kArchiveTag);
  for (auto part : parts) {
    out += '|';
    out += part;
  }
  return out;
}

std::expected<std::string, std::string> new_recovery_key() {
  // A base32 character carries 5 bits, so 32 * 5 / 8 = 20 bytes encode to exactly 32 characters
  // with no padding needed. The multiplication has to come first, as 5 / 8 is 0 in integers.
  return new_code(kRecoveryKeyLength * 5 / 8);
}

std::expected<std::string, std::string> new_pairing_code() {
  return new_code(kPairingCodeLength * 5 / 8);
}

std::string base32(std::string_view bytes) {
  return base::base32_encode(bytes, base::Base32Padding::kWithout);
}

std::string group_code(std::string_view code) {
  std::string out;
  for (std::size_t at = 0; at < code.size(); at += 4) {
    if (at > 0) out += '-';
    // substr stops at the end of the text, so the last group may be shorter; 16 characters become
    // 19.
    out += code.substr(at, 4);
  }
  return out;
}

std::string normalize_code(std::string_view typed) {
  std::u32string out;
  for (char32_t c : base::decode_utf8(typed)) {
    if (c == U'-' || base::is_white_space(c)) continue;
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if (c == U'0') c = U'O';
    if (c == U'1') c = U'I';
    if (c == U'8') c = U'B';
    // Characters without a rule above are kept, not dropped, so that is_code can reject them.
    // "ab0-1 8" becomes "ABOIB".
    out += c;
  }
  return base::encode_utf8(out);
}

bool is_code(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of(kBase32Alphabet) == std::string_view::npos;
}

std::expected<std::string, std::string> hkdf_sha256(std::string_view salt, std::string_view ikm,
                                                    std::string_view info, std::size_t length) {
  if (length == 0 || length > kHkdfMaxLength) return std::unexpected(std::string(kDeriveFailed));
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return std::unexpected(std::string(kDeriveFailed));
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected(std::string(kDeriveFailed));

  // OSSL_PARAM wants mutable pointers; the buffers are only read.
  char digest[] = "SHA256";
  auto octets = [](const char* name, std::string_view bytes) {
    // The parameter holds only a pointer and a size, so the viewed bytes must stay alive until
    // EVP_KDF_derive returns.
    return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(bytes.data()), bytes.size());
  };
  // Size 0 lets OpenSSL measure the digest name itself; the end marker stops it from reading past
  // the array.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  // Only 1 means success: OpenSSL may report failure as 0 or as a negative number, which a plain
  // truth test would accept.
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) !=
      1)
    return std::unexpected(std::string(kDeriveFailed));
  return out;
}

std::expected<crypto::Key, std::string> code_key(std::string_view code, std::string_view kind,
                                                 std::string_view team_id) {
  // The kind goes into the salt and the team id into the info, so the same code gives different
  // wrapping keys for pairing and recovery, and for two teams.
  std::string salt(kSaltPrefix);
  salt += kind;
  salt += kSaltSuffix;
  auto bytes = hkdf_sha256(salt, code, team_id, crypto::Key{}.size());
  if (!bytes) return std::unexpected(bytes.error());
  return crypto::key_from_bytes(*bytes);
}

std::expected<std::string, std::string> pairing_id(std::string_view code,
                                                   std::string_view team_id) {
  // The issuing and the joining computer compute the same id from code and team, so the server can
  // match them without being sent the code.
  auto bytes = hkdf_sha256(kPairingLabel, code, team_id, kPairingIdBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return crypto::encode_b64(*bytes);
}

std::string recovery_context(std::string_view team_id, std::uint32_t key_id) {
  return kind_context(kKindRecovery, team_id, key_id);
}

std::string pair_context(std::string_view team_id, std::uint32_t key_id) {
  return kind_context(kKindPair, team_id, key_id);
}

std::expected<std::string, std::string> wrap_key(const crypto::Key& team_key, std::string_view code,
                                                 std::string_view kind, std::string_view team_id,
                                                 std::uint32_t key_id) {
  auto wrapping = code_key(code, kind, team_id);
  if (!wrapping) return std::unexpected(wrapping.error());
  auto blob =
      crypto::seal(*wrapping, crypto::key_bytes(team_key), kind_context(kind, team_id, key_id));
  if (!blob) return std::unexpected(blob.error());
  return crypto::encode_b64(*blob);
}

std::expected<crypto::Key, std::string> unwrap_key(std::string_view wrapped, std::string_view code,
                                                   std::string_view kind, std::string_view team_id,
                                                   std::uint32_t key_id) {
  auto wrapping = code_key(code, kind, team_id);
  if (!wrapping) return std::unexpected(wrapping.error());
  auto plain = crypto::open_blob(*wrapping, wrapped, kind_context(kind, team_id, key_id));
  if (!plain) return std::unexpected(plain.error());
  return crypto::key_from_bytes(*plain);
}

}  // namespace wendrova::archive
