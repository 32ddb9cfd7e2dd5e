/*
 * Sends HTTP requests through libcurl and builds on that an API client that gets, attaches and
 * renews this installation's credential. A call goes from api_request through send_authorized,
 * which loads or registers the credential, has the request built, sends it and, after a first 401,
 * renews the credential and tries once more. Credentials are read and replaced under a first-come
 * lock, while the authorized requests themselves run outside it. Transport failures come back from
 * HttpClient as text, and HTTP error statuses as ordinary responses that the callers turn into an
 * ApiError class.
 */
#include "api/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>

#include "base/clock.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace wendrova::api {

// --- HTTP ---------------------------------------------------------------------------------

namespace {

constexpr long kConnectTimeoutMs = 10'000;
// Applies to the whole transfer, upload included, unless the request brings a timeout_ms above
// zero.
constexpr long kWholeRequestTimeoutMs = 120'000;
constexpr std::string_view kUserAgent = "Parlendo-Desktop/" WENDROVA_VERSION;
constexpr std::string_view kCancelledText = "cancelled: the program is quitting";
constexpr std::string_view kReplyTooLongText = "Die Antwort des Servers ist länger als erlaubt.";

// Folds A to Z only, whatever the locale, as header names need: "Content-Type" equals
// "content-type", while bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Used on header names and values: a line break inside one would end the line early and turn the
// rest into a header of its own.
bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

struct CurlGlobal {
  CURLcode code;
  CurlGlobal() : code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
};

// The function's static runs curl_global_init once, even when several threads arrive together, and
// keeps its result code so that every later create sees the same failure.
const CurlGlobal& curl_global() {
  static CurlGlobal global;
  return global;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// A part whose bytes come from its source while curl sends them.
struct StreamedPart {
  const PartSource* source = nullptr;
  std::uint64_t at = 0;
  std::optional<std::string> error;  // the source's failure, which ended the transfer
};

// Fills curl's buffer from the source at the current position and moves on by the bytes delivered;
// a count of zero tells curl the data has ended. A failed read is kept in the part, because curl
// itself only learns that the callback aborted.
std::size_t read_streamed_part(char* buffer, std::size_t size, std::size_t count, void* arg) {
  auto* part = static_cast<StreamedPart*>(arg);
  auto got = part->source->read(part->at, std::span<char>(buffer, size * count));
  if (!got) {
    part->error = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  part->at += *got;
  return *got;
}

// curl goes back when it sends the body again, on a new connection for one.
int seek_streamed_part(void* arg, curl_off_t offset, int origin) {
  // Only absolute positions are handled, since at counts from the start of the part.
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<StreamedPart*>(arg)->at = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Where one reply's bytes go: to the pieces callback if it is set and not empty, otherwise
// appended to body. The limit needs its own counter, received, because body stays empty when
// pieces takes the data.
struct BodySink {
  std::string* body;
  std::size_t max_bytes;
  const std::function<bool(std::string_view)>* pieces = nullptr;
  std::size_t received = 0;
  bool too_long = false;
  bool refused = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // received does not pass max_bytes, so the subtraction cannot wrap, whereas received + n might.
  // With a limit of 100 and 90 received, a block of 10 still fits and one of 11 ends the transfer.
  if (n > sink->max_bytes - sink->received) {
    // Anything but n ends the transfer with a write error.
    sink->too_long = true;
    return 0;
  }
  sink->received += n;
  if (sink->pieces != nullptr && *sink->pieces) {
    if (!(*sink->pieces)(std::string_view(data, n))) {
      sink->refused = true;
      return 0;
    }
    return n;
  }
  sink->body->append(data, n);
  return n;
}

// Also called about once a second while a transfer waits for data.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero answer makes curl stop with CURLE_ABORTED_BY_CALLBACK, which send reports as
  // cancelled.
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// curl hands over one header line per call, and any return value but the full length would fail
// the transfer. So lines that are skipped, such as the empty one closing the block, still report
// their whole size.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * count);
  // Each status line (an interim 100 included) starts the header block anew.
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // Repeated headers are kept as separate entries in arrival order; HttpResponse::header returns
  // the first match.
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

// The transport failures users meet, in German; curl's own text and detail for the rest.
const char* german_transport_text(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Der Name des Servers ließ sich nicht auflösen.";
    case CURLE_COULDNT_CONNECT:
      return "Der Server nimmt keine Verbindung an (Verbindung abgelehnt).";
    case CURLE_OPERATION_TIMEDOUT:
      return "Zeitüberschreitung: der Server hat nicht rechtzeitig geantwortet.";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "Die Verbindung zum Server wurde unterbrochen.";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return "Die sichere Verbindung zum Server kam nicht zustande.";
    default:
      return nullptr;
  }
}

// curl's own wording serves the codes without a German text, with the error buffer's detail added
// only if curl wrote one.
std::string curl_failure(CURLcode code, const char* detail) {
  if (const char* german = german_transport_text(code)) return german;
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += std::string(": ") + detail;
  return text;
}

}  // namespace

// What all transfers of one client have in common: curl's share handle, a mutex for each kind of
// shared data, and the cancel flag. curl holds this object's address as user data for the lock
// callbacks, so it must stay in place while the share lives.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::atomic<bool> cancelled{false};

  ~Shared() {
    // The share is cleaned up in the destructor's body, before the members go, because curl may
    // still call the lock callbacks and they need the mutexes.
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
// Defined here, where Shared is a complete type, as the unique_ptr needs that to delete it.
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create() {
  if (curl_global().code != CURLE_OK) {
    return std::unexpected("HTTP-Client ließ sich nicht starten: " +
                           std::string(curl_easy_strerror(curl_global().code)));
  }
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  // The callbacks and their user data are set before any data is shared, so that curl has its
  // locks from the first shared use. Moving the unique_ptr afterwards leaves the object's address
  // unchanged.
  if (!shared->share) return std::unexpected(std::string("HTTP-Client ließ sich nicht starten."));
  // One connection cache (and DNS and TLS sessions) for every request of this client.
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
}

// The flag is not reset anywhere here: running transfers stop at their next progress call, and
// send refuses later ones on this client at once.
void HttpClient::cancel_all() { shared_->cancelled = true; }

// Runs one blocking transfer on a fresh easy handle. An error means that no complete reply came; a
// reply with status 404 or 500 is a normal result, and the caller must check the status. The sink,
// the error buffer, the header list and the form sources are handed to curl by pointer, so they
// are locals or parts of request that outlive curl_easy_perform.
std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
  if (shared_->cancelled) return std::unexpected(std::string(kCancelledText));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("cannot create a transfer"));
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  BodySink sink{&response.body, request.max_body_bytes, &request.body_sink};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only the web's own schemes: the base and the Swiss node come from outside the program.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would carry the credential and the audio to another host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl has no user agent of its own, so without this the request carries one only if the
  // caller put it among the headers.
  if (request.own_user_agent) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   request.timeout_ms > 0 ? request.timeout_ms : kWholeRequestTimeoutMs);
  // Ends a transfer that moves less than one byte a second for this long. curl counts whole
  // seconds and takes 0 as no check, hence the lower bound: 2500 ms becomes 2 s, and 400 ms
  // becomes 1 s rather than 0.
  if (request.stall_timeout_ms > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, request.stall_timeout_ms / 1000));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &shared_->cancelled);
  // Progress calls are off by default; without this line on_progress would not run and cancel_all
  // could not stop a transfer under way.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  // No default headers of libcurl's own beyond the user agent.
  curl_slist* raw_list = curl_slist_append(nullptr, "Accept:");
  raw_list = curl_slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> header_list(raw_list);
  auto add_header = [&](const std::string& line) {
    // Returns null when memory runs out and leaves the old list intact, so header_list keeps
    // owning it in that case.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next) {
      // curl_slist_append hands back the head of the same list.
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value)) {
      return std::unexpected("invalid header " + name);
    }
    add_header(name + ": " + value);
  }

  // A deque, because curl keeps a pointer to each element and emplace_back must not move the
  // earlier ones, as a growing vector would. It is declared before mime so that the parts pointing
  // into it are freed first.
  std::deque<StreamedPart> streamed;  // where curl finds each source and its position
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // Replaces only the method word in the request line; whether a body is sent is decided further
  // down by the form, post or get options.
  const char* custom_method = nullptr;
  switch (request.method) {
    case HttpMethod::Get:
      // A body makes libcurl post; the method stays what the caller asked for.
      if (request.body || !request.form.empty()) custom_method = "GET";
      break;
    case HttpMethod::Post:
      break;
    case HttpMethod::Put:
      custom_method = "PUT";
      break;
    case HttpMethod::Delete:
      custom_method = "DELETE";
      break;
  }
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (part.source) {
        StreamedPart& state = streamed.emplace_back();
        // Points into the caller's request, which stays unchanged for the whole call.
        state.source = &*part.source;
        curl_mime_data_cb(p, static_cast<curl_off_t>(part.source->size), &read_streamed_part,
                          &seek_streamed_part, nullptr, &state);
      } else if (part.file) {
        // curl takes the file's name as UTF-8 text.
        if (curl_mime_filedata(p, base::utf8_from_path(*part.file).c_str()) != CURLE_OK) {
          return std::unexpected("cannot read " + base::utf8_from_path(*part.file));
        }
      } else {
        // curl copies these bytes, and the explicit size lets them contain zero bytes.
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      // curl_mime_filedata sets the file's own name; an explicit (or empty) name replaces it.
      curl_mime_filename(p, part.filename.empty() ? nullptr : part.filename.c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (request.body || request.method == HttpMethod::Post ||
             request.method == HttpMethod::Put) {
    // Stands in for a missing body on POST and PUT. curl keeps the pointer instead of copying the
    // text, so the string must outlive the transfer, and a null pointer would make curl look for
    // the body in a read callback.
    static const std::string kEmpty;
    const std::string& sent = request.body ? *request.body : kEmpty;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, sent.c_str());
    if (request.body && !request.content_type.empty()) {
      add_header("Content-Type: " + request.content_type);
    } else if (!request.body) {
      // With no body there is no type to name, so the form type curl adds to a post by default is
      // removed.
      add_header("Content-Type:");
    }
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (custom_method) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, custom_method);
  // Set only after the last add_header, so that the list includes the Content-Type line chosen
  // above.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  CURLcode code = curl_easy_perform(h);
  // The order of these checks decides which message the user gets. A failed source also ends as
  // CURLE_ABORTED_BY_CALLBACK and would read as cancelled if that code were looked at first;
  // likewise an overlong reply would show up as a mere write error.
  for (const auto& part : streamed) {
    if (part.error) return std::unexpected("cannot read the upload: " + *part.error);
  }
  if (sink.too_long) return std::unexpected(std::string(kReplyTooLongText));
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string(kCancelledText));
  if (code != CURLE_OK) return std::unexpected(curl_failure(code, error_buffer));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

