#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <optional>

#include "base/encoding.h"
#include "platform/linux/session.h"

namespace wendrova::platform::linuxdesk {
namespace {

constexpr const char* kSchemaName = "de.wendrova.Schluessel";
constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurposeValue = "records";
constexpr const char* kItemLabel = "Wendrova: Schlüssel der geschützten Daten";
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
// Finding or making the key takes a handful of bus calls; together they get this long.
constexpr std::chrono::milliseconds kKeyTimeout{5000};

constexpr unsigned char kFormatVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

struct Unavailable {
  std::string operator()(const std::string& why) const {
    return "Der Schlüsselbund (Secret Service) ist nicht verfügbar: " + why;
  }
};

// Holds a string that carries key material and wipes it when it goes.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The Secret Service protocol on a connection of our own (libsecret's service object is one per
// process and would keep following the bus of the first call). The secret travels in the
// "plain" form, which the bus's own peer check protects as it does for every local client.
class SecretKeyStore {
 public:
  explicit SecretKeyStore(const Deadline& deadline) : deadline_(deadline) {}

  ~SecretKeyStore() {
    if (!session_.empty())
      (void)call(session_, "org.freedesktop.Secret.Session", "Close", nullptr, nullptr);
  }

  // The key of this user: the stored one, or a new one stored now.
  std::expected<Key, std::string> find_or_create() {
    auto bus = connect_session_bus(deadline_);
    if (!bus) return std::unexpected(Unavailable{}(bus.error()));
    bus_ = std::move(*bus);
    auto opened =
        call(kSecretsPath, kServiceInterface, "OpenSession",
             g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
    if (!opened) return std::unexpected(opened.error());
    {
      GVariant* output = nullptr;
      const gchar* session = nullptr;
      g_variant_get(opened->get(), "(v&o)", &output, &session);
      session_ = session;
      g_variant_unref(output);
    }

    auto found = call(kSecretsPath, kServiceInterface, "SearchItems",
                      g_variant_new("(@a{ss})", attributes()), G_VARIANT_TYPE("(aoao)"));
    if (!found) return std::unexpected(found.error());
    GVariant* unlocked = nullptr;
    GVariant* locked = nullptr;
    g_variant_get(found->get(), "(@ao@ao)", &unlocked, &locked);
    Variant unlocked_owner(unlocked), locked_owner(locked);
    if (g_variant_n_children(unlocked) > 0) {
      const gchar* path = nullptr;
      g_variant_get_child(unlocked, 0, "&o", &path);
      return read_key(path);
    }
    // Unlocking would ask the user for the keyring's password in the middle of the start.
    if (g_variant_n_children(locked) > 0)
      return std::unexpected(Unavailable{}("der Schlüsselbund ist gesperrt."));
    return create_key();
  }

 private:
  static GVariant* attributes() {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", kPurposeAttribute, kPurposeValue);
    g_variant_builder_add(&builder, "{ss}", "xdg:schema", kSchemaName);
    return g_variant_builder_end(&builder);
  }

  std::expected<Variant, std::string> call(const std::string& path, const char* interface,
                                           const char* method, GVariant* params,
                                           const GVariantType* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), kSecretsName, path.c_str(), interface, method, params, reply_type,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kBusTimeout.count()), deadline_.cancellable(),
        &error);
    if (reply != nullptr) return Variant(reply);
    std::string why =
        deadline_.expired() || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)
            ? std::string("er antwortet nicht.")
            : std::string(error != nullptr ? error->message : "?");
    g_clear_error(&error);
    return std::unexpected(Unavailable{}(why));
  }

  std::expected<Key, std::string> read_key(const std::string& path) {
    auto reply = call(path, "org.freedesktop.Secret.Item", "GetSecret",
                      g_variant_new("(o)", session_.c_str()), G_VARIANT_TYPE("((oayays))"));
    if (!reply) return std::unexpected(reply.error());
    GVariant* value = nullptr;
    g_variant_get(reply->get(), "((o@ay@ay&s))", nullptr, nullptr, &value, nullptr);
    Variant value_owner(value);
    gsize length = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
    Wiped text{std::string(bytes != nullptr ? bytes : "", length)};
    auto decoded = base::base64_decode(text.text);
    Wiped raw{decoded ? std::move(*decoded) : std::string()};
    if (!decoded || raw.text.size() != kKeySize) {
      // Never replaced: records sealed with the stored key would be lost with it.
      return std::unexpected(
          std::string("Der Schlüssel der geschützten Daten im Schlüsselbund ist beschädigt."));
    }
    Key key;
    std::copy(raw.text.begin(), raw.text.end(), key.begin());
    return key;
  }

  std::expected<Key, std::string> create_key() {
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    Key key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
      return std::unexpected(std::string("Es ließ sich kein zufälliger Schlüssel erzeugen."));
    Wiped text{base::base64_encode(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))};

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(kItemLabel));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          attributes());
    GVariant* secret_bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.text.data(), text.text.size(), 1);
    GVariant* no_parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
    auto created =
        call(*collection, kCollectionInterface, "CreateItem",
             g_variant_new("(@a{sv}(o@ay@ays)b)", g_variant_builder_end(&properties),
                           session_.c_str(), no_parameters, secret_bytes, "text/plain", FALSE),
             G_VARIANT_TYPE("(oo)"));
    if (!created) {
      OPENSSL_cleanse(key.data(), key.size());
      return std::unexpected("Der Schlüssel ließ sich nicht im Schlüsselbund ablegen: " +
                             created.error());
    }
    const gchar* item = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(created->get(), "(&o&o)", &item, &prompt);
    if (g_strcmp0(item, "/") == 0) {
      // The service wants to ask the user first; we do not prompt during the start.
      OPENSSL_cleanse(key.data(), key.size());
      return std::unexpected(Unavailable{}("der Schlüsselbund ist gesperrt."));
    }
    return key;
  }

  // The path of the default collection, when it exists and is unlocked.
  std::expected<std::string, std::string> default_collection() {
    auto alias = call(kSecretsPath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"),
                      G_VARIANT_TYPE("(o)"));
    if (!alias) return std::unexpected(alias.error());
    const gchar* path = nullptr;
    g_variant_get(alias->get(), "(&o)", &path);
    std::string collection = path;
    if (collection == "/") {
      return std::unexpected(
          std::string("Der Schlüssel lässt sich nicht ablegen: Der Schlüsselbund hat keine "
                      "Standardsammlung."));
    }
    auto locked =
        call(collection, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", kCollectionInterface, "Locked"), G_VARIANT_TYPE("(v)"));
    if (!locked) return std::unexpected(locked.error());
    GVariant* value = nullptr;
    g_variant_get(locked->get(), "(v)", &value);
    Variant value_owner(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value))
      return std::unexpected(Unavailable{}("der Schlüsselbund ist gesperrt."));
    return collection;
  }

  const Deadline& deadline_;
  GPtr<GDBusConnection> bus_;
  std::string session_;
};

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM under a random key of this user kept in the Secret Service. The sealed form
// describes itself: version byte, nonce, ciphertext, tag; the version byte is authenticated.
class SecretProtector : public Protector {
 public:
  ~SecretProtector() override {
    if (key_) OPENSSL_cleanse(key_->data(), key_->size());
  }

