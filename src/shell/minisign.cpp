/*
 * Verifies minisign signatures over bytes in memory or over a file. Both public functions go
 * through verify_signed, which decodes the key and signature texts, compares key ids and
 * algorithm, and only then asks a callback for the message, so a malformed signature is turned
 * down before the package is read. The callback is the one part that differs: it returns either
 * the bytes themselves or their BLAKE2b-512 hash. Two Ed25519 checks with the same key follow,
 * first over that message and then over the signature joined with its trusted comment. The first
 * failing step ends the run with its own text.
 */
#include "shell/minisign.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/encoding.h"
#include "platform/platform.h"

namespace wendrova::shell {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
// The trailing space belongs to the prefix. What follows it is the signed comment text, so a
// different prefix length would shift the signed bytes and fail the last check.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Raw layout after decoding the inner base64 line: algorithm, key id, then key or signature. A
// public key is therefore 2 + 8 + 32 = 42 bytes and a signature 2 + 8 + 64 = 74 bytes.
constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kHashChunk = 1 << 20;
// 64 << 20 is 67,108,864 bytes. It bounds the memory of the path that must hold the whole file,
// since Ed25519 verification here takes its message in one piece.
constexpr std::uint64_t kWholeMessageMaxBytes = 64 << 20;

// Both fields hold raw bytes, not text: 8 for the id and 32 for the key, as read_public_key has
// checked.
struct PublicKey {
  std::string key_id;
  std::string key;
};

// Raw bytes except for trusted_comment, which is text without prefix and line end. signature
// covers the message; global_signature covers signature followed by trusted_comment.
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
  // The views point into the caller's text, so the decoded file must outlive them. "a\r\nb\n"
  // gives "a" and "b": the final line end adds no third line, but a blank line in between counts
  // as one and upsets the callers' exact line counts.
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

// Two layers of base64: the argument decodes to a two-line key file, and its second line decodes
// to the raw key.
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
  // This names the key type and is "Ed" even when the signatures made with the key are prehashed
  // ones marked "ED".
  if (raw->substr(0, kAlgorithmSize) != "Ed") {
    return fail("Der öffentliche Schlüssel ist kein Ed25519-Schlüssel.");
  }
  return PublicKey{raw->substr(kAlgorithmSize, kKeyIdSize),
                   raw->substr(kAlgorithmSize + kKeyIdSize)};
}

// The decoded file has four lines: untrusted comment, signature, trusted comment, global
// signature. The first is checked for its prefix and then dropped, as no signature covers it.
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
  // The global signature stands bare, without algorithm or key id, so it is 64 bytes rather than
  // 74.
  if (!global || global->size() != kSignatureSize) {
    return fail("Die Signatur des vertrauenswürdigen Kommentars ist unlesbar.");
  }
  Signature out;
  out.algorithm = raw->substr(0, kAlgorithmSize);
  out.key_id = raw->substr(kAlgorithmSize, kKeyIdSize);
  out.signature = raw->substr(kAlgorithmSize + kKeyIdSize);
  // "trusted comment: v2" leaves "v2". file_lines has already removed a "\r", which would
  // otherwise become part of the signed text.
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

// Expects a 32-byte key and returns false for an OpenSSL error just as for a wrong signature, so
// callers cannot tell the two apart.
bool ed25519_verify(const std::string& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, uchars(key), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses an
  // explicit digest for this key type.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 works only through this one-shot call, not through updates in pieces. Comparing with 1
  // matters, because errors can come back as negative values, which would count as true.
  return EVP_DigestVerify(ctx.get(), uchars(signature), signature.size(), uchars(message),
                          message.size()) == 1;
}

