// The real program's windows, tray and event loop on an X server and a session bus of the
// test's own: what a user sees of it, read from the X server and the session bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "app/data_dir.h"
#include "base/json.h"
#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "linux/status_watcher.h"
#include "linux/webdriver.h"
#include "standin/server.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMainTitle = "Wendrova";
constexpr const char* kBarTitle = "Wendrova Aufnahme";

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The WebKit helper processes the program started.
std::vector<int> webkit_children(int parent) {
  std::vector<int> found;
  for (const auto& [pid, name] : child_processes(parent))
    if (name.starts_with("WebKit")) found.push_back(pid);
  return found;
}

class LinuxWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = start_xvfb();
    if (!x_) GTEST_SKIP() << "No X server for the window test: " << last_server_error();
    bus_ = start_session_bus();
    if (!bus_) GTEST_SKIP() << "No session bus for the window test: " << last_server_error();
    ASSERT_TRUE(server_.start());
    // Not the first start: the main window stays hidden until asked for.
    write_file(data_dir() / "settings.json", base::to_pretty_json(base::Json::object()));
  }

  fs::path data_dir() { return dir_ / "local" / std::string(app::kAppId); }

  std::map<std::string, std::optional<std::string>> program_env() {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    return {
        {"WENDROVA_PLATFORM", "linux"},
        {"WENDROVA_PLATFORM_SERVICES", "sound=headless"},
        {"DISPLAY", x_->display},
        {"DBUS_SESSION_BUS_ADDRESS", bus_->address},
        {"LOCALAPPDATA", (dir_ / "local").string()},
        {"APPDATA", std::nullopt},
        {"HOME", (dir_ / "home").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"XDG_CONFIG_HOME", (dir_ / "home" / "config").string()},
        {"XDG_DATA_HOME", (dir_ / "home" / "data").string()},
        {"XDG_CACHE_HOME", (dir_ / "home" / "cache").string()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"PARLENDO_API", server_.base_url()},
        {"LSAN_OPTIONS", toolkit_leak_options()},
    };
  }

  bool viewable(const char* title) {
    auto window = find_window(x_->display, title);
    return window && window->viewable;
  }

  // A picture of the window once its page is drawn (a blank window packs very small).
  fs::path screenshot(const char* title, const std::string& name) {
    fs::path dir = build_dir() / "ui-shots";
    fs::create_directories(dir);
    fs::path file = dir / name;
    auto window = find_window(x_->display, title);
    if (!window) return {};
    wait_until(
        [&] {
          std::error_code ec;
          return save_picture(x_->display, window->id, file) && fs::file_size(file, ec) > 20000;
        },
        30s);
    return file;
  }

  void expect_clean_end(Process& program) {
    auto helpers = webkit_children(program.pid());
    EXPECT_FALSE(helpers.empty()) << "no WebKit processes under the program";
    program.terminate();
    auto result = program.wait(30s);
    EXPECT_FALSE(result.timed_out) << "the program did not end on SIGTERM\n" << result.err;
    EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal << "\n" << result.err;
    for (int pid : helpers) {
      EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 30s))
          << "WebKit process " << pid << " outlived the program";
    }
  }

  TempDir dir_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<SessionBus> bus_;
  standin::Server server_;
};

