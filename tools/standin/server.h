// The local stand-in for the maker's server and the other outside services: a real HTTP server
// on 127.0.0.1 that keeps its state in memory, records every request and takes instructions
// under /_standin/. Tests start it in-process; wendrova-standin runs it as a program.
//
// Adding paths: write one file with a registration function that calls routes.add(...) and
// list that function in registry.cpp. Shared state lives in State; a group that needs state
// of its own keeps it in State::slot<T>().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/json.h"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace wendrova::standin {

// --- what came in ---------------------------------------------------------------------------

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // empty for a multipart body: see parts
  std::vector<RecordedPart> parts;  // multipart/form-data parts in the order they came
  std::vector<std::pair<std::string, std::string>> params;  // decoded query parameters

  // The first header or parameter of that name (headers without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  const RecordedPart* part(std::string_view name) const;
  // The body parsed by the strict reader; none when it is not JSON.
  std::optional<base::Json> json() const;
  // The form GET /_standin/requests gives: parts with their size, not their bytes.
  base::Json to_json() const;
};

// --- instructions -------------------------------------------------------------------------

// The next `times` requests to `path`: held until released (hold), then delayed (delay_ms),
// then answered with status, headers and body instead of the path's own handler (when a
// status is given). With drop the connection is closed without any answer instead; the path's
// own handler still runs first unless a status is given, as when a reply is lost on the way.
// With stream_bytes (and a status) the body is that many bytes of "x", sent in chunks as they
// are made, so a reply of any length costs the stand-in no memory.
struct Script {
  std::string path;
  std::optional<int> status;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t delay_ms = 0;
  std::uint64_t times = 1;
  bool hold = false;
  bool drop = false;
  std::uint64_t stream_bytes = 0;
};

// {"path", "status", "body" (text as it stands, any other JSON value written as JSON),
//  "contentType", "headers" (object), "delayMs", "times", "hold", "drop", "streamBytes"}.
std::expected<Script, std::string> script_from_json(const base::Json& value);

// --- shared state ---------------------------------------------------------------------------

struct Installation {
  std::string id;
  std::string token;
  bool revoked = false;
  std::optional<std::string> email;  // the account signed in on it
};

struct Account {
  std::string email;
  bool google = true;
  bool microsoft = true;
  base::Json team = nullptr;
};

// A login code mailed to an address, waiting for POST /v1/account/verify.
struct LoginRequest {
  std::string email;
  std::string code;
};

struct Mail {
  std::string to;
  std::string code;
};

// A browser sign-in started with POST /v1/account/{provider}/start.
struct SignInFlow {
  std::string provider;  // "google" or "microsoft"
  int port = 0;
  std::string state;
  std::string grant;
  std::string email;  // the account the provider will report
  std::string install_id;
  bool finished = false;
};

// Everything the paths share. Shared between the main instance and one that plays the Swiss
// node, so both know the same installations. Every member is guarded by `mutex`.
class State {
 public:
  State();

  std::mutex mutex;
  std::map<std::string, Installation> installations;
  std::map<std::string, Account> accounts;
  std::map<std::string, LoginRequest> login_requests;  // by request id
  std::vector<Mail> mails;
  std::vector<SignInFlow> sign_in_flows;
  std::string provider_email = "person@example.org";
  // The reply of GET /v1/me.
  base::Json me;
  // The text /v1/dictate answers; "{recordingId}" in it stands for the request's recording id.
  std::string transcript = "Hallo, das ist ein Test.";
  // How many texts /v1/dictate gave out per recording id, also those whose reply was lost.
  std::map<std::string, std::uint64_t> dictate_answers;

  // Random letters and digits, or lower-case hex digits; under `mutex`.
  std::string random_token(std::size_t length);
  std::string random_hex(std::size_t bytes);

  // State of a later group of paths, created on first use; under `mutex`.
  template <class T>
  T& slot() {
    auto& p = slots_[std::type_index(typeid(T))];
    if (!p) p = std::make_shared<T>();
    return *static_cast<T*>(p.get());
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> slots_;
  std::uint64_t random_state_;
};

class Server;

// One call of a path's handler.
struct Call {
  const RecordedRequest& request;
  httplib::Response& response;
  std::vector<std::string> captures;  // the pattern's groups
  State& state;
  Server& server;

  // The installation of "Authorization: Bearer <id>.<token>"; none (and a 401 answer set)
  // when it is missing, unknown or revoked. The caller holds state.mutex.
  Installation* authenticate();
  // The body as a JSON object; none (and a 400 answer set) otherwise.
  std::optional<base::Json> json_object();
};

void reply_json(httplib::Response& response, int status, const base::Json& body);
// Why an upload is not the one audio format the server takes (a canonical 44-byte header,
// 16 kHz, mono, 16-bit PCM, sizes that match the file); none when it is.
std::optional<std::string> wav_problem(std::string_view wav);
// A JSON array of strings, as the word lists of an upload are sent.
bool is_string_list(std::string_view text);
// {"message", "error"}; a message of none leaves the key out.
void reply_error(httplib::Response& response, int status, std::optional<std::string> message,
                 std::string code);

using Handler = std::function<void(Call&)>;

class Routes {
 public:
  // pattern is a regular expression over the whole path. Paths below /_standin/ are control
  // paths: not recorded and not scripted.
  void add(std::string method, std::string pattern, Handler handler);

  struct Route;
  const std::vector<std::shared_ptr<Route>>& all() const { return routes_; }

 private:
  std::vector<std::shared_ptr<Route>> routes_;
};

// Every group of paths; defined in registry.cpp.
void register_all_routes(Routes& routes);

// --- the server -----------------------------------------------------------------------------

class Server {
 public:
  Server();
  // Shares installations, tokens and accounts with another instance (the Swiss node).
  explicit Server(std::shared_ptr<State> state);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1; port 0 lets the system choose. One start per object.
  std::expected<void, std::string> start(int port = 0);
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  State& state() { return *state_; }
  std::shared_ptr<State> shared_state() { return state_; }

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();
  // Waits until at least `count` requests to `path` came in (all paths when empty).
  bool wait_for_requests(std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout) const;

  void script(Script script);
  // Lets every request held at `path` go on.
  void release(std::string_view path);
  std::size_t held(std::string_view path) const;
  bool wait_held(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const;
  // The installation's credential is refused from now on.
  void revoke(std::string_view install_id);

  // Called by the HTTP layer for every request; false when the connection is to be closed
  // without an answer.
  bool handle(const RecordedRequest& request, httplib::Response& response);

 private:
  std::optional<Script> take_script(const std::string& path);
  void wait_for_release(const std::string& path);
  void wait_delay(std::uint64_t delay_ms);
  void route(const RecordedRequest& request, httplib::Response& response);

  std::shared_ptr<State> state_;
  Routes routes_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> log_;
  std::map<std::string, std::vector<Script>> scripts_;
  std::map<std::string, std::uint64_t> release_generation_;
  std::map<std::string, std::size_t> held_;
};

}  // namespace wendrova::standin
