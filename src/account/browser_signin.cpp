/*
 * Runs a sign-in through the user's browser and a small HTTP listener on the loopback address.
 * browser_sign_in binds the port, sends it to the server with a random state, opens the page the
 * server names and waits for the redirect, which carries a grant or an error code. A grant is
 * handed to the server and the account is then read again. The listener has one thread accepting
 * and one serving while the caller waits; they share the open connections and the outcome under
 * mutex_. close() ends both threads and frees the port.
 */
#include "account/browser_signin.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "account/summary.h"
#include "api/brand_css.h"
#include "base/encoding.h"
#include "base/utf8.h"
#include "core/core.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "shell/openers.h"
#include "shell/panic.h"
#include "shell/runtime.h"

namespace wendrova::account {
namespace {

constexpr const char* kLoopbackHost = "127.0.0.1";
constexpr std::size_t kReadChunk = 1024;
// The test is for more than this, so a request ends at 8192 bytes, which is eight full chunks of
// 1024.
constexpr std::size_t kMaxRequestBytes = 8191;
// Open connections at most: enough for a browser's few, too few to use up descriptors.
constexpr std::size_t kMaxConnections = 32;
// How often the open connections are looked at for new bytes and their read limit.
constexpr auto kServePause = std::chrono::milliseconds(10);
// A reply page fits the socket's buffer; a peer that reads nothing cannot hold the listener.
constexpr time_t kWriteTimeoutSeconds = 1;
constexpr std::size_t kStateBytes = 16;
// Both limits are included: a grant has 20 to 128 characters.
constexpr std::size_t kGrantMinChars = 20;
constexpr std::size_t kGrantMaxChars = 128;
constexpr std::size_t kCodeMaxChars = 32;
// Browsers open several connections at once (page, favicon, prefetch); none may be refused
// while the listener serves another.
constexpr int kListenBacklog = 128;

constexpr std::string_view kNotFoundResponse =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kPageStyle =
    ":root{color-scheme:light dark}"
    "body{font:16px/1.5 -apple-system,system-ui,sans-serif;background:var(--ground);"
    "color:var(--text);display:flex;min-height:100vh;align-items:center;"
    "justify-content:center;margin:0}"
    "main{background:var(--surface);border:1px solid var(--line);border-radius:20px;"
    "padding:32px;max-width:420px;margin:16px}";

constexpr std::string_view kGrantTitle = "Fast fertig";
constexpr std::string_view kGrantText =
    "Du kannst dieses Fenster schließen und zurück zu Wendrova gehen.";
constexpr std::string_view kCodeTitle = "Nicht angemeldet";

bool is_token_char(char c) {
  // Plain ASCII ranges, so the answer does not depend on the locale as that of isalnum would.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_token(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string with_name(std::string_view pattern, std::string_view name) {
  std::string out;
  // The pattern must contain {}. Otherwise `at` is npos, at + 2 wraps to 1, and the text is
  // repeated from its second character.
  const auto at = pattern.find("{}");
  out.append(pattern.substr(0, at));
  out.append(name);
  out.append(pattern.substr(at + 2));
  return out;
}

void send_all(socket_t sock, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent =
        httplib::detail::send_socket(sock, bytes.data(), bytes.size(), CPPHTTPLIB_SEND_FLAGS);
    // A partial send goes round again. An error or an expired write timeout drops the rest of the
    // reply; serve() closes the socket either way.
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  // The pieces are views into text, whose owner must outlive them. Neighbouring separators give
  // empty pieces: "a&&b" splits into "a", "" and "b", and empty text gives one empty piece.
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

RedirectOutcome failed(std::string_view message) {
  return RedirectOutcome{RedirectOutcome::Kind::Failed, std::string(message)};
}

}  // namespace

// Runs each accepted connection's job at once on the accepting thread; the job only hands the
// socket to the listener's own set of open connections.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  // There are no worker threads to wait for.
  void shutdown() override {}
};

// cpp-httplib's server binds, listens and accepts; every accepted connection joins a bounded
// set that one thread serves all at once, reading whatever each has sent without waiting on
// any. A connection that stays silent or slow therefore holds up nobody, and when the set is
// full the oldest connection that has sent nothing (else the oldest) makes room.
class LoopbackListener final : public httplib::Server {
 public:
  LoopbackListener() {
    // A plain bind (no address or port sharing) for the socket, which is remembered so it can
    // be closed when the accept loop never ran.
    new_task_queue = [] { return new InlineQueue(); };
    set_socket_options([this](socket_t sock) {
      // Keeps the first socket made: bind() calls listen on it again, and close() needs it when
      // there is no accept thread.
      if (listen_socket_ == INVALID_SOCKET) listen_socket_ = sock;
    });
    set_write_timeout(kWriteTimeoutSeconds, 0);
  }
  // Both threads use the members through `this`, so they must be joined before the members are
  // destroyed.
  ~LoopbackListener() override { close(); }