// --- the credential lock ------------------------------------------------------------------

void CredentialLock::lock() {
  // Hands out numbers and waits for its own, so threads get the lock in the order they asked. With
  // serving_ at 3, the holder of ticket 5 waits until tickets 3 and 4 have been unlocked. It is
  // not recursive: a thread locking twice would wait for itself.
  std::unique_lock<std::mutex> guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(guard, [&] { return serving_ == ticket; });
}

void CredentialLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++serving_;
  }
  // Each waiter looks for its own number, so all must wake; notify_one could pick a thread whose
  // turn has not come and leave the right one asleep.
  cv_.notify_all();
}

// --- the API client -----------------------------------------------------------------------

namespace {

std::string join_url(const ApiClient& client, std::string_view path) {
  return client.base + std::string(path);
}

}  // namespace

// Takes the server's base from the environment if it is set and valid UTF-8, else the built-in
// one. Trailing slashes are removed because join_url simply appends paths that begin with one.
std::string api_base() {
  auto value = platform::system().env("PARLENDO_API");
  if (!value || !base::is_valid_utf8(*value)) return std::string(kBuiltInApiBase);
  std::string base = std::move(*value);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::expected<ApiClient, std::string> make_api_client(std::string base) {
  auto http = HttpClient::create();
  if (!http) return std::unexpected(http.error());
  ApiClient client;
  client.base = std::move(base);
  client.http = std::move(*http);
  return client;
}

std::expected<ApiClient, std::string> build_api_client() { return make_api_client(api_base()); }

std::string authorization_value(const Install& install) {
  return "Bearer " + install.install_id + "." + install.token;
}

// Yields nothing for a body that is not a JSON object or where either lookup fails; read_api_error
// then falls back to the general service text.
std::optional<ApiErrorBody> parse_api_error_body(std::string_view body) {
  auto json = base::parse_json_strict(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto message = base::json_optional<std::string>(*json, "message");
  auto error = base::json_optional<std::string>(*json, "error");
  if (!message || !error) return std::nullopt;
  return ApiErrorBody{std::move(*message), std::move(*error)};
}

// Sorts a status that was not a success into what the caller can do about it. 422 is Refused; 408
// and 429 are Retry although they are 4xx; 503 is Retry, and so is a 302, since redirects are not
// followed. A 404 drops the server's text, because api_error_text has a fixed one for
// NotSupported.
ApiError classify_status(int status, std::string text) {
  if (status == 404) return ApiError{ApiErrorClass::NotSupported, {}};
  if (status == 408 || status == 429) return ApiError{ApiErrorClass::Retry, std::move(text)};
  if (status >= 400 && status <= 499) return ApiError{ApiErrorClass::Refused, std::move(text)};
  return ApiError{ApiErrorClass::Retry, std::move(text)};
}

ApiError read_api_error(const HttpResponse& response) {
  auto body = parse_api_error_body(response.body);
  // The server's message is shown to the user, so its length is capped in characters, not bytes,
  // which keeps a multi-byte character whole.
  std::string text = body && body->message
                         ? std::string(base::take_chars(*body->message, kMaxErrorMessageChars))
                         : std::string(kServiceDownText);
  return classify_status(response.status, std::move(text));
}

std::string api_error_text(const ApiError& error) {
  switch (error.kind) {
    case ApiErrorClass::NotSupported:
      return std::string(kNotSupportedText);
    case ApiErrorClass::SignInAgain:
      return std::string(kSignInAgainText);
    case ApiErrorClass::Retry:
    case ApiErrorClass::Refused:
      break;
  }
  return error.text;
}

std::uint64_t now_millis() { return base::default_clock().wall_ms(); }

// Asks the server for a new installation and saves it, replacing what load_install returned
// before. It takes no lock itself; get_credentials and reauthenticate hold the credential lock
// around it, so two threads do not register at once. Every failure but an error status comes back
// as Retry.
std::expected<Install, ApiError> register_install(const ApiClient& client,
                                                  const InstallStore& store,
                                                  std::optional<std::string> relogin) {
  // Sealed records behind a keyring that is not ready yet: this computer's installation is
  // there but unread, and a new one could not be kept anyway.
  if (auto why = storage::protected_records_unavailable(store.records)) {
    return std::unexpected(retry(*why));
  }
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = join_url(client, "/v1/install");
  // Sent directly through the HTTP client: there is no credential to attach yet, and
  // send_authorized would lead back here.
  auto response = client.http->send(request);
  if (!response) return std::unexpected(retry(kNoConnectionText));
  if (!is_success(response->status)) return std::unexpected(read_api_error(*response));

  auto created = base::parse_json_strict(response->body);
  if (!created || !created->is_object()) return std::unexpected(retry(kNoConnectionText));
  auto id = base::json_field<std::string>(*created, "installId");
  auto token = base::json_field<std::string>(*created, "token");
  if (!id || !token) return std::unexpected(retry(kNoConnectionText));
  // Both values are later joined into the Authorization header, so a reply with unsuitable ones is
  // treated like a broken connection and nothing is saved.
  if (!is_plain_credential(*id) || !is_plain_credential(*token)) {
    return std::unexpected(retry(kNoConnectionText));
  }

  Install install;
  install.install_id = std::move(*id);
  install.token = std::move(*token);
  // Ties the credential to this server; load_or_register compares it with the client's base and
  // does not use it for another one.
  install.server = client.base;
  install.relogin = std::move(relogin);
  // On disk before any request is sent with it; an unsaved installation is never used.
  if (!save_install(store, install)) return std::unexpected(retry(kSaveFailedText));
  return install;
}

// Expects the caller to hold the credential lock. A record made for another server counts as none,
// and the new registration then carries no relogin mark.
std::expected<Install, ApiError> load_or_register(const ApiClient& client,
                                                  const InstallStore& store) {
  auto install = load_install(store);
  if (install && install->server == client.base) return std::move(*install);
  return register_install(client, store, std::nullopt);
}

std::expected<Install, ApiError> get_credentials(const ApiClient& client,
                                                 const InstallStore& store) {
  // Held during a registration's network request too, so threads starting together wait here and
  // then load the one record the first of them saved.
  std::lock_guard<CredentialLock> guard(*client.credential_lock);
  return load_or_register(client, store);
}

// Replaces a credential the server rejected and tells whether the one now in force has relogin
// set, meaning the user has to sign in again. If two requests get a 401 with the same
// installation, the first registers a new one; the second then finds a different id on record and
// uses that instead of registering again.
std::expected<bool, ApiError> reauthenticate(const ApiClient& client, const InstallStore& store,
                                             const Install& rejected) {
  std::lock_guard<CredentialLock> guard(*client.credential_lock);
  auto current = load_install(store);
  std::expected<Install, ApiError> in_force;
  if (!current || current->install_id != rejected.install_id) {
    // Another request has renewed the credential already (or the record is gone).
    in_force = load_or_register(client, store);
  } else {
    // Remembers the email the rejected installation was signed in with. If it had none, an earlier
    // relogin mark is passed on, so a second renewal before the user signs in does not lose it.
    in_force = register_install(client, store, rejected.email ? rejected.email : rejected.relogin);
  }
  if (!in_force) return std::unexpected(in_force.error());
  return in_force->relogin.has_value();
}

// Sends a request with the current credential and returns the reply along with the installation
// used. A success here only means that a reply came: error statuses, including a second 401, are
// left to the caller. With strict set, a credential waiting for a new sign-in ends the call with
// SignInAgain before anything is sent.
std::expected<AuthorizedResponse, ApiError> send_authorized(const ApiClient& client,
                                                            const InstallStore& store, bool strict,
                                                            std::string_view no_connection_text,
                                                            const RequestMaker& make_request) {
  constexpr int kAttempts = 2;
  for (int attempt = 1;; ++attempt) {
    auto install = get_credentials(client, store);
    if (!install) return std::unexpected(install.error());
    if (strict && install->relogin)
      return std::unexpected(ApiError{ApiErrorClass::SignInAgain, {}});

    // Asked for anew in each attempt, so the Authorization header of the first try is not carried
    // into the second.
    auto request = make_request();
    if (!request) return std::unexpected(retry(no_connection_text));
    request->headers.emplace_back("Authorization", authorization_value(*install));
    auto response = client.http->send(*request);
    if (!response) return std::unexpected(retry(no_connection_text));

    // Renews only after the first attempt. Without the limit, a server that keeps answering 401
    // would cause one registration after another.
    if (response->status == 401 && attempt < kAttempts) {
      auto pending = reauthenticate(client, store, *install);
      if (!pending) return std::unexpected(pending.error());
      // A strict caller stops here, because the fresh installation is not signed in; others go on
      // and repeat the request with it.
      if (strict && *pending) return std::unexpected(ApiError{ApiErrorClass::SignInAgain, {}});
      continue;
    }
    return AuthorizedResponse{std::move(*response), std::move(*install)};
  }
}

namespace {

std::expected<AuthorizedResponse, ApiError> send_api_request(const ApiClient& client,
                                                             const InstallStore& store,
                                                             ApiRequest request) {
  // The URL and the JSON text are made once, outside the callback, so both attempts send the same
  // bytes.
  const std::string url = join_url(client, request.path);
  std::optional<std::string> body;
  if (request.body) body = base::to_compact_json(*request.body);
  return send_authorized(client, store, false, kNoConnectionText,
                         [&]() -> std::expected<HttpRequest, std::string> {
                           HttpRequest http;
                           http.method = request.method;
                           http.url = url;
                           http.max_body_bytes = request.max_reply_bytes;
                           if (body) {
                             http.body = *body;
                             http.content_type = "application/json";
                           }
                           return http;
                         });
}

}  // namespace

// Expects JSON in every successful reply: an empty or unparsable body becomes a Retry error even
// with a 2xx status. Calls whose reply may be empty belong in api_request_without_reply.
std::expected<base::Json, ApiError> api_request(const ApiClient& client, const InstallStore& store,
                                                ApiRequest request) {
  auto sent = send_api_request(client, store, std::move(request));
  if (!sent) return std::unexpected(sent.error());
  const HttpResponse& response = sent->response;
  if (!is_success(response.status)) return std::unexpected(read_api_error(response));
  auto json = base::parse_json_strict(response.body);
  if (!json) return std::unexpected(retry(kNoConnectionText));
  return std::move(*json);
}

// Looks only at the status, so an empty body or one that is not JSON is fine.
std::expected<void, ApiError> api_request_without_reply(const ApiClient& client,
                                                        const InstallStore& store,
                                                        ApiRequest request) {
  auto sent = send_api_request(client, store, std::move(request));
  if (!sent) return std::unexpected(sent.error());
  if (!is_success(sent->response.status)) return std::unexpected(read_api_error(sent->response));
  return {};
}

}  // namespace wendrova::api
