/*
 * Drives the window service over real HTTP and compares what a page would get with what the
 * backend was told to serve. Each test builds a Fixture, which installs the headless backend,
 * gives it a page source and a command handler, and starts the service. From then on a test works
 * from two sides: as an HTTP client under the window's address, and directly on the backend's
 * windows, audio and dialogs. The command handler can be replaced while the service runs, which
 * tests use to record the calls that got through.
 */
#include "platform/headless/window_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "platform/headless/headless.h"

namespace wendrova::platform::headless {
namespace {

// The backend with a main window whose page source serves one page and one script, and whose
// commands answer with their name and arguments.
struct Fixture {
  // Initialised ahead of the constructor body, which already needs the backend. The fixture holds
  // a reference and does not own it.
  HeadlessBackend& hl = install();
  // host keeps the scheme and the port, so it serves both as the client's target and as an Origin
  // value; token is the bare path segment without slashes.
  std::string host, token;

  Fixture() {
    // A nullopt from the page source means there is no such file, and the service answers it with
    // 404.
    hl.windows_.set_page_source([](const std::string& path) -> std::optional<PageFile> {
      if (path == "/index.html") {
        return PageFile{"<html><head><title>x</title></head></html>", "text/html; charset=utf-8",
                        "default-src 'self'"};
      }
      if (path == "/app.js") return PageFile{"let a;", "text/javascript", ""};
      return std::nullopt;
    });
    hl.windows_.set_page_call_handler([](PageCall call) {
      // The second argument of reply is JSON text for failures too, hence the quotes inside the
      // string.
      if (call.command == "fail") return call.reply(false, "\"Gibt es nicht.\"");
      // args_json is JSON already and goes in without quotes, so the answer shows the arguments as
      // they reached the handler.
      call.reply(true, "{\"command\":\"" + call.command + "\",\"args\":" + call.args_json + "}");
    });
    WindowOptions main;
    main.label = "main";
    EXPECT_TRUE(hl.windows_.create(main));
    auto started = WindowService::start(hl);
    EXPECT_TRUE(started) << started.error();
    // The address has to be read before the service is moved into the backend, because started no
    // longer holds it afterwards.
    std::string url = (*started)->base_url();
    hl.windows_.set_window_service(std::move(*started));
    auto slash = url.find('/', 7);
    host = url.substr(0, slash);
    token = url.substr(slash + 1, url.size() - slash - 2);
  }
};

TEST(WindowService, ServesAWindowsPagesOnlyUnderItsTokenWithThePolicyAndTheBridge) {
  Fixture f;
  EXPECT_EQ(f.token.size(), 32u);
  httplib::Client client(f.host);
  auto page = client.Get("/" + f.token + "/main/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");
  // The bridge goes in right after the opening head tag, ahead of the page's own content. Its
  // relative address resolves below the window's path, so the token is kept without being written
  // into the page.
  EXPECT_EQ(
      page->body,
      "<html><head><script src=\"_bridge/bridge.js\"></script><title>x</title></head></html>");
  auto script = client.Get("/" + f.token + "/main/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "let a;");
  EXPECT_FALSE(script->has_header("Content-Security-Policy"));

  // The token is checked first: a path without it, or with only 31 of its 32 characters, gets 403.
  // Only under the right token does an unknown window or a missing file show as 404.
  struct Case {
    std::string path;
    int status;
  } refused[] = {
      {"/main/index.html", 403},
      {"/" + std::string(32, '0') + "/main/index.html", 403},
      {"/" + f.token + "/third/index.html", 404},
      {"/" + f.token + "/main/missing.js", 404},
      {"/" + f.token.substr(0, 31) + "/main/index.html", 403},
  };
  for (const auto& c : refused) {
    auto r = client.Get(c.path);
    // A result is true for any HTTP answer, a 403 included. It is false when no answer came, and
    // then there is no status to read.
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
  }
  // The desktop actions have no window in their path but need the token just the same.
  auto desktop =
      client.Post("/" + std::string(32, 'a') + "/_desktop/tray", "{}", "application/json");
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->status, 403);
}

// Arguments nested 100,000 deep overflowed the stack of whatever wrote them out again; the
// deepest the program's JSON reader takes still reaches the command.
TEST(WindowService, ArgumentsDeeperThanTheJsonReaderTakesAreRefusedBeforeTheHandler) {
  Fixture f;
  std::vector<std::string> reached;
  f.hl.windows_.set_page_call_handler([&](PageCall call) {
    // Three characters prove the arrival and keep the text of a failing comparison short.
    reached.push_back(call.args_json.substr(0, 3));
    call.reply(true, "null");
  });
  httplib::Client client(f.host);
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Both sides of the limit are tried: 128 is the last depth that passes, 129 the first that is
  // refused. The object around args comes on top of the counted brackets.
  for (std::size_t depth : {std::size_t{128}, std::size_t{129}, std::size_t{100'000}}) {
    SCOPED_TRACE(depth);
    auto call = client.Post("/" + f.token + "/main/_bridge/invoke",
                            R"({"command":"save_settings","args":)" + nested(depth) + "}",
                            "application/json");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->body, depth <= 128 ? R"({"ok":true,"value":null})"
                                       : R"({"ok":false,"error":"invalid page call"})");
  }
  // One entry for three calls: the two refused ones were answered without the handler being asked.
  EXPECT_EQ(reached, std::vector<std::string>{"[[["});
}

TEST(WindowService, CommandsReachTheHandlerWithTheirWindowAndAnswerOrFail) {
  Fixture f;
  httplib::Client client(f.host);
  auto ok = client.Post("/" + f.token + "/main/_bridge/invoke",
                        R"({"command":"get_state","args":{"a":1}})", "application/json");
  ASSERT_TRUE(ok);
  // The answer's bytes as the handler wrote them, key order included.
  EXPECT_EQ(ok->body, R"({"ok":true,"value":{"command":"get_state","args":{"a":1}}})");
  auto failed = client.Post("/" + f.token + "/main/_bridge/invoke", R"({"command":"fail"})",
                            "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->body, R"({"ok":false,"error":"Gibt es nicht."})");

  // Only the service's own pages may call: a page of another origin is refused before
  // anything reaches the handler or the desktop.
  std::vector<std::string> reached;
  // Replaces the fixture's handler, so that an empty list after the loop proves no refused call
  // got this far.
  f.hl.windows_.set_page_call_handler([&](PageCall call) {
    reached.push_back(call.command);
    call.reply(true, "null");
  });
  const std::string own = f.host;
  // Near misses count as foreign. With "0" appended the port differs although the service's own
  // origin is a prefix of it, and localhost in place of the first 16 characters differs even if it
  // leads to the same machine.
  for (const std::string& origin : {std::string("http://evil.example"), std::string("null"),
                                    own + "0", std::string("http://localhost") + own.substr(16)}) {
    httplib::Headers headers = {{"Origin", origin}};
    auto call = client.Post("/" + f.token + "/main/_bridge/invoke", headers,
                            R"({"command":"get_state"})", "application/json");
    ASSERT_TRUE(call) << origin;
    EXPECT_EQ(call->status, 403) << origin;
    auto desktop =
        client.Post("/" + f.token + "/_desktop/events", headers, "{}", "application/json");
    ASSERT_TRUE(desktop) << origin;
    EXPECT_EQ(desktop->status, 403) << origin;
  }
  EXPECT_TRUE(reached.empty());
  httplib::Headers same = {{"Origin", own}};
  auto allowed = client.Post("/" + f.token + "/main/_bridge/invoke", same,
                             R"({"command":"get_state"})", "application/json");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(reached, (std::vector<std::string>{"get_state"}));
}

TEST(WindowService, EventsSentToAWindowReachItsPollAfterThePagesStart) {
  Fixture f;
  httplib::Client client(f.host);
  // The fixture's handler answers any command with success, so both subscriptions are granted
  // here.
  for (const char* event : {"tab", "overlay"}) {
    auto granted = client.Post(
        "/" + f.token + "/main/_bridge/invoke",
        R"({"command":"shell:listen","args":{"event":")" + std::string(event) + R"("}})",
        "application/json");
    ASSERT_TRUE(granted);
    ASSERT_NE(granted->body.find(R"("ok":true)"), std::string::npos) << granted->body;
  }
  // Takes sequence number 1. The script fetched next must start behind it, so a page does not get
  // events sent before it loaded.
  ASSERT_TRUE(f.hl.windows_.emit("main", "changed", "null"));
  auto script = client.Get("/" + f.token + "/main/_bridge/bridge.js");
  ASSERT_TRUE(script);
  EXPECT_NE(script->body.find("let after = 1;"), std::string::npos);

  // The event is sent about 100 ms after the poll goes out, so the poll normally has nothing to
  // return at first and must wait for it.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)f.hl.windows_.emit("main", "tab", "\"verlauf\"");
  });
  auto polled = client.Get("/" + f.token + "/main/_bridge/events?after=1");
  // Joined before the assertion: a failing ASSERT leaves the function, and destroying a joinable
  // thread would end the process.
  later.join();
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->body, R"([{"seq":2,"event":"tab","payload":"verlauf"}])");
  ASSERT_TRUE(f.hl.windows_.emit("main", "overlay", R"({"kind":"idle","at":1})"));
  auto next = client.Get("/" + f.token + "/main/_bridge/events?after=2");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, R"([{"seq":3,"event":"overlay","payload":{"kind":"idle","at":1}}])");
}