  // The port, or none when the socket could not be made.
  std::optional<int> bind() {
    const int port = bind_to_any_port(kLoopbackHost);
    if (port <= 0) return std::nullopt;
    // The server library listens with its own small queue; listening again sets ours.
    if (::listen(listen_socket_, kListenBacklog) != 0) {
      close();
      return std::nullopt;
    }
    // The socket is listening from here on, so a connection that comes before wait() starts the
    // accept loop queues in the backlog.
    return port;
  }

  RedirectOutcome wait(const std::string& state, SignInProvider provider, std::stop_token stop,
                       base::Clock& clock) {
    {
      // Set before either thread starts, because both read the clock for the connections' read
      // limits.
      std::lock_guard<std::mutex> guard(mutex_);
      clock_ = &clock;
    }
    const base::Instant deadline = base::deadline_after(clock.now(), kSignInWaitLimit);
    // Marks the end however a thread ends, a panic included, so the wait never outlives it.
    auto started = shell::Runtime::spawn_thread("sign-in-listener", [this] {
      // Declared first, so its destructor runs after listen_after_bind() has returned or thrown.
      Ended ended{*this, accept_ended_};
      listen_after_bind();
    });
    if (!started) {
      close();
      return failed(kSignInNotFinishedText);
    }
    auto serving = shell::Runtime::spawn_thread("sign-in-requests", [this, state, provider] {
      Ended ended{*this, serve_ended_};
      serve(state, provider);
    });
    {
      // close() joins through these members, so the handles are stored before it is called below.
      // If the serving thread did not start, the accept thread is still stopped and joined that
      // way.
      std::lock_guard<std::mutex> guard(close_mutex_);
      loop_ = std::move(*started);
      if (serving) serving_ = std::move(*serving);
    }
    if (!serving) {
      close();
      return failed(kSignInNotFinishedText);
    }

    // This text stands when the wait ends with no outcome and no flag set, which means the
    // deadline has passed.
    RedirectOutcome result = failed(kSignInTooLongText);
    {
      // If a stop was already requested, the callback runs right here and locks mutex_, so the
      // lock below must come later. Being declared later, that lock is also released first;
      // otherwise the callback's destructor could wait for a callback that is itself waiting for
      // mutex_.
      std::stop_callback on_stop(stop, [this] {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_requested_ = true;
        changed_.notify_all();
      });
      std::unique_lock<std::mutex> lock(mutex_);
      clock.wait_until(changed_, lock, deadline, [this] {
        return outcome_.has_value() || accept_ended_ || serve_ended_ || stop_requested_;
      });
      // Tested before the flags: serve() returns once there is an outcome and thereby sets
      // serve_ended_, so both can be true after a success.
      if (outcome_) {
        result = *outcome_;
      } else if (accept_ended_ || serve_ended_ || stop_requested_) {
        result = failed(kSignInNotFinishedText);
      }
    }
    close();
    return result;
  }

