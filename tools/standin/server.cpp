#include "standin/server.h"

#include <httplib.h>

#include <filesystem>
#include <random>
#include <regex>

#include "standin/connection.h"

namespace wendrova::standin {
namespace {

constexpr std::string_view kControlPrefix = "/_standin/";
constexpr std::string_view kHost = "127.0.0.1";
// Held and delayed requests each occupy a worker, so keep plenty.
constexpr std::size_t kWorkerThreads = 32;
// Short, so that stopping never waits long for an idle keep-alive connection.
constexpr time_t kKeepAliveSeconds = 1;

// Folds only A to Z, by adding 32, so 'A' (65) equals 'a' (97) in any locale; other bytes must
// match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Leaves body and parts empty: the two callbacks in start() fill them in, because one finds them
// in the request and the other has to read them.
RecordedRequest record_of(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  // Keeps the raw text after the first '?': a target of "/a?x=1&y=2" gives "x=1&y=2". The split-up
  // pairs go into params below.
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    // The HTTP layer adds the socket's addresses as headers of its own.
    if (name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
        name == "REMOTE_PORT") {
      continue;
    }
    r.headers.emplace_back(name, value);
  }
  for (const auto& [name, value] : req.params) r.params.emplace_back(name, value);
  return r;
}

void add_files(RecordedRequest& r, const httplib::Request& req) {
  for (const auto& [name, file] : req.files) {
    r.parts.push_back(RecordedPart{file.name, file.filename, file.content_type, file.content});
  }
}

// These handlers use the same table as the other routes. When json_object() returns nothing it has
// already written the 400 reply, so a handler just returns.
void register_control_routes(Routes& routes) {
  routes.add("GET", "/_standin/requests", [](Call& call) {
    base::Json list = base::Json::array();
    for (const auto& r : call.server.requests()) list.push_back(r.to_json());
    reply_json(call.response, 200, list);
  });
  routes.add("DELETE", "/_standin/requests", [](Call& call) {
    call.server.clear_requests();
    reply_json(call.response, 200, base::Json::object());
  });
  routes.add("POST", "/_standin/script", [](Call& call) {
    auto body = call.json_object();
    if (!body) return;
    auto script = script_from_json(*body);
    if (!script) return reply_error(call.response, 400, script.error(), "bad_script");
    call.server.script(std::move(*script));
    reply_json(call.response, 200, base::Json::object());
  });
  routes.add("POST", "/_standin/transcript", [](Call& call) {
    auto body = call.json_object();
    if (!body) return;
    auto text = base::json_field<std::string>(*body, "text");
    if (!text) return reply_error(call.response, 400, text.error(), "bad_request");
    {
      // The transcript belongs to the State, which another server may be using, so it changes
      // under the State's mutex and not the server's.
      std::lock_guard<std::mutex> guard(call.state.mutex);
      call.state.transcript = std::move(*text);
    }
    reply_json(call.response, 200, base::Json::object());
  });
  routes.add("POST", "/_standin/release", [](Call& call) {
    auto body = call.json_object();
    if (!body) return;
    auto path = base::json_field<std::string>(*body, "path");
    if (!path) return reply_error(call.response, 400, path.error(), "bad_request");
    call.server.release(*path);
    reply_json(call.response, 200, base::Json::object());
  });
  routes.add("POST", "/_standin/revoke", [](Call& call) {
    auto body = call.json_object();
    if (!body) return;
    auto id = base::json_field<std::string>(*body, "installId");
    if (!id) return reply_error(call.response, 400, id.error(), "bad_request");
    call.server.revoke(*id);
    reply_json(call.response, 200, base::Json::object());
  });
}

}  // namespace

