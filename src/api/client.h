// api: the maker's server: client, install record, regions, the requests. Uses audio and below.
// The client of the maker's API: one HTTP client per ApiClient, the installation's credential
// on every request, one registration and at most one renewal, and the four failure classes.
// Every call blocks its thread; run it on the runtime's blocking pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/install.h"
#include "base/json.h"

namespace wendrova::api {

// The maker's API server when PARLENDO_API is not set; a setting of the build.
#ifndef WENDROVA_API_BASE
#define WENDROVA_API_BASE "https://api.lenticorva.one"
#endif
inline constexpr std::string_view kBuiltInApiBase = WENDROVA_API_BASE;

inline constexpr std::string_view kNoConnectionText = "Keine Verbindung zum Wendrova-Server.";
inline constexpr std::string_view kSwissNoConnectionText = "Keine Verbindung zum Schweizer Server.";
inline constexpr std::string_view kServiceDownText = "Schrift-Dienst gerade nicht erreichbar.";
inline constexpr std::string_view kNotSupportedText = "Das kann der Server noch nicht.";
inline constexpr std::string_view kSaveFailedText = "Konnte nicht speichern.";
inline constexpr std::string_view kSignInAgainText =
    "Bitte melde dich im Hauptfenster unter „Konto“ erneut an.";

// --- HTTP ---------------------------------------------------------------------------------

// The most a reply body may hold: a dictated text or a protocol, and every other reply. A
// longer one fails as the transport would, so it counts as no connection and is retried.
inline constexpr std::size_t kMaxTextReplyBytes = 8 << 20;
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;
// The longest server error message the program keeps and shows, in characters.
inline constexpr std::size_t kMaxErrorMessageChars = 500;

enum class HttpMethod { Get, Post, Put, Delete };

// Bytes made while the request is sent, so that a large body never sits in memory whole.
struct PartSource {
  std::uint64_t size = 0;
  // Fills the span with the bytes from that offset on and returns how many it wrote, fewer
  // only at the end. An error ends the transfer.
  std::function<std::expected<std::size_t, std::string>(std::uint64_t, std::span<char>)> read;
};

// One part of a multipart/form-data body: the bytes in data, the file at file, or what source
// makes.
struct HttpPart {
  std::string name;
  std::string filename;  // empty: no file name
  std::string content_type;
  std::string data;
  std::optional<std::filesystem::path> file;
  std::optional<PartSource> source = std::nullopt;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as it stands with content_type. Without body and form the request has neither a
  // body nor a content type.
  std::optional<std::string> body;
  std::string content_type;
  std::vector<HttpPart> form;  // when not empty: a multipart/form-data body
  long timeout_ms = 0;         // the whole request; 0 keeps the client's 120 s
  // No byte either way for this long (whole seconds) ends the request; 0: only the time-out.
  long stall_timeout_ms = 0;
  bool own_user_agent = true;                   // false: no user agent header at all
  std::size_t max_body_bytes = kMaxReplyBytes;  // of the reply
  // When set, the reply's body goes here piece by piece instead of into the response (false
  // ends the transfer with an error); max_body_bytes still bounds it.
  std::function<bool(std::string_view)> body_sink{};
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// libcurl with one shared connection cache: system CA store, proxy from the environment,
// connect time-out 10 s, whole request 120 s, no redirects, only http and https.
class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, std::string> create();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends and reads the whole response. The error is the transport's own text (no
  // connection, time-out, a body that cannot be produced); any status is a response.
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;

  // Ends every transfer under way within about a second, and every later one at once: the
  // program is quitting. Their callers see a transport error.
  void cancel_all();

  struct Shared;

 private:
  explicit HttpClient(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

// --- the API client -----------------------------------------------------------------------

// Serialises loading, registering and renewing the credential; waiters are served in the
// order in which they asked.
class CredentialLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// Copies share the HTTP client and the credential lock.
struct ApiClient {
  std::string base;  // no trailing "/"; request paths are appended as they stand
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<CredentialLock> credential_lock = std::make_shared<CredentialLock>();
};

enum class ApiErrorClass { Retry, NotSupported, SignInAgain, Refused };

struct ApiError {
  ApiErrorClass kind = ApiErrorClass::Retry;
  std::string text;  // for Retry and Refused
  bool operator==(const ApiError&) const = default;
};

struct ApiRequest {
  HttpMethod method = HttpMethod::Get;
  std::string path;                // below the base, beginning with "/"
  std::optional<base::Json> body;  // sent as application/json when present
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

// The error reply of the API; a missing key and null both mean absent.
struct ApiErrorBody {
  std::optional<std::string> message;
  std::optional<std::string> error;
};

// PARLENDO_API without its trailing "/" characters, else the built-in address.
std::string api_base();
// The client for the base address of this moment. Fails only when libcurl cannot start.
std::expected<ApiClient, std::string> build_api_client();
// The same for a given base address.
std::expected<ApiClient, std::string> make_api_client(std::string base);

// A reply's status that is a success (2xx).
constexpr bool is_success(int status) { return status >= 200 && status <= 299; }

// A failure worth trying again later, with the text the user is shown.
inline ApiError retry(std::string_view text) {
  return ApiError{ApiErrorClass::Retry, std::string(text)};
}

// One JSON call: 2xx with a JSON body is the result; anything else an ApiError.
std::expected<base::Json, ApiError> api_request(const ApiClient& client, const InstallStore& store,
                                                ApiRequest request);
// For calls whose reply is not read (verify, logout, delete, finish): any 2xx is success,
// an empty body included.
std::expected<void, ApiError> api_request_without_reply(const ApiClient& client,
                                                        const InstallStore& store,
                                                        ApiRequest request);

// Builds the request of one attempt; called anew for each, so a used-up body is made again.
// An error means the body could not be produced.
using RequestMaker = std::function<std::expected<HttpRequest, std::string>()>;

struct AuthorizedResponse {
  HttpResponse response;
  Install install;  // the record whose credential got this response
};

// At most two attempts with the credential header; a 401 on the first one renews the
// credential. Every other response comes back unread, whatever its status.
std::expected<AuthorizedResponse, ApiError> send_authorized(const ApiClient& client,
                                                            const InstallStore& store, bool strict,
                                                            std::string_view no_connection_text,
                                                            const RequestMaker& make_request);

// The record to send with, registering when there is none for this base. The caller must not
// hold the record lock.
std::expected<Install, ApiError> get_credentials(const ApiClient& client,
                                                 const InstallStore& store);
// Renews after the server rejected `rejected`'s token. True: the record in force has a
// relogin (sign-in pending).
std::expected<bool, ApiError> reauthenticate(const ApiClient& client, const InstallStore& store,
                                             const Install& rejected);
// Under the credential lock only.
std::expected<Install, ApiError> load_or_register(const ApiClient& client,
                                                  const InstallStore& store);
std::expected<Install, ApiError> register_install(const ApiClient& client,
                                                  const InstallStore& store,
                                                  std::optional<std::string> relogin);

// The header value "Bearer <installId>.<token>".
std::string authorization_value(const Install& install);

// The reply's Body, or none when it is not a JSON object of that form.
std::optional<ApiErrorBody> parse_api_error_body(std::string_view body);
ApiError read_api_error(const HttpResponse& response);
ApiError classify_status(int status, std::string text);
// What the user sees for a failure.
std::string api_error_text(const ApiError& error);

// Unix time in milliseconds from the program's clock; 0 before 1970.
std::uint64_t now_millis();

}  // namespace wendrova::api