  // Idempotent; after it the port is free again and every connection closed.
  void close() {
    // Held throughout, so a second caller waits until the first has finished and then returns.
    // Neither listener thread may call this, as it would join itself.
    std::lock_guard<std::mutex> guard(close_mutex_);
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    // The joins happen without mutex_, because both threads lock it on their way out and would
    // otherwise never end.
    if (serving_.joinable()) serving_.join();
    if (loop_.joinable()) {
      // stop() only reaches a loop that has started; one that ended closed its socket itself.
      while (!is_running() && !loop_has_ended()) std::this_thread::yield();
      // Closes the listening socket, which ends the accept loop and lets the join return.
      stop();
      loop_.join();
    } else if (listen_socket_ != INVALID_SOCKET) {
      httplib::detail::close_socket(listen_socket_);
    }
    // With the threads joined, nobody else uses the sockets left in the set. Those that serve()
    // took out were closed there.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& connection : connections_) httplib::detail::close_socket(connection.sock);
    connections_.clear();
  }

 private:
  struct Ended {
    LoopbackListener& self;
    bool& flag;
    ~Ended() {
      // Changing the flag under mutex_ keeps the waiting thread from missing it between testing
      // its condition and going to sleep.
      std::lock_guard<std::mutex> guard(self.mutex_);
      flag = true;
      self.changed_.notify_all();
    }
  };

  struct Connection {
    socket_t sock;
    // Set once on arrival and not extended by later bytes, so a peer that sends one byte at a time
    // still runs out of time.
    base::Instant read_deadline;
    std::string buffer;
  };

  bool loop_has_ended() {
    std::lock_guard<std::mutex> guard(mutex_);
    return accept_ended_;
  }

  bool process_and_close_socket(socket_t sock) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // A connection that comes after the outcome or during the close is dropped without a reply,
    // since serve() would not get to it.
    if (outcome_ || closing_) {
      httplib::detail::close_socket(sock);
      return true;
    }
    if (connections_.size() >= kMaxConnections) {
      // The vector is in order of arrival, so the first silent entry is the oldest one. With 32
      // open, one is closed before the newcomer joins, and the set stays at 32.
      auto oldest =
          std::ranges::find_if(connections_, [](const Connection& c) { return c.buffer.empty(); });
      if (oldest == connections_.end()) oldest = connections_.begin();
      httplib::detail::close_socket(oldest->sock);
      connections_.erase(oldest);
    }
    connections_.push_back({sock, base::deadline_after(clock_->now(), kRequestReadLimit), {}});
    return true;
  }