// --- requests -------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // The first header with a matching name wins, whatever its case; later ones of the same name are
  // reachable only through headers.
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The pointer refers into parts, so it is valid only while this record lives and its parts are not
// changed.
const RecordedPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::optional<base::Json> RecordedRequest::json() const {
  auto parsed = base::parse_json_strict(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

base::Json RecordedRequest::to_json() const {
  base::Json headers_json = base::Json::object();
  for (const auto& [key, value] : headers) {
    // A JSON object holds one value per key, so a repeated header shows only its first value here.
    if (!headers_json.contains(key)) headers_json[key] = value;
  }
  base::Json parts_json = base::Json::array();
  // Parts are listed by size alone; their content stays out of the JSON.
  for (const auto& p : parts) {
    parts_json.push_back({{"name", p.name},
                          {"fileName", p.filename},
                          {"contentType", p.content_type},
                          {"size", p.content.size()}});
  }
  return {{"method", method},        {"path", path}, {"query", query},
          {"headers", headers_json}, {"body", body}, {"parts", parts_json}};
}

// --- instructions -----------------------------------------------------------------------------

std::expected<Script, std::string> script_from_json(const base::Json& value) {
  // Fields are checked one after another and the first bad one ends the parse with its error, so a
  // caller never gets a half-filled script.
  Script s;
  auto path = base::json_field<std::string>(value, "path");
  if (!path) return std::unexpected(path.error());
  s.path = std::move(*path);
  auto status = base::json_optional<int>(value, "status");
  if (!status) return std::unexpected(status.error());
  // 100 and 599 pass, 99 and 600 do not. A script without a status is valid: handle() then leaves
  // the answer to the route.
  if (*status && (**status < 100 || **status > 599)) {
    return std::unexpected(std::string("status out of range"));
  }
  s.status = *status;
  // A JSON string is sent as its bare text, so "ok" goes out without quotes, while an object or
  // number is serialized. Null counts as absent and keeps the default body.
  if (auto it = value.find("body"); it != value.end() && !it->is_null()) {
    s.body = it->is_string() ? it->get<std::string>() : base::to_compact_json(*it);
  }
  auto type = base::json_or<std::string>(value, "contentType", s.content_type);
  if (!type) return std::unexpected(type.error());
  s.content_type = std::move(*type);
  if (auto it = value.find("headers"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(std::string("expected an object at `headers`"));
    for (const auto& [name, v] : it->items()) {
      if (!v.is_string()) return std::unexpected("expected a string at `headers." + name + "`");
      s.headers.emplace_back(name, v.get<std::string>());
    }
  }
  auto delay = base::json_or<std::uint64_t>(value, "delayMs", 0);
  if (!delay) return std::unexpected(delay.error());
  s.delay_ms = *delay;
  // Zero is accepted here, but Server::script() then discards the script.
  auto times = base::json_or<std::uint64_t>(value, "times", 1);
  if (!times) return std::unexpected(times.error());
  s.times = *times;
  auto hold = base::json_or<bool>(value, "hold", false);
  if (!hold) return std::unexpected(hold.error());
  s.hold = *hold;
  auto drop = base::json_or<bool>(value, "drop", false);
  if (!drop) return std::unexpected(drop.error());
  s.drop = *drop;
  auto stream = base::json_or<std::uint64_t>(value, "streamBytes", 0);
  if (!stream) return std::unexpected(stream.error());
  s.stream_bytes = *stream;
  return s;
}

namespace {

// Sends length bytes of filler without building them in memory. The lambda is mutable because sent
// carries the progress from one call to the next: for 100000 bytes the calls write 65536, then
// 34464, and the third ends the stream.
void stream_body(httplib::Response& response, std::uint64_t length,
                 const std::string& content_type) {
  response.set_chunked_content_provider(
      content_type,
      [length, sent = std::uint64_t{0}](std::size_t, httplib::DataSink& sink) mutable {
        static const std::string kChunk(64 * 1024, 'x');
        if (sent >= length) {
          sink.done();
          return true;
        }
        // The minimum is taken in 64 bits and is at most 65536, so the cast to size_t loses
        // nothing however large length is.
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunk.size(), length - sent));
        sent += n;
        return sink.write(kChunk.data(), n);
      });
}

}  // namespace

// --- state --------------------------------------------------------------------------------------

State::State() : random_state_(std::random_device{}()) {
  // Two draws fill the seed: the first is moved up 32 bits and the second is mixed into the low
  // bits.
  random_state_ = (random_state_ << 32) ^ std::random_device{}();
  me = {{"swissOffered", false}, {"teamSnippets", base::Json::array()}, {"askReview", false}};
}

// Seeds a fresh generator from random_state_, then advances that state by one and mixes in a
// further output, so the next call starts elsewhere. No lock is taken here: callers sharing the
// State must hold its mutex.
std::string State::random_token(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 gen(random_state_++);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += kAlphabet[gen() % kAlphabet.size()];
  random_state_ ^= gen();
  return out;
}

// Two digits per byte: 16 gives 32 characters. The state advances as in random_token(), with the
// same need for the mutex.
std::string State::random_hex(std::size_t bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::mt19937_64 gen(random_state_++);
  std::string out;
  for (std::size_t i = 0; i < bytes * 2; ++i) out += kDigits[gen() % 16];
  random_state_ ^= gen();
  return out;
}

// --- calls and replies --------------------------------------------------------------------------

Installation* Call::authenticate() {
  // On failure the 401 is already written and the handler only has to return. On success the
  // pointer refers into state.installations, which revoke() changes under the State's mutex, so
  // hold that mutex across this call and the use of the result.
  auto value = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (value && value->starts_with(kBearer)) {
    std::string_view credential = std::string_view(*value).substr(kBearer.size());
    // The first dot parts the installation id from the token: "abc.x.y" gives id "abc" and token
    // "x.y". Without a dot the credential is refused.
    auto dot = credential.find('.');
    if (dot != std::string_view::npos) {
      auto it = state.installations.find(std::string(credential.substr(0, dot)));
      if (it != state.installations.end() && !it->second.revoked &&
          it->second.token == credential.substr(dot + 1)) {
        return &it->second;
      }
    }
  }
  reply_error(response, 401, std::nullopt, "unauthorized");
  return nullptr;
}

std::optional<base::Json> Call::json_object() {
  auto parsed = request.json();
  // Valid JSON that is an array or a plain value is refused too, so handlers can look up fields
  // without checking the type.
  if (!parsed || !parsed->is_object()) {
    reply_error(response, 400, "Die Anfrage ist kein JSON-Objekt.", "bad_request");
    return std::nullopt;
  }
  return parsed;
}

void reply_json(httplib::Response& response, int status, const base::Json& body) {
  response.status = status;
  response.set_content(base::to_compact_json(body), "application/json");
}

void reply_error(httplib::Response& response, int status, std::optional<std::string> message,
                 std::string code) {
  base::Json body = base::Json::object();
  // Without a message the key is left out rather than set to null; the error code is present in
  // every such reply.
  if (message) body["message"] = *message;
  body["error"] = std::move(code);
  reply_json(response, status, body);
}

// Holds the pattern compiled, so that matching a request does not build the regex again.
struct Routes::Route {
  std::string method;
  std::regex pattern;
  Handler handler;
};

// std::regex throws on a malformed pattern, so a bad route fails at registration and not on a
// request. The order of calls matters: route() takes the first match.
void Routes::add(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(std::make_shared<Route>(
      Route{std::move(method), std::regex(pattern, std::regex::ECMAScript), std::move(handler)}));
}

// --- the server -----------------------------------------------------------------------------

Server::Server() : Server(std::make_shared<State>()) {}

// Control routes go in first, so a later pattern that also matches their paths cannot take them
// over.
Server::Server(std::shared_ptr<State> state)
    : state_(std::move(state)), http_(std::make_unique<httplib::Server>()) {
  register_control_routes(routes_);
  register_all_routes(routes_);
}

// Destroying a joinable std::thread ends the program, so the loop is stopped and joined first.
// After an explicit stop() this finds nothing left to join.
Server::~Server() { stop(); }

std::expected<void, std::string> Server::start(int port) {
  if (thread_.joinable()) return std::unexpected(std::string("already started"));
  http_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  http_->set_keep_alive_timeout(kKeepAliveSeconds);
  // Replies are small: without this they wait for the client's delayed acknowledgement.
  http_->set_tcp_nodelay(true);
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = record_of(req);
    r.body = req.body;
    add_files(r, req);
    // False from handle() means the client must get no reply, so the connection is cut, found by
    // its two ports, before the HTTP layer can send one.
    if (!handle(r, res)) drop_connection(port_, req.remote_port);
  };
  auto reading = [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    RecordedRequest r = record_of(req);
    bool complete = true;
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      // No body announced: nothing to read.
    } else if (req.is_multipart_form_data()) {
      complete = reader(
          [&](const httplib::MultipartFormData& file) {
            // Opens a part with empty content; the second callback appends each piece of data to
            // the latest part. For multipart requests r.body therefore stays empty.
            r.parts.push_back(RecordedPart{file.name, file.filename, file.content_type, {}});
            return true;
          },
          [&](const char* data, std::size_t size) {
            if (!r.parts.empty()) r.parts.back().content.append(data, size);
            return true;
          });
    } else {
      complete = reader([&](const char* data, std::size_t size) {
        r.body.append(data, size);
        return true;
      });
    }
    // An incomplete body is refused before handle(), so it is not logged and uses up no script.
    if (!complete) return reply_error(res, 400, "Der Inhalt ist unvollständig.", "bad_body");
    if (!handle(r, res)) drop_connection(port_, req.remote_port);
  };
  // The HTTP layer sends every path to the same two callbacks; the choice by path is made later,
  // in route().
  http_->Get(".*", plain);
  http_->Delete(".*", plain);
  http_->Post(".*", reading);
  http_->Put(".*", reading);

  const std::string host(kHost);
  if (port == 0) {
    port_ = http_->bind_to_any_port(host);
  } else {
    port_ = http_->bind_to_port(host, port) ? port : -1;
  }
  // Both ways of binding report failure as a value that is not positive. port_ goes back to 0 so
  // that it never shows a port that is not being served.
  if (port_ <= 0) {
    port_ = 0;
    return std::unexpected("cannot listen on " + host + ":" + std::to_string(port));
  }
  // Bound and listening already: connections wait in the backlog until the loop accepts.
  auto loop_ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, loop_ended] {
    http_->listen_after_bind();
    *loop_ended = true;
  });
  // The HTTP layer ignores a stop that comes before its loop runs, so wait for the loop.
  while (!http_->is_running() && !*loop_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The thread has to be joined here: left joinable, it would make a later start() answer "already
  // started".
  if (*loop_ended) {
    thread_.join();
    return std::unexpected(std::string("the server loop ended at once"));
  }
  return {};
}

