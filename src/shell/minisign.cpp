#include "shell/minisign.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "base/encoding.h"

namespace wendrova::shell {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PublicKey {
  std::string key_id;
  std::string key;
};

struct Signature {
  std::string algorithm;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The lines of a key or signature file; a final line end and Windows line ends are allowed.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view base64) {
  auto file = base::base64_decode(base64);
  if (base64.empty() || !file) return fail("Der öffentliche Schlüssel ist kein Base64-Text.");
  auto lines = file_lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("Der öffentliche Schlüssel ist keine minisign-Schlüsseldatei.");
  }
  auto raw = base::base64_decode(lines[1]);
  if (!raw || raw->size() != kAlgorithmSize + kKeyIdSize + kPublicKeySize) {
    return fail("Der öffentliche Schlüssel hat nicht die Form eines minisign-Schlüssels.");
  }
  if (raw->substr(0, kAlgorithmSize) != "Ed") {
    return fail("Der öffentliche Schlüssel ist kein Ed25519-Schlüssel.");
  }
  return PublicKey{raw->substr(kAlgorithmSize, kKeyIdSize),
                   raw->substr(kAlgorithmSize + kKeyIdSize)};
}

std::expected<Signature, std::string> read_signature(std::string_view base64) {
  auto file = base::base64_decode(base64);
  if (base64.empty() || !file) return fail("Die Signatur ist kein Base64-Text.");
  auto lines = file_lines(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail("Die Signatur ist keine minisign-Signaturdatei.");
  }
  auto raw = base::base64_decode(lines[1]);
  if (!raw || raw->size() != kAlgorithmSize + kKeyIdSize + kSignatureSize) {
    return fail("Die Signatur hat nicht die Form einer minisign-Signatur.");
  }
  auto global = base::base64_decode(lines[3]);
  if (!global || global->size() != kSignatureSize) {
    return fail("Die Signatur des vertrauenswürdigen Kommentars ist unlesbar.");
  }
  Signature out;
  out.algorithm = raw->substr(0, kAlgorithmSize);
  out.key_id = raw->substr(kAlgorithmSize, kKeyIdSize);
  out.signature = raw->substr(kAlgorithmSize + kKeyIdSize);
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  out.global_signature = *global;
  return out;
}

const unsigned char* uchars(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verify(const std::string& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, uchars(key), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), uchars(signature), signature.size(), uchars(message),
                          message.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_blake2b512(), nullptr) !=
      1) {
    return fail("BLAKE2b ist nicht verfügbar.");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

}  // namespace

std::expected<void, std::string> verify_minisign(std::string_view public_key_base64,
                                                 std::string_view signature_base64,
                                                 std::string_view message) {
  auto key = read_public_key(public_key_base64);
  if (!key) return std::unexpected(key.error());
  auto sig = read_signature(signature_base64);
  if (!sig) return std::unexpected(sig.error());
  if (sig->key_id != key->key_id) {
    return fail("Die Signatur stammt von einem anderen Schlüssel.");
  }
  std::string hashed;
  if (sig->algorithm == "ED") {
    auto digest = blake2b512(message);
    if (!digest) return std::unexpected(digest.error());
    hashed = std::move(*digest);
    message = hashed;
  } else if (sig->algorithm != "Ed") {
    return fail("Die Signatur nutzt ein unbekanntes Verfahren.");
  }
  if (!ed25519_verify(key->key, sig->signature, message)) {
    return fail("Die Signatur passt nicht zum Paket.");
  }
  if (!ed25519_verify(key->key, sig->global_signature, sig->signature + sig->trusted_comment)) {
    return fail("Der vertrauenswürdige Kommentar der Signatur wurde verändert.");
  }
  return {};
}

}  // namespace wendrova::shell