// Returns the 64 raw digest bytes, not hex, since these bytes are the message that a prehashed
// signature covers.
std::expected<std::string, std::string> blake2b512(std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_blake2b512(), nullptr) !=
      1) {
    return fail("BLAKE2b ist nicht verfügbar.");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// The checks common to a message in memory and one in a file: message_for gives what the
// signature covers, the BLAKE2b-512 hash (prehashed) or the bytes themselves.
std::expected<void, std::string> verify_signed(
    std::string_view public_key_base64, std::string_view signature_base64,
    const std::function<std::expected<std::string, std::string>(bool prehashed)>& message_for) {
  auto key = read_public_key(public_key_base64);
  if (!key) return std::unexpected(key.error());
  auto sig = read_signature(signature_base64);
  if (!sig) return std::unexpected(sig.error());
  // A quick test that gives a clearer message for a mismatched key. The id proves nothing by
  // itself; the signature checks below do.
  if (sig->key_id != key->key_id) {
    return fail("Die Signatur stammt von einem anderen Schlüssel.");
  }
  // The comparison depends on case: "ED" means prehashed and "Ed" means the plain message. Any
  // other value must stop here, or the next step would treat it as "Ed".
  if (sig->algorithm != "ED" && sig->algorithm != "Ed") {
    return fail("Die Signatur nutzt ein unbekanntes Verfahren.");
  }
  auto message = message_for(sig->algorithm == "ED");
  if (!message) return std::unexpected(message.error());
  if (!ed25519_verify(key->key, sig->signature, *message)) {
    return fail("Die Signatur passt nicht zum Paket.");
  }
  // The signed data is the 64 raw signature bytes directly followed by the comment, so "v2" makes
  // 66 bytes. Including the signature ties the comment to it: a comment taken from another
  // signature fails.
  if (!ed25519_verify(key->key, sig->global_signature, sig->signature + sig->trusted_comment)) {
    return fail("Der vertrauenswürdige Kommentar der Signatur wurde verändert.");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> verify_minisign(std::string_view public_key_base64,
                                                 std::string_view signature_base64,
                                                 std::string_view message) {
  return verify_signed(public_key_base64, signature_base64,
                       [&](bool prehashed) -> std::expected<std::string, std::string> {
                         if (prehashed) return blake2b512(message);
                         return std::string(message);
                       });
}

std::expected<void, std::string> verify_minisign_file(std::string_view public_key_base64,
                                                      std::string_view signature_base64,
                                                      const std::filesystem::path& file) {
  return verify_signed(public_key_base64, signature_base64,
                       [&](bool prehashed) -> std::expected<std::string, std::string> {
                         // Runs only after key, signature, key id and algorithm have passed, so an
                         // unreadable file is reported only for a well-formed signature.
                         auto opened = platform::files().open_read(file);
                         if (!opened) return fail("Das Paket ließ sich nicht lesen.");
                         if (!prehashed) {
                           // Signed over the bytes themselves: only a package of moderate size is
                           // held whole.
                           auto bytes = (*opened)->read_all(kWholeMessageMaxBytes);
                           if (!bytes) return fail("Das Paket ist für seine Signatur zu groß.");
                           return std::move(*bytes);
                         }
                         std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
                         if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
                           return fail("BLAKE2b ist nicht verfügbar.");
                         }
                         // Advances by what was actually read, so a short chunk leaves no gap.
                         // With full reads, a file of 2.5 MiB comes as 1, 1 and 0.5 MiB, and the
                         // empty chunk after that ends the loop.
                         for (std::uint64_t offset = 0;;) {
                           auto chunk = (*opened)->read_at(offset, kHashChunk);
                           if (!chunk) return fail("Das Paket ließ sich nicht lesen.");
                           if (chunk->empty()) break;
                           if (EVP_DigestUpdate(ctx.get(), chunk->data(), chunk->size()) != 1) {
                             return fail("BLAKE2b ist nicht verfügbar.");
                           }
                           offset += chunk->size();
                         }
                         std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
                         unsigned int size = 0;
                         if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) {
                           return fail("BLAKE2b ist nicht verfügbar.");
                         }
                         // Must equal what blake2b512 gives for the same bytes, so that a file and
                         // a message in memory verify alike.
                         return std::string(reinterpret_cast<const char*>(digest.data()), size);
                       });
}

}  // namespace wendrova::shell
