/*
 * Drives the program's web page for tests through WebKitWebDriver, over HTTP on loopback. A start
 * picks a port, launches the driver, polls it until it answers and then asks for a session, which
 * makes the driver launch the program. Later calls post JSON under that session's path, and one
 * function turns each reply into a value or an error text. The destructor ends the session before
 * the driver, which must still be running to take that request.
 */
#include "linux/webdriver.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "linux/servers.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop {
namespace {

using namespace std::chrono_literals;
using Json = base::Json;

// Set once on the client, so it bounds the wait for an answer to every request, not just the slow
// one that launches the program.
constexpr auto kStartLimit = 120s;

// A loopback port that was free a moment ago (the driver takes no port 0).
int free_port() {
  // The port stays zero in the address, so bind lets the kernel choose one and getsockname reads
  // it back. The result is 0 when either call fails, which start takes as an error.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// The driver's answer: its "value", or the text of its error.
std::expected<Json, std::string> value_of(const httplib::Result& result) {
  if (!result)
    return std::unexpected("no answer from the driver: " + httplib::to_string(result.error()));
  // Without exceptions, a body that is not JSON comes back as discarded and is caught below.
  Json body = Json::parse(result->body, nullptr, false);
  if (body.is_discarded() || !body.contains("value"))
    return std::unexpected("unreadable driver answer: " + result->body);
  // Errors carry a "value" too, so the status decides: a 404 with error "no such element" and
  // message "x" becomes "no such element: x".
  if (result->status != 200) {
    const Json& value = body["value"];
    return std::unexpected(value.value("error", std::string("error")) + ": " +
                           value.value("message", std::string()));
  }
  return body["value"];
}

}  // namespace

// The session id is empty until start has received one, and post needs it for its path.
struct WebDriverSession::State {
  std::unique_ptr<Process> driver;
  std::unique_ptr<httplib::Client> client;
  std::string session;

  std::expected<Json, std::string> post(const std::string& path, const Json& body) {
    return value_of(client->Post("/session/" + session + path, body.dump(), "application/json"));
  }
};

WebDriverSession::WebDriverSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

WebDriverSession::~WebDriverSession() {
  if (!state_->session.empty()) (void)state_->client->Delete("/session/" + state_->session);
  state_->driver->terminate();
  (void)state_->driver->wait(20s);
}

std::expected<std::unique_ptr<WebDriverSession>, std::string> WebDriverSession::start(
    const std::filesystem::path& program,
    const std::map<std::string, std::optional<std::string>>& env) {
  auto state = std::make_unique<State>();
  const int port = free_port();
  if (port == 0) return std::unexpected(std::string("no free port for the driver"));
  state->driver =
      std::make_unique<Process>("/usr/bin/WebKitWebDriver",
                                std::vector<std::string>{"WebKitWebDriver", "--host=127.0.0.1",
                                                         "--port=" + std::to_string(port)},
                                env);
  state->client = std::make_unique<httplib::Client>("127.0.0.1", port);
  state->client->set_read_timeout(kStartLimit);
  state->client->set_connection_timeout(2s);

  // The driver listens soon after it starts; until then a status request finds nobody.
  bool up = false;
  // Any HTTP answer counts as up, whatever its status. The pauses alone add up to 10 s (200 times
  // 50 ms).
  for (int i = 0; i < 200 && !up; ++i) {
    up = static_cast<bool>(state->client->Get("/status"));
    if (!up) std::this_thread::sleep_for(50ms);
  }
  if (!up) return std::unexpected(std::string("the driver did not start"));

  Json capabilities = {{"capabilities",
                        {{"alwaysMatch",
                          {{"webkitgtk:browserOptions",
                            {{"binary", program.string()}, {"args", Json::array()}}}}}}}};
  // Posted directly because there is no session id yet for State::post to put in the path.
  auto made = value_of(state->client->Post("/session", capabilities.dump(), "application/json"));
  if (!made) return std::unexpected("no session: " + made.error());
  state->session = made->value("sessionId", std::string());
  if (state->session.empty()) return std::unexpected("no session id: " + made->dump());
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<WebDriverSession>(new WebDriverSession(std::move(state)));
}

std::expected<Json, std::string> WebDriverSession::execute(const std::string& script) {
  return state_->post("/execute/sync", {{"script", script}, {"args", Json::array()}});
}

std::expected<std::string, std::string> WebDriverSession::text(const std::string& css) {
  // Does not wait for the element: a page still loading gives an error, so callers poll.
  auto element = state_->post("/element", {{"using", "css selector"}, {"value", css}});
  if (!element) return std::unexpected(element.error());
  if (!element->is_object() || element->empty()) return std::unexpected("no element " + css);
  // The reply's single member holds the element's id, whatever its key; an id of e1 leads to
  // /element/e1/text.
  std::string id = element->begin().value().get<std::string>();
  auto text =
      value_of(state_->client->Get("/session/" + state_->session + "/element/" + id + "/text"));
  if (!text) return std::unexpected(text.error());
  if (!text->is_string()) return std::unexpected("no text for " + css);
  return text->get<std::string>();
}

std::expected<void, std::string> WebDriverSession::set_window_size(int width, int height) {
  auto set = state_->post("/window/rect", {{"width", width}, {"height", height}});
  if (!set) return std::unexpected(set.error());
  return {};
}

int WebDriverSession::program_pid() const {
  // Callers must check for -1 before signalling, since kill with -1 addresses every process the
  // caller may signal.
  for (const auto& [pid, name] : child_processes(state_->driver->pid()))
    if (name == "wendrova") return pid;
  return -1;
}

}  // namespace wendrova::testing::desktop