// The order matters. Held requests wait on changed_ without a time limit, and the loop's thread
// cannot finish while its workers are blocked, so they are woken before the join. The flag is set
// under mutex_ so that no waiter misses it, and the lock is released because woken workers need
// it.
void Server::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    http_->stop();
    thread_.join();
  }
}

std::string Server::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy made under the lock, so the caller can read it while new requests keep arriving.
std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return log_;
}

std::vector<RecordedRequest> Server::requests_to(std::string_view path) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void Server::clear_requests() {
  std::lock_guard<std::mutex> guard(mutex_);
  log_.clear();
}

// Counts what is in the log now, including requests from before the call; clear_requests() starts
// the count over. An empty path counts all logged requests. Returns false when the time runs out
// first.
bool Server::wait_for_requests(std::string_view path, std::size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : log_) {
      if (path.empty() || r.path == path) ++n;
    }
    return n >= count;
  });
}

void Server::script(Script script) {
  // A count of 0 must not reach the queue: take_script() decrements before it compares with 0, so
  // such a script would not be removed after its use.
  if (script.times == 0) return;
  std::lock_guard<std::mutex> guard(mutex_);
  scripts_[script.path].push_back(std::move(script));
}

// Raises a counter instead of setting a flag: all requests now held on the path go on, and nothing
// stays set for later ones. With none held, the call has no effect on future holds.
void Server::release(std::string_view path) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++release_generation_[std::string(path)];
  }
  changed_.notify_all();
}

