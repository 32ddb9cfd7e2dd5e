// Debian's minisign as the independent signer of test update packages: a fresh key pair in a
// temporary folder, and signatures in the base64 form the updater receives.
#pragma once

#include <filesystem>
#include <string>

#include "support/support.h"

namespace wendrova::testing {

class MinisignKeys {
 public:
  // Generates a key pair without a password; available() is false when minisign is missing.
  MinisignKeys();
  bool available() const { return available_; }
  // Base64 of the public key file.
  const std::string& public_key() const { return public_key_; }
  // Base64 of the signature file for bytes: prehashed ("ED") unless legacy ("Ed").
  std::string sign(const std::string& bytes, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1700000000") const;
  // The same for a file, which minisign reads itself: for packages too large to hold.
  std::string sign_file(const std::filesystem::path& file, bool legacy = false,
                        const std::string& trusted_comment = "timestamp:1700000000") const;

 private:
  TempDir dir_;
  bool available_ = false;
  std::string public_key_;
};

}  // namespace wendrova::testing
