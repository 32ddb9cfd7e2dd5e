/*
 * Seals byte strings with AES-256-GCM through OpenSSL and opens them again. Sealing yields raw
 * blob bytes while opening takes base64url text, so a caller encodes the blob in between. Both
 * directions feed the associated data and then the body through the same two slice loops, with a
 * context made for that one call. No state is kept between calls.
 */
#include "crypto/cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

#include "base/encoding.h"

namespace wendrova::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* uchars(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* uchars(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// EVP takes lengths as int, so longer inputs go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

// A null output makes EVP authenticate the bytes without writing any. Must run before transform,
// since GCM takes associated data ahead of the body. Empty data makes no call and succeeds.
bool feed_associated(EVP_CIPHER_CTX* ctx, std::string_view associated, bool encrypt) {
  for (std::size_t at = 0; at < associated.size(); at += kSlice) {
    const auto part = associated.substr(at, kSlice);
    int unused = 0;
    const int ok =
        encrypt
            ? EVP_EncryptUpdate(ctx, nullptr, &unused, uchars(part), static_cast<int>(part.size()))
            : EVP_DecryptUpdate(ctx, nullptr, &unused, uchars(part), static_cast<int>(part.size()));
    if (ok != 1) return false;
  }
  return true;
}

// GCM writes as many bytes as it reads, so one offset serves both sides, and out needs room for
// in.size() bytes. An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB.
bool transform(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out, bool encrypt) {
  for (std::size_t at = 0; at < in.size(); at += kSlice) {
    const auto part = in.substr(at, kSlice);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + at, &written, uchars(part),
                                               static_cast<int>(part.size()))
                           : EVP_DecryptUpdate(ctx, out + at, &written, uchars(part),
                                               static_cast<int>(part.size()));
    if (ok != 1 || static_cast<std::size_t>(written) != part.size()) return false;
  }
  return true;
}

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<std::string, std::string> seal(const Key& key, std::string_view plaintext,
                                             std::string_view associated) {
  // Drawn anew for each call: a nonce used twice under one key breaks GCM's secrecy and its tag.
  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return fail(kSealFailed);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), uchars(*nonce)) != 1)
    return fail(kKeyInvalid);
  if (plaintext.size() > kMaxSealedBytes || associated.size() > kMaxAssociatedBytes)
    return fail(kSealFailed);

  std::string blob;
  // A 5-byte plaintext gives 34 bytes: version at 0, nonce at 1 to 12, ciphertext at 13 to 17, tag
  // at 18 to 33.
  blob.resize(kBlobOverhead + plaintext.size());
  blob[0] = static_cast<char>(kBlobVersion);
  std::memcpy(blob.data() + 1, nonce->data(), kNonceSize);
  unsigned char* body = uchars(blob) + 1 + kNonceSize;
  int final_len = 0;
  // The order matters: the tag can be fetched only after the final call. That call writes nothing
  // in GCM, so it may point at the tag's place.
  if (!feed_associated(ctx.get(), associated, true) ||
      !transform(ctx.get(), plaintext, body, true) ||
      EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          body + plaintext.size()) != 1)
    return fail(kSealFailed);
  return blob;
}

std::expected<std::string, std::string> open_blob(const Key& key, std::string_view text,
                                                  std::string_view associated) {
  auto bytes = decode_b64(text);
  if (!bytes) return fail(kDataInvalid);
  // The size test comes first so that empty input is never indexed and the subtraction below
  // cannot wrap. Exactly 29 bytes is a sealed empty plaintext.
  if (bytes->size() < kBlobOverhead || static_cast<std::uint8_t>((*bytes)[0]) != kBlobVersion)
    return fail(kUnknownFormat);

  const std::string_view all(*bytes);
  const auto nonce = all.substr(1, kNonceSize);
  const auto cipher = all.substr(1 + kNonceSize, all.size() - kBlobOverhead);
  const auto tag = all.substr(all.size() - kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), uchars(nonce)) != 1)
    return fail(kKeyInvalid);
  // Nothing longer can have been sealed; the answer does not tell it apart from a bad tag.
  if (cipher.size() > kMaxSealedBytes || associated.size() > kMaxAssociatedBytes)
    return fail(kNoMatch);

  // The plaintext stays in this buffer until the tag (compared in constant time by OpenSSL)
  // has been accepted, and is wiped when it is not.
  std::string plain(cipher.size(), '\0');
  // The control call takes a non-const pointer, so the tag needs a writable copy.
  std::string tag_copy(tag);
  int final_len = 0;
  // The expected tag must be set before the final call, which does the comparison. A wrong key,
  // other associated data and altered bytes all end in the same answer.
  const bool ok = feed_associated(ctx.get(), associated, false) &&
                  transform(ctx.get(), cipher, uchars(plain), false) &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                      tag_copy.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), uchars(plain) + plain.size(), &final_len) == 1;
  if (!ok) {
    // A plain memset could be optimized away here, as the buffer is about to be destroyed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(kNoMatch);
  }
  return plain;
}

std::string encode_b64(std::string_view bytes) { return base::base64url_encode(bytes); }

std::expected<std::string, std::string> decode_b64(std::string_view text) {
  auto bytes = base::base64url_decode(text);
  if (!bytes) return fail(kDataInvalid);
  return std::move(*bytes);
}

std::expected<Key, std::string> key_from_bytes(std::string_view bytes) {
  Key key{};
  if (bytes.size() != key.size()) return fail(kKeyInvalid);
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

// The view points into the caller's key, so it must not outlive it.
std::string_view key_bytes(const Key& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

std::expected<std::string, std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes takes an int, so larger counts are refused before the cast.
  if (count > INT_MAX || RAND_bytes(uchars(out), static_cast<int>(count)) != 1)
    return fail(kRandomFailed);
  return out;
}

std::expected<Key, std::string> random_key() {
  auto bytes = random_bytes(Key{}.size());
  if (!bytes) return std::unexpected(bytes.error());
  return key_from_bytes(*bytes);
}

std::expected<std::string, std::string> entry_text(const nlohmann::json& entry) {
  try {
    // With its default error handler, dump throws on invalid UTF-8, which becomes an error value
    // here.
    return entry.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string(kPackFailed));
  }
}

}  // namespace wendrova::crypto
