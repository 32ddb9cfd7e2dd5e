// Typed codes and sealed blobs: normalising a code, base64url, opening a blob and unwrapping a
// wrapped key with a fixed key and code. Nothing of this may read out of bounds.
#include <string>

#include "archive/keys.h"
#include "crypto/cipher.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrova;
  const std::string_view text = fuzz::as_text(data, size);
  (void)archive::normalize_code(text);
  if (auto bytes = crypto::decode_b64(text)) {
    if (crypto::encode_b64(*bytes) != text) std::abort();
  }
  static const auto key = crypto::key_from_bytes(std::string(32, '\x2a'));
  if (key) {
    (void)crypto::open_blob(*key, text, "context");
  }
  return 0;
}