// The poll hands a window's pages only the events whose subscription the shell granted: one it
// refused, or one nobody asked for, never leaves the program.
TEST(WindowService, ThePollHandsOutOnlyEventsTheShellGranted) {
  Fixture f;
  f.hl.windows_.set_page_call_handler([](PageCall call) {
    // The comparison is on the exact JSON text, so a grant for "tab" holds for that one event
    // name.
    const bool granted = call.command == "shell:listen" && call.args_json == R"({"event":"tab"})";
    call.reply(granted, granted ? "null" : "\"Operation listen not allowed\"");
  });
  httplib::Client client(f.host);
  const auto listen = [&](const std::string& event) {
    auto r = client.Post("/" + f.token + "/main/_bridge/invoke",
                         R"({"command":"shell:listen","args":{"event":")" + event + R"("}})",
                         "application/json");
    return r ? r->body : std::string("no reply");
  };
  EXPECT_EQ(listen("geheim"), R"({"ok":false,"error":"Operation listen not allowed"})");
  EXPECT_EQ(listen("tab"), R"({"ok":true,"value":null})");
  ASSERT_TRUE(f.hl.windows_.emit("main", "geheim", "1"));
  ASSERT_TRUE(f.hl.windows_.emit("main", "changed", "2"));
  ASSERT_TRUE(f.hl.windows_.emit("main", "tab", "3"));
  // The numbers are given when an event is emitted, whether or not it was granted. The events 1
  // and 2 are held back, and the page sees number 3 with a gap before it.
  auto polled = client.Get("/" + f.token + "/main/_bridge/events?after=0");
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->body, R"([{"seq":3,"event":"tab","payload":3}])");
}

