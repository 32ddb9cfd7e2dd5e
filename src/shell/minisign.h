// Minisign signatures (Ed25519) as the updater receives them: the public key and each
// signature come as base64 text of the whole key or signature file. Every check fails closed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wendrova::shell {

// True only when the signature was made over `message` by the key: the key and signature
// files are well formed, the signature algorithm is "Ed" (over the message itself) or "ED"
// (over its BLAKE2b-512 hash), the key ids agree, and the trusted comment carries a valid
// signature of its own. Otherwise a German text saying which test failed.
std::expected<void, std::string> verify_minisign(std::string_view public_key_base64,
                                                 std::string_view signature_base64,
                                                 std::string_view message);
// The same for the bytes of a file, read in pieces: a prehashed ("ED") signature is checked
// with flat memory for any size; one over the bytes themselves ("Ed") only for a file of at
// most 64 MiB, which it holds whole.
std::expected<void, std::string> verify_minisign_file(std::string_view public_key_base64,
                                                      std::string_view signature_base64,
                                                      const std::filesystem::path& file);

}  // namespace wendrova::shell