  // Until an outcome or the close: reads what every connection has sent so far, and answers
  // (and closes) each one whose request is complete, too long or out of time.
  void serve(const std::string& state, SignInProvider provider) {
    // Requests taken out of the set are answered without mutex_, so a slow send does not block the
    // accept thread.
    std::vector<Connection> finished;
    while (!closing_) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (outcome_) return;
        const base::Instant now = clock_->now();
        for (auto it = connections_.begin(); it != connections_.end();) {
          if (read_available(*it, now)) {
            // Moved out first, because erase destroys the element. erase also keeps the order of
            // arrival that the eviction relies on.
            finished.push_back(std::move(*it));
            it = connections_.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (finished.empty()) {
        // Sleeps when no request was ready. The pause is also roughly how long close() waits for
        // an idle serving thread.
        std::this_thread::sleep_for(kServePause);
        continue;
      }
      for (auto& connection : finished) {
        SignInReply examined = examine_sign_in_request(connection.buffer, state, provider);
        send_all(connection.sock, examined.response);
        httplib::detail::close_socket(connection.sock);
        // A 404 reply has no outcome and the listener goes on, so a browser's request for an icon
        // does not end the sign-in.
        if (examined.outcome) {
          std::lock_guard<std::mutex> guard(mutex_);
          // The first outcome wins. Another request in the same batch still gets its page but
          // cannot change the result.
          if (!outcome_) outcome_ = std::move(examined.outcome);
          changed_.notify_all();
        }
      }
      finished.clear();
    }
  }

  // Reads without waiting, in pieces of up to 1024 bytes; true when the request is to be
  // examined: the header's empty line, more than 8191 bytes, the read limit, or the end.
  static bool read_available(Connection& connection, base::Instant now) {
    char chunk[kReadChunk];
    while (true) {
      const std::string& buffer = connection.buffer;
      if (sign_in_request_complete(buffer)) return true;
      if (now >= connection.read_deadline) return true;
      // `now` is fixed for the whole pass, so a peer that keeps sending is stopped by the size
      // limit instead. The buffer holds at most 8191 bytes before a read, hence at most 9215 after
      // it.
      const auto got = platform::read_arrived(connection.sock, chunk);
      // None leaves the connection open for the next pass; zero bytes is the end, and what arrived
      // until then is examined.
      if (!got) return false;
      if (*got == 0) return true;
      connection.buffer.append(chunk, *got);
    }
  }

  std::mutex mutex_;  // guards the wait's fields, outcome_ and connections_
  std::condition_variable_any changed_;
  base::Clock* clock_ = &base::default_clock();
  std::optional<RedirectOutcome> outcome_;
  std::vector<Connection> connections_;
  bool accept_ended_ = false;
  bool serve_ended_ = false;
  bool stop_requested_ = false;

  std::mutex close_mutex_;  // guards loop_, serving_ and closed_
  platform::Thread loop_;
  platform::Thread serving_;
  bool closed_ = false;
  // Atomic because serve() tests it without holding a lock.
  std::atomic<bool> closing_ = false;
  socket_t listen_socket_ = INVALID_SOCKET;
};

// --- providers --------------------------------------------------------------------------

std::string_view provider_word(SignInProvider provider) {
  // Goes into the request paths and is also the fallback code of examine_sign_in_request.
  return provider == SignInProvider::Google ? "google" : "microsoft";
}

std::string_view provider_display_name(SignInProvider provider) {
  return provider == SignInProvider::Google ? "Google" : "Microsoft";
}

std::string_view redirect_path(SignInProvider provider) {
  return provider == SignInProvider::Google ? "/parlendo-google" : "/parlendo-microsoft";
}

std::string_view sign_in_page_prefix(SignInProvider provider) {
  // The slash at the end closes the host name. Without it, a longer host name that begins the same
  // way would pass the prefix test in browser_sign_in.
  return provider == SignInProvider::Google ? "https://accounts.google.com/"
                                            : "https://login.microsoftonline.com/";
}

// --- the listener -----------------------------------------------------------------------

std::expected<Loopback, std::string> bind_loopback() {
  // Held by shared pointer, so it can move into the waiting task; when the last owner goes, the
  // destructor closes the port.
  auto listener = std::make_shared<LoopbackListener>();
  auto port = listener->bind();
  if (!port) return std::unexpected(std::string(kSignInNotStartedText));
  return Loopback{std::move(listener), *port};
}

std::string random_state() {
  unsigned char bytes[kStateBytes];
  // The state guards the redirect against other local programs; without real randomness
  // there is no safe sign-in.
  if (RAND_bytes(bytes, static_cast<int>(kStateBytes)) != 1) {
    shell::panic("the system's random source gave no bytes");
  }
  // 16 bytes become 32 hex digits. These need no escaping in a query, which matters because
  // query_param does not decode.
  return base::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), kStateBytes));
}

RedirectOutcome await_sign_in_redirect(Loopback loopback, const std::string& state,
                                       SignInProvider provider, std::stop_token stop,
                                       base::Clock& clock) {
  if (!loopback.listener) return failed(kSignInNotFinishedText);
  return loopback.listener->wait(state, provider, std::move(stop), clock);
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  // The first piece with the name wins, and its value is returned undecoded. Only the first equals
  // sign splits, so "a=b=c" gives "b=c"; "a=" gives an empty string, while a bare "a" is skipped.
  for (std::string_view piece : split_at(query, '&')) {
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    if (piece.substr(0, equals) == name) return std::string(piece.substr(equals + 1));
  }
  return std::nullopt;
}