std::size_t Server::held(std::string_view path) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = held_.find(std::string(path));
  return it == held_.end() ? 0 : it->second;
}

// wait_for_release() notifies after raising the held count, which makes this check run again.
// Returns false on timeout.
bool Server::wait_held(std::string_view path, std::size_t count,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, timeout, [&] {
    auto it = held_.find(std::string(path));
    return it != held_.end() && it->second >= count;
  });
}

// Works on the State, so servers sharing it refuse the installation as well: authenticate()
// answers 401 from then on. An unknown id is ignored.
void Server::revoke(std::string_view install_id) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  auto it = state_->installations.find(std::string(install_id));
  if (it != state_->installations.end()) it->second.revoked = true;
}

std::optional<Script> Server::take_script(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  Script& front = it->second.front();
  // Copied first, because the erase below destroys the queued entry. With times 2, the first call
  // leaves 1 in the queue and the second removes the script, so that the next one for the path
  // comes up.
  Script taken = front;
  if (--front.times == 0) it->second.erase(it->second.begin());
  return taken;
}

void Server::wait_for_release(const std::string& path) {
  std::unique_lock<std::mutex> guard(mutex_);
  // The generation is read under the same lock that release() takes, so a release is either before
  // the hold and ignored, or seen by the wait. Reading 4 here, the request goes on once the
  // counter is 5, or when the server stops.
  const std::uint64_t generation = release_generation_[path];
  ++held_[path];
  changed_.notify_all();
  changed_.wait(guard, [&] { return stopping_ || release_generation_[path] != generation; });
  --held_[path];
}