TEST_F(LinuxWindows, WithoutATrayHostTheProgramRunsOnAndASecondStartShowsTheMainWindow) {
  Process program(build_dir() / "wendrova", {"wendrova"}, program_env());
  ASSERT_TRUE(wait_until(
      [&] { return find_window(x_->display, kMainTitle) && find_window(x_->display, kBarTitle); },
      60s))
      << "the windows were not made";
  EXPECT_FALSE(viewable(kMainTitle)) << "the main window shows at a start that is not the first";
  EXPECT_FALSE(viewable(kBarTitle));
  ASSERT_TRUE(wait_until(
      [&] { return read_file(program.err_path()).find("Infobereich") != std::string::npos; }, 30s))
      << "no word on standard error about the missing tray\n"
      << read_file(program.err_path());
  ASSERT_TRUE(process_alive(program.pid()));

  auto second = run_process(build_dir() / "wendrova", {"wendrova"}, program_env(), 60s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(wait_until([&] { return viewable(kMainTitle); }, 30s))
      << "the second start did not show the main window";
  auto shot = screenshot(kMainTitle, "main-window.png");
  std::error_code ec;
  EXPECT_GT(fs::file_size(shot, ec), 20000u) << "the main window's page was not drawn: " << shot;

  expect_clean_end(program);
}

TEST_F(LinuxWindows, TheTrayItemCarriesTheMenuAndItsSettingsEntryShowsTheMainWindow) {
  auto watcher = StatusWatcher::start(bus_->address);
  ASSERT_TRUE(watcher) << watcher.error();
  Process program(build_dir() / "wendrova", {"wendrova"}, program_env());
  auto item = (*watcher)->wait_for_item(60s);
  ASSERT_TRUE(item) << "no tray item registered\n" << read_file(program.err_path());

  const std::vector<std::string> expected{
      "Diktieren: Strg+Alt+Leertaste",
      "-",
      "Meeting aufnehmen",
      "Aufnahme-Hinweis kopieren",
      "Meetings …",
      "-",
      "Einstellungen …",
      "Verlauf …",
      "-",
      "Was ist neu …",
      "Nach Updates suchen …",
      "Wendrova beenden",
  };
  std::expected<std::vector<std::string>, std::string> labels;
  wait_until(
      [&] {
        labels = (*watcher)->menu_labels(*item);
        return labels && *labels == expected;
      },
      30s);
  ASSERT_TRUE(labels) << labels.error();
  EXPECT_EQ(*labels, expected);
  EXPECT_EQ((*watcher)->item_property(*item, "Title"), "Wendrova");
  EXPECT_EQ(read_file(program.err_path()).find("Infobereich"), std::string::npos)
      << "a tray host is there";

  ASSERT_FALSE(viewable(kMainTitle));
  auto clicked = (*watcher)->click(*item, "Einstellungen …");
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_TRUE(wait_until([&] { return viewable(kMainTitle); }, 30s))
      << "the settings entry did not show the main window";

  expect_clean_end(program);
}

TEST_F(LinuxWindows, AWebDriverSessionReadsTheSettingsPageAndItsSoundsSwitchReachesSettingsJson) {
  auto env = program_env();
  env["WENDROVA_WEBDRIVER"] = "1";
  auto session = WebDriverSession::start(build_dir() / "wendrova", env);
  ASSERT_TRUE(session) << session.error();
  auto& driver = **session;

  std::expected<std::string, std::string> label;
  wait_until(
      [&] {
        label = driver.text("label[for=sounds]");
        return label.has_value();
      },
      60s);
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(*label, "Töne beim Aufnehmen");
  // The page read the settings through the bridge: sounds are on by default.
  std::expected<base::Json, std::string> checked;
  wait_until(
      [&] {
        checked = driver.execute("return document.getElementById('sounds').checked;");
        return checked && *checked == true;
      },
      30s);
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_EQ(*checked, true);

  auto clicked = driver.execute("document.getElementById('sounds').click(); return true;");
  ASSERT_TRUE(clicked) << clicked.error();
  base::Json saved;
  EXPECT_TRUE(wait_until(
      [&] {
        saved = base::Json::parse(read_file(data_dir() / "settings.json"), nullptr, false);
        return saved.is_object() && saved.value("sounds", true) == false;
      },
      30s))
      << "settings.json: " << saved.dump();

  // The shell grants the page its event subscriptions and nothing else of its own, and an
  // answer reaches the page with its keys in the order the core wrote them.
  auto asked = driver.execute(R"(
    window.shellAnswers = {};
    for (const op of ['shell:dialog_open', 'shell:open_url', 'shell:listen']) {
      wendrova.invoke(op, { event: 'changed' }).then(
          () => { shellAnswers[op] = 'granted'; }, () => { shellAnswers[op] = 'refused'; });
    }
    wendrova.invoke('get_state', {}).then((s) => { window.stateKeys = Object.keys(s).slice(0, 4); });
    return true;)");
  ASSERT_TRUE(asked) << asked.error();
  std::expected<base::Json, std::string> answers;
  EXPECT_TRUE(wait_until(
      [&] {
        answers = driver.execute(
            "return window.stateKeys && Object.keys(shellAnswers).length === 3 ? "
            "[shellAnswers['shell:dialog_open'], shellAnswers['shell:open_url'], "
            "shellAnswers['shell:listen'], stateKeys] : null;");
        return answers && !answers->is_null();
      },
      30s));
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ(answers->dump(),
            R"(["refused","refused","granted",["settings","history","pending","meetingStarted"]])");

  // A page that tries to leave the program's own origin stays where it is.
  (void)driver.execute("window.location.href = 'http://127.0.0.1:9/elsewhere'; return true;");
  std::this_thread::sleep_for(1s);
  auto where = driver.execute("return window.location.href;");
  ASSERT_TRUE(where) << where.error();
  EXPECT_EQ(*where, "wendrova://localhost/index.html");

  const int pid = driver.program_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 30s))
      << "the program did not end on SIGTERM";
}

