#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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
// Every key of this user found in the keyring, the one to seal with first. More than one is
// left by earlier versions that could make a key twice; records sealed with any stay readable.
using Keys = std::vector<Key>;

void wipe(Keys& keys) {
  for (auto& key : keys) OPENSSL_cleanse(key.data(), key.size());
  keys.clear();
}

// How long the user has to answer the keyring's unlock prompt before the start goes on.
constexpr std::chrono::milliseconds kPromptLimit{120000};

// After a failure the keyring is asked again only after this pause, so that a service that does
// not answer holds up one caller, not every record read in a row.
constexpr std::chrono::milliseconds kRetryPause{1000};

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

// Serialises making the key between this user's processes: two first starts at once would
// otherwise each store a key of their own, and a record sealed with one would not open with
// the other.
class KeyLock {
 public:
  explicit KeyLock(const Deadline& deadline) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime != nullptr && *runtime != '\0'
                          ? std::string(runtime)
                          : "/tmp/wendrova-" + std::to_string(::getuid());
    (void)::mkdir(dir.c_str(), 0700);
    fd_ = ::open((dir + "/wendrova-schluessel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (deadline.expired()) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~KeyLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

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

  // Asks the service to unlock this user's locked keys with a prompt of its own over `window`,
  // and waits up to `limit` for the user's answer (a prompt left open is then dismissed).
  Protector::Unlock ask_to_unlock(const std::string& window, std::chrono::milliseconds limit) {
    using Unlock = Protector::Unlock;
    auto bus = connect_session_bus(deadline_);
    if (!bus) return Unlock::not_asked;
    bus_ = std::move(*bus);
    auto found = call(kSecretsPath, kServiceInterface, "SearchItems",
                      g_variant_new("(@a{ss})", attributes()), G_VARIANT_TYPE("(aoao)"));
    if (!found) return Unlock::not_asked;
    GVariant* unlocked = nullptr;
    GVariant* locked = nullptr;
    g_variant_get(found->get(), "(@ao@ao)", &unlocked, &locked);
    Variant unlocked_owner(unlocked), locked_owner(locked);
    if (g_variant_n_children(unlocked) > 0 || g_variant_n_children(locked) == 0)
      return Unlock::not_asked;
    auto answer = call(kSecretsPath, kServiceInterface, "Unlock", g_variant_new("(@ao)", locked),
                       G_VARIANT_TYPE("(aoo)"));
    if (!answer) return Unlock::not_asked;
    GVariant* done = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(answer->get(), "(@ao&o)", &done, &prompt);
    Variant done_owner(done);
    if (g_strcmp0(prompt, "/") == 0)
      return g_variant_n_children(done) > 0 ? Unlock::unlocked : Unlock::not_asked;
    return run_prompt(prompt, window, limit);
  }

  // The keys of this user: the stored ones, or a new one stored now.
  std::expected<Keys, std::string> find_or_create() {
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

    auto found = find();
    if (!found || !found->empty()) return found;
    // Looked for again under the lock: another start may have made the key in the meantime.
    KeyLock lock(deadline_);
    if (!lock.held()) return std::unexpected(Unavailable{}("er antwortet nicht."));
    found = find();
    if (!found || !found->empty()) return found;
    auto created = create_key();
    if (!created) return std::unexpected(created.error());
    return Keys{*created};
  }

 private:
  struct PromptWait {
    bool completed = false;
    bool dismissed = true;
    bool timed_out = false;
  };

  static void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* params, gpointer wait_ptr) {
    auto* wait = static_cast<PromptWait*>(wait_ptr);
    gboolean dismissed = TRUE;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)")))
      g_variant_get(params, "(bv)", &dismissed, nullptr);
    wait->completed = true;
    wait->dismissed = dismissed != FALSE;
  }