// The condition looks only at stopping_, so notifications about other requests do not shorten the
// delay, while stop() ends it early.
void Server::wait_delay(std::uint64_t delay_ms) {
  std::unique_lock<std::mutex> guard(mutex_);
  changed_.wait_for(guard, std::chrono::milliseconds(delay_ms), [&] { return stopping_; });
}

// Returns false when the connection is to be dropped without a reply, true when response holds the
// answer.
bool Server::handle(const RecordedRequest& request, httplib::Response& response) {
  if (request.path.starts_with(kControlPrefix)) {
    route(request, response);
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Logged before any script applies, so a request shows up in the log even while it is held or
    // when it is dropped later.
    log_.push_back(request);
  }
  changed_.notify_all();

  if (auto script = take_script(request.path)) {
    // The delay starts only after the release: a script with both hold and delayMs 200 answers at
    // least 200 ms after being let go.
    if (script->hold) wait_for_release(request.path);
    if (script->delay_ms > 0) wait_delay(script->delay_ms);
    if (script->drop) {
      // Without a status the handler still runs, so its changes to the State take effect although
      // the client sees no answer. With a status the handler is skipped.
      if (!script->status) route(request, response);
      return false;
    }
    // A script with no status only holds or delays; its body and headers go unused and the route
    // below answers.
    if (script->status) {
      response.status = *script->status;
      for (const auto& [name, value] : script->headers) response.set_header(name, value);
      if (script->stream_bytes > 0) {
        stream_body(response, script->stream_bytes, script->content_type);
      } else {
        response.set_content(script->body, script->content_type);
      }
      return true;
    }
  }
  route(request, response);
  return true;
}

void Server::route(const RecordedRequest& request, httplib::Response& response) {
  for (const auto& route : routes_.all()) {
    std::smatch match;
    // The pattern must match the whole path, not a part of it. A known path with another method
    // matches no route and ends in the 404 below.
    if (route->method != request.method || !std::regex_match(request.path, match, route->pattern)) {
      continue;
    }
    Call call{request, response, {}, *state_, *this};
    // match[0] is the whole path, so captures start at group 1: "/a/(.+)" on "/a/42" gives
    // captures[0] "42". An optional group that took no part gives an empty string, which keeps the
    // later positions fixed.
    for (std::size_t i = 1; i < match.size(); ++i) call.captures.push_back(match[i].str());
    try {
      route->handler(call);
    } catch (const std::exception& e) {
      // A standard exception from a handler becomes a 500 with its text as the message, instead of
      // leaving this function.
      reply_error(response, 500, std::string(e.what()), "standin");
    }
    return;
  }
  reply_error(response, 404, std::nullopt, "not_found");
}

}  // namespace wendrova::standin
