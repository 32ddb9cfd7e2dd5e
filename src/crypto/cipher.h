// crypto: sealed blobs and random bytes for the archive and the protocol links. Uses base.
// AES-256-GCM blobs with a version byte and a fresh nonce, their unpadded base64url text form,
// and the exact text of a JSON document that is sealed. Byte strings travel as std::string.
// Every failure is one of the German texts below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace wendrova::crypto {

// An AES-256 key.
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kBlobVersion = 1;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// Version byte, nonce and tag around the ciphertext.
inline constexpr std::size_t kBlobOverhead = 1 + kNonceSize + kTagSize;

// GCM's limit for one message under one nonce: 2^32 - 2 blocks of 16 bytes.
inline constexpr std::uint64_t kMaxSealedBytes = (std::uint64_t{1} << 36) - 32;
inline constexpr std::uint64_t kMaxAssociatedBytes = std::uint64_t{1} << 36;

inline constexpr std::string_view kKeyInvalid = "Schlüssel ungültig.";
inline constexpr std::string_view kSealFailed = "Verschlüsseln ging nicht.";
inline constexpr std::string_view kDataInvalid = "Ungültige Daten.";
inline constexpr std::string_view kUnknownFormat = "Unbekanntes Format.";
inline constexpr std::string_view kNoMatch = "Passt nicht.";

// The blob's bytes: version 1, a random nonce, the ciphertext and the 16-byte tag.
std::expected<std::string, std::string> seal(const Key& key, std::string_view plaintext,
                                             std::string_view associated);

// Opens the text form of a blob made by seal under the same key and associated data.
std::expected<std::string, std::string> open_blob(const Key& key, std::string_view text,
                                                  std::string_view associated);

// Unpadded base64url; decode_b64 accepts exactly what encode_b64 writes.
std::string encode_b64(std::string_view bytes);
std::expected<std::string, std::string> decode_b64(std::string_view text);

// Exactly 32 bytes, else "Schlüssel ungültig.".
std::expected<Key, std::string> key_from_bytes(std::string_view bytes);
std::string_view key_bytes(const Key& key);

// Bytes from the system's cryptographic random source; when it fails nothing is made, since
// nothing may be sealed under a predictable nonce or key.
inline constexpr std::string_view kRandomFailed = "Der Zufallsgenerator ging nicht.";
std::expected<std::string, std::string> random_bytes(std::size_t count);
std::expected<Key, std::string> random_key();

inline constexpr std::string_view kPackFailed = "Konnte nicht verpacken.";

// The exact bytes that are sealed: compact, keys in byte order, UTF-8. A text that is not
// valid UTF-8 cannot be written: "Konnte nicht verpacken.".
std::expected<std::string, std::string> entry_text(const nlohmann::json& entry);

}  // namespace wendrova::crypto