bool sign_in_request_complete(std::string_view bytes) {
  // A body after the empty line is not waited for, since only the request line is used.
  return bytes.size() > kMaxRequestBytes ||
         (bytes.size() > 3 && bytes.find("\r\n\r\n") != std::string_view::npos);
}

SignInReply examine_sign_in_request(std::string_view bytes, const std::string& state,
                                    SignInProvider provider) {
  // The views below point into this string, so it has to live until the function ends.
  const std::string text = base::encode_utf8(base::decode_utf8(bytes));
  std::string_view line = text;
  // Without a line feed, as when the read limit cut the request short, the whole text counts as
  // the request line.
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  const auto words = split_at(line, ' ');
  if (words.size() < 2 || words[0] != "GET") return {std::string(kNotFoundResponse), {}};
  const std::string_view target = words[1];
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  // A missing state is an empty optional and compares unequal, so it gets the same 404 as a wrong
  // one. No outcome is set and the wait continues.
  if (path != redirect_path(provider) || query_param(query, "state") != state) {
    return {std::string(kNotFoundResponse), {}};
  }

  // A grant of the wrong length or with other characters is not used; control falls through to the
  // error branch.
  if (auto grant = query_param(query, "grant");
      grant && is_token(*grant, kGrantMinChars, kGrantMaxChars)) {
    return {html_page_response(kGrantTitle, kGrantText),
            RedirectOutcome{RedirectOutcome::Kind::Grant, std::move(*grant)}};
  }
  auto code = query_param(query, "fehler");
  // A missing or malformed code becomes the provider word, for which sign_in_error_text has no
  // special case and gives its general sentence.
  if (!code || !is_token(*code, 1, kCodeMaxChars)) code = std::string(provider_word(provider));
  const std::string message = "Die Anmeldung mit " + std::string(provider_display_name(provider)) +
                              " hat nicht geklappt. Du kannst dieses Fenster schließen; in "
                              "Wendrova steht, wie es weitergeht.";
  return {html_page_response(kCodeTitle, message),
          RedirectOutcome{RedirectOutcome::Kind::Code, std::move(*code)}};
}

std::string html_page_response(std::string_view title, std::string_view text) {
  std::string body;
  body += R"(<!doctype html><html lang="de"><head><meta charset="utf-8"><title>)";
  // title and text go in unescaped, so they must not contain HTML markup; the calls above pass
  // constants and provider names.
  body += title;
  body += "</title><style>";
  body += api::kBrandCss;
  // Placed after the brand styles, so these rules win where both set a property with equal
  // specificity.
  body += kPageStyle;
  body += "</style></head><body><main><h1>";
  body += title;
  body += "</h1><p>";
  body += text;
  body += "</p></main></body></html>";
  std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  // size() counts bytes, as Content-Length requires: an "ß" in the text is two bytes in UTF-8.
  response += std::to_string(body.size());
  response +=
      "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  response += body;
  return response;
}

std::string sign_in_error_text(SignInProvider provider, std::string_view code) {
  const std::string_view name = provider_display_name(provider);
  if (code == "kalender") {
    return "Ohne Zugriff auf den Kalender geht es nicht. Bitte nochmal verbinden und den "
           "Kalender erlauben.";
  }
  if (code == "unbestaetigt") {
    return with_name(
        "Deine E-Mail-Adresse ist bei {} nicht bestätigt. Melde dich mit dem Code per E-Mail an.",
        name);
  }
  if (code == "abgebrochen") return with_name("Anmeldung mit {} abgebrochen.", name);
  // Any code not listed above ends here; "google" gives the sentence with Google in place of {}.
  return with_name("Die Anmeldung mit {} hat nicht geklappt. Bitte nochmal.", name);
}

