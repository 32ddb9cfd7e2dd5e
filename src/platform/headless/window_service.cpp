/*
 * Serves each window's page over HTTP and carries commands and events between that page and the
 * shell. A request enters serve, which checks the token and the origin and then hands it to the
 * desktop scripting, the bridge or the page source. A command holds its worker thread in invoke
 * until the backend's callback answers. Events take the other way: deliver queues them per window,
 * and events_after reads them by sequence number for a long poll, limited to the subscriptions
 * that invoke recorded. The listening thread starts last and is joined before the state it uses is
 * destroyed.
 */
#include "platform/headless/window_service.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/path_text.h"
#include "platform/headless/headless.h"
#include "platform/page_wire.h"

namespace wendrova::platform::headless {
namespace {

using Json = nlohmann::json;

// An idle poll ends after this time with an empty array, and the bridge script then asks again at
// once with the same sequence number.
constexpr auto kPollWait = std::chrono::seconds(20);
// Events kept per window for pages that poll a little late; older ones are dropped.
constexpr std::size_t kKeptEvents = 512;
// Commands wait for their answer while long polls stay open: more workers than a browser has
// connections per host.
constexpr std::size_t kWorkers = 24;
constexpr std::string_view kBridgeDir = "/_bridge/";

// The page bridge: `wendrova.invoke` posts a command and resolves with its value or rejects
// with its text; `wendrova.listen` asks the shell for the subscription and, once granted, polls
// the window's events from the moment the page loaded.
constexpr std::string_view kBridgeScript = R"js("use strict";
(function () {
  const base = location.pathname.replace(/[^/]*$/, "") + "_bridge/";
  let after = __AFTER__;
  const handlers = new Map();
  let polling = false;
  function deliver(entry, event, payload) {
    if (entry.held) return entry.held.push(payload);
    try { entry.handler({ event, payload }); } catch (err) { console.error(err); }
  }
  async function poll() {
    polling = true;
    for (;;) {
      let events = [];
      try {
        const r = await fetch(base + "events?after=" + after, { cache: "no-store" });
        if (r.status === 403 || r.status === 404) return;
        events = await r.json();
      } catch (_) {
        await new Promise((done) => setTimeout(done, 500));
        continue;
      }
      for (const e of events) {
        after = Math.max(after, e.seq);
        for (const entry of (handlers.get(e.event) || []).slice()) deliver(entry, e.event, e.payload);
      }
    }
  }
  async function invoke(command, args) {
    const r = await fetch(base + "invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ command, args: args === undefined ? {} : args }),
    });
    const answer = await r.json();
    if (answer.ok) return answer.value;
    throw answer.error;
  }
  // Events that come before the shell's answer wait for it; a refusal drops them.
  function listen(event, handler) {
    const entry = { handler, held: [] };
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push(entry);
    const drop = () => {
      const list = handlers.get(event) || [];
      const at = list.indexOf(entry);
      if (at >= 0) list.splice(at, 1);
    };
    return invoke("shell:listen", { event }).then(() => {
      const held = entry.held;
      entry.held = null;
      for (const payload of held) deliver(entry, event, payload);
      if (!polling) poll();
      return () => {
        drop();
        invoke("shell:unlisten", { event }).catch(() => {});
      };
    }, (error) => {
      drop();
      throw error;
    });
  }
  window.wendrova = Object.freeze({ invoke, listen });
})();
)js";

// Turns 16 random bytes into 32 hex digits, high half first, so the byte 0xa7 becomes "a7". An
// empty result means that the random source failed; start refuses to run with it.
std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The sequence numbers come from one counter for all windows, so gaps within one window's queue
// are normal.
struct Event {
  std::uint64_t seq;
  std::string event;
  std::string payload_json;
};

// The page as served, with the bridge script first in its head so that it exists before the
// page's own scripts run.
std::string with_bridge(std::string html) {
  // The address is relative: for a page at /<token>/<label>/index.html it resolves to
  // /<token>/<label>/_bridge/bridge.js, so the script tag needs neither the token nor the label.
  std::string tag = "<script src=\"_bridge/bridge.js\"></script>";
  auto head = html.find("<head>");
  // 6 is the length of "<head>". Without exactly that tag the script goes in front of the whole
  // text.
  if (head != std::string::npos) return html.insert(head + 6, tag);
  return tag + html;
}

void reply_json(httplib::Response& res, const std::string& json) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(json, "application/json");
}

void reply_json(httplib::Response& res, const Json& value) { reply_json(res, value.dump()); }

constexpr std::uint32_t kSpeechRate = 16000;
constexpr std::uint64_t kSpeechBlockMs = 20;