  std::expected<std::string, std::string> protect(const std::string& plain) override {
    auto key = this->key();
    if (!key) return std::unexpected(key.error());
    std::array<unsigned char, kNonceSize> nonce;
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
      return std::unexpected(std::string("Es ließ sich keine Zufallszahl erzeugen."));

    std::string sealed(1 + kNonceSize + plain.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    out[0] = kFormatVersion;
    std::copy(nonce.begin(), nonce.end(), out + 1);
    CipherContext c;
    int length = 0;
    bool ok = c.ctx != nullptr &&
              EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, (*key)->data(), nonce.data()) &&
              EVP_EncryptUpdate(c.ctx, nullptr, &length, out, 1) &&
              EVP_EncryptUpdate(c.ctx, out + 1 + kNonceSize, &length,
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) &&
              EVP_EncryptFinal_ex(c.ctx, out + 1 + kNonceSize + length, &length) &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                  out + 1 + kNonceSize + plain.size());
    if (!ok) return std::unexpected(std::string("Die Daten ließen sich nicht verschlüsseln."));
    return sealed;
  }

  std::expected<std::string, std::string> unprotect(const std::string& sealed) override {
    if (sealed.size() < 1 + kNonceSize + kTagSize ||
        static_cast<unsigned char>(sealed[0]) != kFormatVersion) {
      return std::unexpected(std::string("Die geschützten Daten haben ein unbekanntes Format."));
    }
    auto key = this->key();
    if (!key) return std::unexpected(key.error());
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t body = sealed.size() - 1 - kNonceSize - kTagSize;
    std::string plain(body, '\0');
    std::array<unsigned char, kTagSize> tag;
    std::copy(in + 1 + kNonceSize + body, in + sealed.size(), tag.begin());
    CipherContext c;
    int length = 0;
    bool ok =
        c.ctx != nullptr &&
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, (*key)->data(), in + 1) &&
        EVP_DecryptUpdate(c.ctx, nullptr, &length, in, 1) &&
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                          in + 1 + kNonceSize, static_cast<int>(body)) &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) &&
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + length,
                            &length) == 1;
    if (!ok) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return std::unexpected(std::string(
          "Die geschützten Daten sind verändert oder gehören zu einem anderen Schlüssel."));
    }
    return plain;
  }

 private:
  // The key is fetched once and then kept; a failure is tried again at the next call.
  std::expected<Key*, std::string> key() {
    std::lock_guard lock(mutex_);
    if (key_) return &*key_;
    Deadline deadline(kKeyTimeout);
    auto found = SecretKeyStore(deadline).find_or_create();
    if (!found) return std::unexpected(found.error());
    key_ = *found;
    OPENSSL_cleanse(found->data(), found->size());
    return &*key_;
  }

  std::mutex mutex_;
  std::optional<Key> key_;
};

}  // namespace

std::unique_ptr<Protector> make_secret_protector() { return std::make_unique<SecretProtector>(); }

}  // namespace wendrova::platform::linuxdesk