// --- the flow ---------------------------------------------------------------------------

std::expected<AccountView, std::string> browser_sign_in(shell::AppHandle& app,
                                                        SignInProvider provider) {
  auto& core = app.state<core::Core>();
  const std::string_view name = provider_display_name(provider);
  const std::string word(provider_word(provider));

  // Comes before the start request, which carries the port. An early return below drops the
  // listener and so frees the port.
  auto loopback = bind_loopback();
  if (!loopback) return std::unexpected(std::string(kSignInNotStartedText));
  const std::string state = random_state();

  base::Json start = base::Json::object();
  start["port"] = loopback->port;
  start["state"] = state;
  auto started = api::api_request(
      core.api, core.install,
      api::ApiRequest{api::HttpMethod::Post, "/v1/account/" + word + "/start", std::move(start)});
  if (!started) {
    if (started.error().kind == api::ApiErrorClass::NotSupported) {
      return std::unexpected(with_name("Anmeldung mit {} ist noch nicht eingerichtet.", name));
    }
    return std::unexpected(api::api_error_text(started.error()));
  }

  // Only the provider's own HTTPS sign-in page may be opened.
  std::optional<std::string> url;
  if (started->is_object()) {
    if (auto it = started->find("url"); it != started->end() && it->is_string()) {
      url = it->get<std::string>();
    }
  }
  // A missing url and one on another host end the same way, before the browser is opened.
  if (!url || !url->starts_with(sign_in_page_prefix(provider))) {
    return std::unexpected(with_name("Anmeldung mit {} ist gerade nicht erreichbar.", name));
  }
  if (!shell::open_in_browser(*url)) return std::unexpected(std::string(kBrowserFailedText));

  // The lambda is mutable because the listener is moved out of its capture. wait() closes the port
  // before it returns, so the port is free once the outcome is here.
  auto waiting = app.runtime().spawn_blocking([loopback = std::move(*loopback), state, provider,
                                               stop = app.runtime().stop_token(),
                                               clock = &app.runtime().clock()]() mutable {
    return await_sign_in_redirect(std::move(loopback), state, provider, stop, *clock);
  });
  auto outcome = waiting.get();
  if (!outcome) return std::unexpected(std::string(kSignInNotFinishedText));
  switch (outcome->kind) {
    case RedirectOutcome::Kind::Failed:
      return std::unexpected(outcome->text);
    case RedirectOutcome::Kind::Code:
      return std::unexpected(sign_in_error_text(provider, outcome->text));
    case RedirectOutcome::Kind::Grant:
      break;
  }

  base::Json finish = base::Json::object();
  // The other two kinds have returned, so text is the grant, already checked by is_token.
  finish["grant"] = outcome->text;
  auto finished = api::api_request_without_reply(
      core.api, core.install,
      api::ApiRequest{api::HttpMethod::Post, "/v1/account/" + word + "/finish", std::move(finish)});
  if (!finished) return std::unexpected(api::api_error_text(finished.error()));

  // Read after the finish request has succeeded, so the record can take the new address before the
  // refresh starts.
  auto view = fetch_account(app);
  if (!view) return std::unexpected(view.error());
  spawn_me_refresh(app);
  return view;
}

std::expected<base::Json, std::string> account_google(shell::AppHandle& app) {
  // Blocks for the whole browser flow, then answers in the same JSON form as account_state.
  auto view = browser_sign_in(app, SignInProvider::Google);
  if (!view) return std::unexpected(view.error());
  return write_account_view(*view);
}

std::expected<base::Json, std::string> account_microsoft(shell::AppHandle& app) {
  auto view = browser_sign_in(app, SignInProvider::Microsoft);
  if (!view) return std::unexpected(view.error());
  return write_account_view(*view);
}

}  // namespace wendrova::account