// Block b of a 440 Hz tone loud enough for the level checks of a recording.
SampleData speech_block(std::uint64_t b) {
  // 16000 samples per second times 20 ms gives 320 frames per block.
  constexpr std::size_t kFrames = kSpeechRate * kSpeechBlockMs / 1000;
  std::vector<float> out(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    // Time counts from the start of the tone, not of the block. Block 1 starts at frame 320, or
    // 0.02 s, which is 8.8 periods in; starting each block at zero would make the wave jump at
    // every border.
    const double t = static_cast<double>(b * kFrames + i) / kSpeechRate;
    out[i] = 0.3f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * t));
  }
  return out;
}

}  // namespace

// The mutex guards events, granted, next_seq and stopping. The token and the port are set before
// the listening thread starts and are only read afterwards, so they need no lock. The backend is
// held by reference and must outlive the service.
struct WindowService::Impl {
  HeadlessBackend& backend;
  std::string token = random_token();
  httplib::Server server;
  std::thread thread;
  int port = 0;

  std::mutex mutex;
  std::condition_variable arrived;
  std::map<std::string, std::deque<Event>> events;
  // Per window, the events whose subscription the shell granted one of its pages; the poll
  // hands out no other.
  std::map<std::string, std::set<std::string>> granted;
  std::uint64_t next_seq = 1;
  bool stopping = false;

  explicit Impl(HeadlessBackend& b) : backend(b) {}

  // The number of the newest event of any window, 0 before the first one. A page that starts from
  // it sees just what is sent later.
  std::uint64_t last_seq() {
    std::lock_guard lock(mutex);
    return next_seq - 1;
  }

  // The payloads go out as they were sent, so their objects keep their key order.
  std::string events_after(const std::string& window, std::uint64_t after) {
    std::unique_lock lock(mutex);
    // A reference into a std::map stays valid while other windows are added, and the wait releases
    // the lock, so a subscription granted during the wait counts for this same poll.
    const auto& allowed = granted[window];
    auto wanted = [&](const Event& e) { return e.seq > after && allowed.contains(e.event); };
    auto ready = [&] { return stopping || std::ranges::any_of(events[window], wanted); };
    // The result is not needed: after a timeout or a stop the loop below finds nothing wanted, or
    // whatever is there, and still returns a valid array.
    arrived.wait_for(lock, kPollWait, ready);
    std::string out = "[";
    for (const auto& e : events[window]) {
      if (!wanted(e)) continue;
      if (out.size() > 1) out += ",";
      out += R"({"seq":)" + std::to_string(e.seq) + R"(,"event":)" + Json(e.event).dump() +
             R"(,"payload":)" + page_payload_json(e.payload_json) + "}";
    }
    return out + "]";
  }

