// The fixed texts that bind the archive's keys and blobs to their purpose. They must be the
// same on every computer of a team and in the browser app, so they never change.
#pragma once

#include <string_view>

namespace wendrova::archive {

// Opens the associated data of every archive blob (recordings and wrapped team keys).
inline constexpr std::string_view kArchiveTag = "wendrova-archive-v1";
static_assert(kArchiveTag.size() == 19);

// The whole associated data of a protocol sent as an encrypted link.
inline constexpr std::string_view kProtocolLinkTag = "wendrova-protocol-v1";
static_assert(kProtocolLinkTag.size() == 20);

// HKDF salt of a code's wrapping key: prefix, kind word ("recovery" or "pair"), suffix.
inline constexpr std::string_view kSaltPrefix = "wendrova-archive-";
static_assert(kSaltPrefix.size() == 17);
inline constexpr std::string_view kSaltSuffix = "-kdf";
static_assert(kSaltSuffix.size() == 4);

// HKDF salt of the pairing id the server files a pairing under.
inline constexpr std::string_view kPairingLabel = "wendrova-archive-pair-id";
static_assert(kPairingLabel.size() == 24);

}  // namespace wendrova::archive
