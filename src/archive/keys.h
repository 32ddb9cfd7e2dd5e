// The team key under a code: recovery keys and pairing codes (making, showing, reading back),
// the HKDF derivations of wrapping keys and pairing ids, and wrapping and unwrapping.
// Codes are passed in their canonical form: upper-case base32 without "-" or blanks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "crypto/cipher.h"

namespace wendrova::archive {

inline constexpr std::size_t kRecoveryKeyLength = 32;  // 20 random bytes
inline constexpr std::size_t kPairingCodeLength = 16;  // 10 random bytes
inline constexpr std::string_view kKindRecovery = "recovery";
inline constexpr std::string_view kKindPair = "pair";

// The archive tag followed by "|" and each part, in order; parts are not escaped.
std::string archive_context(std::initializer_list<std::string_view> parts);

// Fresh codes from the random source (which fails only when the system's source does).
std::expected<std::string, std::string> new_recovery_key();
std::expected<std::string, std::string> new_pairing_code();

// RFC 4648 base32 without padding.
std::string base32(std::string_view bytes);

// Groups of four joined by "-".
std::string group_code(std::string_view code);

// Drops white space and "-", upper-cases a to z and reads 0, 1, 8 as O, I, B.
std::string normalize_code(std::string_view typed);

// Exactly `length` bytes, each a base32 character.
bool is_code(std::string_view text, std::size_t length);

// RFC 5869 HKDF with SHA-256; `length` at most 255 * 32.
std::expected<std::string, std::string> hkdf_sha256(std::string_view salt, std::string_view ikm,
                                                    std::string_view info, std::size_t length);

// The wrapping key of a code for one kind word and team.
std::expected<crypto::Key, std::string> code_key(std::string_view code, std::string_view kind,
                                                 std::string_view team_id);

// The id the server files a pairing under: 16 derived bytes as 22 base64url characters.
std::expected<std::string, std::string> pairing_id(std::string_view code, std::string_view team_id);

std::string recovery_context(std::string_view team_id, std::uint32_t key_id);
std::string pair_context(std::string_view team_id, std::uint32_t key_id);

// The team key sealed under the code's wrapping key: always 82 characters.
std::expected<std::string, std::string> wrap_key(const crypto::Key& team_key, std::string_view code,
                                                 std::string_view kind, std::string_view team_id,
                                                 std::uint32_t key_id);
// The inverse; passes on the cipher's texts ("Passt nicht." for a code that does not fit).
std::expected<crypto::Key, std::string> unwrap_key(std::string_view wrapped, std::string_view code,
                                                   std::string_view kind, std::string_view team_id,
                                                   std::uint32_t key_id);

}  // namespace wendrova::archive