  std::string invoke(const std::string& window, const std::string& body) {
    Json request = parse_page_call(body);
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
      return page_answer_json(false, "invalid page call");
    }
    // The callback may be copied and may run on another thread, so its copies share one promise,
    // which also outlives this method if a second answer comes late. The once_flag drops that
    // second answer, as setting a promise twice throws.
    auto promise = std::make_shared<std::promise<HeadlessWindows::Reply>>();
    auto answer = promise->get_future();
    auto answered = std::make_shared<std::once_flag>();
    std::string args = request.contains("args") ? request["args"].dump() : "{}";
    // The token admits only the pages this service served from the page source.
    PageCall call{window, request["command"], args,
                  [promise, answered](bool ok, std::string text) {
                    std::call_once(*answered, [&] { promise->set_value({ok, std::move(text)}); });
                  },
                  backend.windows_.own_origin()};
    backend.windows_.deliver_page_call(std::move(call));
    // There is no time limit here: the worker stays blocked until the callback has run, so the
    // page-call handler must answer every call, failures included.
    auto reply = answer.get();
    const auto& command = request["command"].get_ref<const std::string&>();
    const bool listen = command == std::string(kShellOperationPrefix) + "listen";
    // The subscription is recorded only after the shell has agreed, so a refused event name never
    // passes the filter in events_after.
    if (reply.ok && listen && request["args"].is_object() &&
        request["args"].value("event", Json()).is_string()) {
      {
        std::lock_guard lock(mutex);
        granted[window].insert(request["args"]["event"].get<std::string>());
      }
      // An event held back by the filter may already be queued; this lets a waiting poll look
      // again instead of sitting out its time.
      arrived.notify_all();
    }
    return page_answer_json(reply.ok, reply.json_or_error);
  }

  // The headless desktop's own scripting: what a user does outside the pages.
  Json desktop(const std::string& action, const std::string& body) {
    // Without exceptions, broken JSON gives a discarded value, which is no object and so takes the
    // error answer. The value() calls below throw on anything but an object, so this check must
    // come first.
    Json request = Json::parse(body, nullptr, false);
    if (!request.is_object()) return {{"ok", false}, {"error", "expected a JSON object"}};
    if (action == "tray" && request.value("item", Json()).is_string()) {
      backend.tray_.click(request["item"]);
      return {{"ok", true}};
    }
    if (action == "emit" && request.value("window", Json()).is_string() &&
        request.value("event", Json()).is_string()) {
      // A missing payload is sent as JSON null.
      auto sent = backend.windows_.emit(request["window"], request["event"],
                                        request.value("payload", Json()).dump());
      if (!sent) return {{"ok", false}, {"error", sent.error()}};
      return {{"ok", true}};
    }
    if ((action == "press" || action == "release") &&
        request.value("shortcut", Json()).is_string()) {
      std::string wanted = request["shortcut"];
      // The sender's time stamp of the key event, in milliseconds of its steady clock.
      std::optional<std::chrono::milliseconds> at;
      // A missing, negative or fractional time leaves the stamp empty; 0 is a valid time.
      if (request.value("at_ms", Json()).is_number_integer() &&
          request["at_ms"].get<std::int64_t>() >= 0)
        at = std::chrono::milliseconds(request["at_ms"].get<std::int64_t>());
      for (const auto& s : backend.hotkeys_.registered()) {
        if (shortcut_text(s) != wanted) continue;
        bool done =
            action == "press" ? backend.hotkeys_.press(s, at) : backend.hotkeys_.release(s, at);
        return {{"ok", done}};
      }
      return {{"ok", false}, {"error", "not registered: " + wanted}};
    }
    // A microphone that becomes the default input, and the user speaking into it: a tone in
    // blocks of 20 ms, at the pace a sound card hands them over.
    if (action == "microphone" && request.value("id", Json()).is_string()) {
      // Mono 32-bit float at kSpeechRate is the form speech_block produces; the two must change
      // together.
      backend.audio_.add_device({request["id"], "Mikrofon", DeviceKind::kRecording,
                                 AudioFormat{kSpeechRate, 1, SampleType::kF32}});
      backend.audio_.set_default_input(request["id"].get<std::string>());
      return {{"ok", true}};
    }
    if (action == "speak" && request.value("id", Json()).is_string() &&
        request.value("ms", Json()).is_number_unsigned()) {
      const std::string id = request["id"];
      // The division drops the rest: 50 ms gives two blocks, or 40 ms of tone, and less than 20 ms
      // gives none and the answer false.
      const auto blocks = request["ms"].get<std::uint64_t>() / kSpeechBlockMs;
      std::size_t reached = 0;
      for (std::uint64_t b = 0; b < blocks; ++b) {
        // The largest result counts, so one block that arrived is enough for success even if the
        // recording stops before the tone ends. The request lasts as long as the tone.
        reached = std::max(reached, backend.audio_.feed(id, speech_block(b)));
        std::this_thread::sleep_for(std::chrono::milliseconds(kSpeechBlockMs));
      }
      return {{"ok", reached > 0}};
    }
    // The answer of the next file dialog: a path, or null for a cancelled one.
    if (action == "dialog") {
      const Json path = request.value("path", Json());
      backend.dialogs_.answer_next(path.is_string() ? std::optional<std::string>(path)
                                                    : std::nullopt);
      return {{"ok", true}};
    }
    if (action == "events") {
      // Unlike the other actions, this one answers with a bare array and no "ok" field.
      Json out = Json::array();
      for (const auto& e : backend.windows_.events()) {
        out.push_back({{"window", e.window},
                       {"event", e.event},
                       {"payload", Json::parse(e.payload_json, nullptr, false)}});
      }
      return out;
    }
    return {{"ok", false}, {"error", "unknown action " + action}};
  }

  // Routes by path after the token: /<token>/main/index.html splits into the label "main" and the
  // path "/index.html", which keeps its slash for the bridge prefix and the page source. The token
  // and origin checks come before anything that reaches the backend.
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::string prefix = "/" + token + "/";
    if (token.empty() || !req.path.starts_with(prefix)) {
      res.status = 403;
      return;
    }
    // A page of another site that learnt the address must not call commands or script the
    // desktop: browsers name the calling page's origin, and only this service's own passes.
    if (req.has_header("Origin") &&
        req.get_header_value("Origin") != "http://127.0.0.1:" + std::to_string(port)) {
      res.status = 403;
      return;
    }
    std::string rest = req.path.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos) {
      res.status = 404;
      return;
    }
    std::string first = rest.substr(0, slash);
    std::string path = rest.substr(slash);
    // Tested before the window lookup, so this name is taken and a window labelled like it could
    // not be reached.
    if (first == "_desktop") {
      if (req.method != "POST") {
        res.status = 405;
        return;
      }
      reply_json(res, desktop(path.substr(1), req.body));
      return;
    }
    // This also covers the bridge: once a window is gone, its page's next poll gets 404, which
    // ends the script's polling loop.
    if (!backend.windows_.exists(first)) {
      res.status = 404;
      return;
    }
    if (path.starts_with(kBridgeDir)) {
      std::string what = path.substr(kBridgeDir.size());
      if (what == "bridge.js" && req.method == "GET") {
        std::string script(kBridgeScript);
        // 9 is the length of the placeholder. The number is taken while the script is served, so
        // events sent between loading and the first poll are still fetched. A cached copy would
        // carry an old number, hence no-store.
        script.replace(script.find("__AFTER__"), 9, std::to_string(last_seq()));
        res.set_header("Cache-Control", "no-store");
        res.set_content(script, "text/javascript; charset=utf-8");
      } else if (what == "invoke" && req.method == "POST") {
        reply_json(res, invoke(first, req.body));
      } else if (what == "events" && req.method == "GET") {
        std::uint64_t after = 0;
        if (req.has_param("after"))
          after = std::strtoull(req.get_param_value("after").c_str(), nullptr, 10);
        reply_json(res, events_after(first, after));
      } else {
        res.status = 404;
      }
      return;
    }
    auto file = backend.windows_.page_file(path);
    if (!file) {
      res.status = 404;
      return;
    }
    if (!file->content_security_policy.empty()) {
      res.set_header("Content-Security-Policy", file->content_security_policy);
    }
    res.set_header("Cache-Control", "no-store");
    // Only HTML gets the bridge; the prefix test allows for a charset after the type. It is made
    // before the body is moved out.
    bool page = file->mime_type.starts_with("text/html");
    res.set_content(page ? with_bridge(std::move(file->body)) : std::move(file->body),
                    file->mime_type);
  }
};