// What a user does outside the pages: a microphone set up through the service hears what is
// spoken into it (a tone, in 20 ms blocks), and the next file dialog answers as told.
TEST(WindowService, TheDesktopsMicrophoneHearsWhatIsSpokenAndTheDialogAnswersAsTold) {
  Fixture f;
  httplib::Client client(f.host);
  const auto act = [&](const std::string& action, const std::string& body) {
    auto reply = client.Post("/" + f.token + "/_desktop/" + action, body, "application/json");
    return reply ? reply->body : std::string("no reply");
  };
  EXPECT_EQ(act("microphone", R"({"id":"mic"})"), R"({"ok":true})");
  auto device = f.hl.audio_.default_input_device();
  ASSERT_TRUE(device);
  std::mutex mutex;
  std::vector<std::size_t> blocks;
  float loudest = 0;
  auto stream = f.hl.audio_.build_input_stream(
      *device, StreamConfig{},
      [&](const InputBlock& block) {
        // std::get throws if the block holds another sample type, so this also pins float as what
        // the default StreamConfig delivers.
        const auto& samples = std::get<std::span<const float>>(block);
        std::lock_guard lock(mutex);
        blocks.push_back(samples.size());
        for (float s : samples) loudest = std::max(loudest, std::abs(s));
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->start());
  EXPECT_EQ(act("speak", R"({"id":"mic","ms":100})"), R"({"ok":true})");
  {
    std::lock_guard lock(mutex);
    // 100 ms in blocks of 20 ms makes 5 blocks, and 320 samples in 20 ms are 16,000 per second.
    // The check follows the reply directly, so the blocks must have been delivered before "speak"
    // answers.
    EXPECT_EQ(blocks, std::vector<std::size_t>(5, 320));
    EXPECT_GT(loudest, 0.2f);
  }
  // No microphone was set up under this id, so there is nothing to speak into.
  EXPECT_EQ(act("speak", R"({"id":"other","ms":40})"), R"({"ok":false})");

  EXPECT_EQ(act("dialog", R"({"path":"/daten/woerter.xml"})"), R"({"ok":true})");
  EXPECT_EQ(act("dialog", "{}"), R"({"ok":true})");
  // Both answers were given before the first dialog opened and are used up in their order; the one
  // without a path acts as a cancelled dialog.
  EXPECT_EQ(f.hl.dialogs_.pick_file("Liste", {}, "main"), "/daten/woerter.xml");
  EXPECT_EQ(f.hl.dialogs_.pick_file("Liste", {}, "main"), std::nullopt);
}

}  // namespace
}  // namespace wendrova::platform::headless
