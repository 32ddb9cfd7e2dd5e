// Opening and sealing a 1 MiB archive blob (with its base64url text form), beside AES-256-GCM
// alone through OpenSSL on the same bytes, and the base64url codec by itself.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "crypto/cipher.h"

namespace {

using namespace wendrova;

// Size of the plaintext, 1,048,576 bytes. GCM does not pad, so the ciphertext has this length too,
// which the bare OpenSSL run relies on.
constexpr std::size_t kBytes = std::size_t{1} << 20;

// A function-local static, so the key is made once, at the first call. Sealing and opening have to
// share it, or the tag check fails.
const crypto::Key& key() {
  static const crypto::Key k = [] {
    auto made = crypto::random_key();
    if (!made) std::abort();
    return *made;
  }();
  return k;
}

const std::string& plaintext() {
  static const std::string text = [] {
    auto bytes = crypto::random_bytes(kBytes);
    if (!bytes) std::abort();
    return *bytes;
  }();
  return text;
}

// Sealed under the same key and the same "bench" context that the opening run passes; changing one
// without the other makes every open fail.
const std::string& sealed_text() {
  static const std::string text = [] {
    auto blob = crypto::seal(key(), plaintext(), "bench");
    if (!blob) std::abort();
    return crypto::encode_b64(*blob);
  }();
  return text;
}

// Counts plaintext bytes, not the longer base64url text, so sealing, opening and bare decryption
// give comparable rates.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_Wendrova_OpenBlob(benchmark::State& state) {
  for (auto _ : state) {
    auto opened = crypto::open_blob(key(), sealed_text(), "bench");
    if (!opened) state.SkipWithError("open_blob failed");
    benchmark::DoNotOptimize(opened);
  }
  set_bytes(state);
}
BENCHMARK(BM_Wendrova_OpenBlob);

void BM_Wendrova_SealToText(benchmark::State& state) {
  for (auto _ : state) {
    auto blob = crypto::seal(key(), plaintext(), "bench");
    if (!blob) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(crypto::encode_b64(*blob));
  }
  set_bytes(state);
}
BENCHMARK(BM_Wendrova_SealToText);

// The yardstick: AES-256-GCM decryption of the same ciphertext with its tag check, nothing else.
void BM_OpenSsl_Aes256GcmDecrypt(benchmark::State& state) {
  auto blob = crypto::seal(key(), plaintext(), "bench");
  if (!blob) std::abort();
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob->data());
  // The blob is read as one leading byte, the nonce, the ciphertext and, at the very end, the tag.
  const unsigned char* nonce = bytes + 1;
  const unsigned char* cipher = nonce + crypto::kNonceSize;
  // A copy, because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag = blob->substr(blob->size() - crypto::kTagSize);
  std::string plain(kBytes, '\0');
  // Context and output buffer are made once outside the loop, so their allocation is not timed.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    // Initialising again each round resets the context for reuse. The order matters: key and
    // nonce, then "bench" as associated data (null output, 5 bytes), then the ciphertext, and the
    // expected tag before the final call, which returns 1 only if the tag matches.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key().data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>("bench"),
                                5) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                                static_cast<int>(kBytes)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len) == 1;
    if (!ok) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  set_bytes(state);
}
BENCHMARK(BM_OpenSsl_Aes256GcmDecrypt);

void BM_Wendrova_Base64UrlDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::base64url_decode(sealed_text()));
  // Counts the characters of text read, about 4/3 of the bytes decoded, whereas the encoder below
  // counts its raw input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sealed_text().size()));
}
BENCHMARK(BM_Wendrova_Base64UrlDecode);

void BM_Wendrova_Base64UrlEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::base64url_encode(plaintext()));
  set_bytes(state);
}
BENCHMARK(BM_Wendrova_Base64UrlEncode);

}  // namespace

BENCHMARK_MAIN();