WindowService::WindowService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: stopping is set under the lock and the polls are woken first, or the join
// could wait up to kPollWait for them. The join must end before impl_ is freed, because the
// handlers use it through a raw pointer.
WindowService::~WindowService() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->arrived.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<std::unique_ptr<WindowService>, std::string> WindowService::start(
    HeadlessBackend& backend) {
  auto impl = std::make_unique<Impl>(backend);
  if (impl->token.empty()) return std::unexpected("no random source for the window token");
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // The handlers keep this address; it stays the same when the unique_ptr moves into the
  // WindowService.
  auto* raw = impl.get();
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->serve(req, res);
  };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  // Binding before the thread starts makes the port known to base_url and the origin check before
  // the first request, and lets a failure return with no thread to join.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return std::unexpected("the window service found no free port");
  impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  return std::unique_ptr<WindowService>(new WindowService(std::move(impl)));
}

std::string WindowService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->token + "/";
}

void WindowService::deliver(const std::string& window, const std::string& event,
                            const std::string& payload_json) {
  {
    std::lock_guard lock(impl_->mutex);
    auto& list = impl_->events[window];
    // Numbering and appending under one lock keep each queue in ascending order. Events are stored
    // even when nobody has subscribed yet; the filter applies when a page polls.
    list.push_back({impl_->next_seq++, event, payload_json});
    if (list.size() > kKeptEvents) list.pop_front();
  }
  // All windows share one condition variable, so waking a single waiter could pick a poll of
  // another window.
  impl_->arrived.notify_all();
}

std::expected<void, std::string> start_window_service_from_environment(HeadlessBackend& backend) {
  auto file = backend.system_.env("WENDROVA_WINDOW_SERVICE");
  // An unset or empty variable is no error: the backend simply runs without the service.
  if (!file || file->empty()) return {};
  auto service = WindowService::start(backend);
  if (!service) return std::unexpected(service.error());
  std::string url = (*service)->base_url();
  // The address was read before this move empties the pointer. The service is attached before the
  // file is written, so whoever reads the address finds it in place.
  backend.windows_.set_window_service(std::move(*service));
  const std::filesystem::path path = base::path_from_utf8(*file);
  // Opening creates or empties the file, and its rights are narrowed before the address, which
  // contains the token, is written.
  std::ofstream out(path, std::ios::trunc);
  std::error_code ec;
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  out << url << "\n";
  if (!out) return std::unexpected("cannot write " + base::utf8_from_path(path));
  return {};
}

}  // namespace wendrova::platform::headless