  // Shows the service's prompt and waits for its Completed signal, which arrives on a context
  // of this call's own.
  Protector::Unlock run_prompt(const std::string& prompt, const std::string& window,
                               std::chrono::milliseconds limit) {
    constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
    PromptWait wait;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_.get(), kSecretsName, kPromptInterface, "Completed", prompt.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &on_completed, &wait, nullptr);
    auto shown =
        call(prompt, kPromptInterface, "Prompt", g_variant_new("(s)", window.c_str()), nullptr);
    if (shown) {
      GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
      g_source_set_callback(
          timer,
          [](gpointer wait_ptr) -> gboolean {
            static_cast<PromptWait*>(wait_ptr)->timed_out = true;
            return G_SOURCE_REMOVE;
          },
          &wait, nullptr);
      g_source_attach(timer, context);
      while (!wait.completed && !wait.timed_out) g_main_context_iteration(context, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
      if (!wait.completed) {
        // Nobody answered: the prompt goes away rather than wait over a start that went on.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_.get(), kSecretsName, prompt.c_str(), kPromptInterface, "Dismiss", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kBusTimeout.count()), nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
      }
    }
    g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!shown) return Protector::Unlock::not_asked;
    if (!wait.completed || wait.dismissed) return Protector::Unlock::dismissed;
    return Protector::Unlock::unlocked;
  }

  // The stored keys, oldest first; none when there is no key yet.
  std::expected<Keys, std::string> find() {
    auto found = call(kSecretsPath, kServiceInterface, "SearchItems",
                      g_variant_new("(@a{ss})", attributes()), G_VARIANT_TYPE("(aoao)"));
    if (!found) return std::unexpected(found.error());
    GVariant* unlocked = nullptr;
    GVariant* locked = nullptr;
    g_variant_get(found->get(), "(@ao@ao)", &unlocked, &locked);
    Variant unlocked_owner(unlocked), locked_owner(locked);
    std::vector<std::pair<std::uint64_t, std::string>> items;
    for (gsize i = 0; i < g_variant_n_children(unlocked); ++i) {
      const gchar* path = nullptr;
      g_variant_get_child(unlocked, i, "&o", &path);
      items.emplace_back(created_at(path), path);
    }
    if (items.empty()) {
      // Unlocking would ask the user for the keyring's password in the middle of the start.
      if (g_variant_n_children(locked) > 0)
        return std::unexpected(Unavailable{}("der Schlüsselbund ist gesperrt."));
      return Keys{};
    }
    // The oldest key seals, in every process alike.
    std::sort(items.begin(), items.end());
    Keys keys;
    std::optional<std::string> damaged;
    for (const auto& item : items) {
      auto key = read_key(item.second);
      if (key) {
        keys.push_back(*key);
        OPENSSL_cleanse(key->data(), key->size());
      } else {
        damaged = key.error();
      }
    }
    if (keys.empty()) return std::unexpected(*damaged);
    return keys;
  }

  // When the item was stored (seconds); 0 when the service does not say.
  std::uint64_t created_at(const std::string& path) {
    auto reply = call(path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Created"),
                      G_VARIANT_TYPE("(v)"));
    if (!reply) return 0;
    GVariant* value = nullptr;
    g_variant_get(reply->get(), "(v)", &value);
    Variant value_owner(value);
    return g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64) ? g_variant_get_uint64(value) : 0;
  }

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
  ~SecretProtector() override { wipe(keys_); }

  std::expected<std::string, std::string> protect(const std::string& plain) override {
    auto keys = this->keys();
    if (!keys) return std::unexpected(keys.error());
    const Key* key = &(*keys)->front();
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
              EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), nonce.data()) &&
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

  Unlock ask_to_unlock(const std::string& window) override {
    // Not under the mutex: the user may take a while, and a record read meanwhile fails at once.
    Deadline deadline(kKeyTimeout);
    const Unlock answer = SecretKeyStore(deadline).ask_to_unlock(window, kPromptLimit);
    if (answer == Unlock::unlocked) {
      std::lock_guard lock(mutex_);
      failure_.reset();
    }
    return answer;
  }

  std::expected<std::string, std::string> unprotect(const std::string& sealed) override {
    if (sealed.size() < 1 + kNonceSize + kTagSize ||
        static_cast<unsigned char>(sealed[0]) != kFormatVersion) {
      return std::unexpected(std::string("Die geschützten Daten haben ein unbekanntes Format."));
    }
    auto keys = this->keys();
    if (!keys) return std::unexpected(keys.error());
    for (const Key& key : **keys) {
      if (auto plain = open_with(key, sealed)) return std::move(*plain);
    }
    return std::unexpected(std::string(
        "Die geschützten Daten sind verändert oder gehören zu einem anderen Schlüssel."));
  }

 private:
  static std::optional<std::string> open_with(const Key& key, const std::string& sealed) {
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t body = sealed.size() - 1 - kNonceSize - kTagSize;
    std::string plain(body, '\0');
    std::array<unsigned char, kTagSize> tag;
    std::copy(in + 1 + kNonceSize + body, in + sealed.size(), tag.begin());
    CipherContext c;
    int length = 0;
    bool ok =
        c.ctx != nullptr &&
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), in + 1) &&
        EVP_DecryptUpdate(c.ctx, nullptr, &length, in, 1) &&
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                          in + 1 + kNonceSize, static_cast<int>(body)) &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) &&
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + length,
                            &length) == 1;
    if (!ok) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return std::nullopt;
    }
    return plain;
  }

 private:
  // The keys are fetched once and then kept; a failure is tried again at a later call.
  std::expected<const Keys*, std::string> keys() {
    std::lock_guard lock(mutex_);
    if (!keys_.empty()) return &keys_;
    const auto now = std::chrono::steady_clock::now();
    if (failure_ && now - failed_at_ < kRetryPause) return std::unexpected(*failure_);
    Deadline deadline(kKeyTimeout);
    auto found = SecretKeyStore(deadline).find_or_create();
    if (!found) {
      failure_ = found.error();
      failed_at_ = std::chrono::steady_clock::now();
      return std::unexpected(found.error());
    }
    failure_.reset();
    keys_ = std::move(*found);
    return &keys_;
  }

  std::mutex mutex_;
  Keys keys_;
  std::optional<std::string> failure_;
  std::chrono::steady_clock::time_point failed_at_;
};

}  // namespace

std::unique_ptr<Protector> make_secret_protector() { return std::make_unique<SecretProtector>(); }

}  // namespace wendrova::platform::linuxdesk