// The panels whose scripts come after app.js, each opened as a user would: every error, refused
// promise and content-policy refusal of the page from then on is collected and must stay none.
TEST_F(LinuxWindows, TheMeetingsAccountAndHelpPanelsShowInTheWebViewWithoutAnError) {
  auto env = program_env();
  env["WENDROVA_WEBDRIVER"] = "1";
  auto session = WebDriverSession::start(build_dir() / "wendrova", env);
  ASSERT_TRUE(session) << session.error();
  auto& driver = **session;

  std::expected<base::Json, std::string> ready;
  wait_until(
      [&] {
        ready = driver.execute(
            "return document.getElementById('version').textContent !== '' && "
            "typeof window.WendrovaAccount === 'object';");
        return ready && *ready == true;
      },
      60s);
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_EQ(*ready, true) << "the page's scripts did not all run";
  auto watching = driver.execute(R"(
    window.seenProblems = [];
    window.addEventListener('error', (e) => seenProblems.push('error: ' + e.message));
    window.addEventListener('unhandledrejection', (e) => seenProblems.push('rejected: ' + e.reason));
    document.addEventListener('securitypolicyviolation',
        (e) => seenProblems.push('refused: ' + e.violatedDirective + ' ' + e.blockedURI));
    return true;)");
  ASSERT_TRUE(watching) << watching.error();

  // Each panel with a sign that its script drew it from the core's answers.
  const std::vector<std::pair<std::string, std::string>> panels = {
      {"konto", "!document.getElementById('signInCard').hidden"},
      {"meetings", "!document.getElementById('meetingsEmpty').hidden"},
      {"hilfe",
       "!document.getElementById('panel-hilfe').hidden && "
       "document.getElementById('supportChips').children.length === 5"},
  };
  for (const auto& [name, drawn] : panels) {
    auto clicked =
        driver.execute("document.getElementById('tab-" + name + "').click(); return true;");
    ASSERT_TRUE(clicked) << clicked.error();
    std::expected<base::Json, std::string> shown;
    EXPECT_TRUE(wait_until(
        [&] {
          shown = driver.execute("return " + drawn + ";");
          return shown && *shown == true;
        },
        30s))
        << name << ": " << (shown ? shown->dump() : shown.error());
  }
  // Let the last answers arrive before reading what went wrong.
  std::this_thread::sleep_for(1s);
  auto problems = driver.execute("return window.seenProblems;");
  ASSERT_TRUE(problems) << problems.error();
  EXPECT_EQ(*problems, base::Json::array()) << problems->dump();

  const int pid = driver.program_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 30s))
      << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace wendrova::testing::desktop
