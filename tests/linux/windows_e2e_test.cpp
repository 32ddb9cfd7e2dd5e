// The real program's windows, tray and event loop on an X server and a session bus of the
// test's own: what a user sees of it, read from the X server and the session bus.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "linux/status_watcher.h"
#include "linux/webdriver.h"
#include "standin/server.h"
#include "storage/data_dir.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop::windows_e2e_test {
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

// The tray's image folders left in the runtime folder.
std::vector<std::string> tray_folders(const fs::path& runtime) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runtime, ec)) {
    auto name = entry.path().filename().string();
    if (name.starts_with("wendrova-tray-")) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// One property of a window as xprop prints it.
std::string window_property(const std::string& display, std::uint64_t window,
                            const std::string& name) {
  auto shown = run_process("/usr/bin/xprop",
                           {"xprop", "-display", display, "-id", std::to_string(window), name});
  return shown.out;
}

// The RGBA pixel of a PNG file as GTK reads it; none when it does not decode.
std::optional<std::array<int, 4>> png_pixel(const fs::path& file, int x, int y, int* size) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (image == nullptr) return std::nullopt;
  std::optional<std::array<int, 4>> pixel;
  *size = gdk_pixbuf_get_width(image);
  if (gdk_pixbuf_get_has_alpha(image) && x < *size && y < gdk_pixbuf_get_height(image)) {
    const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) + x * 4;
    pixel = std::array<int, 4>{p[0], p[1], p[2], p[3]};
  }
  g_object_unref(image);
  return pixel;
}

// The WebKit helper processes the program started.
std::vector<int> webkit_children(int parent) {
  std::vector<int> found;
  for (const auto& [pid, name] : child_processes(parent))
    if (name.starts_with("WebKit")) found.push_back(pid);
  return found;
}

class LinuxWindows : public DesktopTest {
 protected:
  void SetUp() override {
    // No tray host: each test that wants one starts its own. Not the first start: the main
    // window stays hidden until asked for.
    DesktopNeeds needs;
    needs.sound = false;
    start_desktop(needs);
  }

  std::map<std::string, std::optional<std::string>> program_env() {
    auto env = DesktopTest::program_env();
    env["WENDROVA_PLATFORM_SERVICES"] = "sound=headless";
    return env;
  }

  bool seen(const char* title) { return window_seen(x_->display, title); }
  bool bar_seen() { return seen(kBarTitle); }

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
        kProgramLimit);
    return file;
  }

  void expect_clean_end(Process& program) {
    auto helpers = webkit_children(program.pid());
    EXPECT_FALSE(helpers.empty()) << "no WebKit processes under the program";
    program.terminate();
    auto result = program.wait(kProgramLimit);
    EXPECT_FALSE(result.timed_out) << "the program did not end on SIGTERM\n" << result.err;
    EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal << "\n" << result.err;
    for (int pid : helpers) {
      EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, kProgramLimit))
          << "WebKit process " << pid << " outlived the program";
    }
  }
};

// Without a tray host a start must show something: the main window, with a note that says
// where the program stays. It carries the program's name and icon for docks and switchers.
TEST_F(LinuxWindows, WithoutATrayHostTheMainWindowShowsWithItsNoteAndTheProgramsIdentity) {
  Process program(build_dir() / "wendrova", {"wendrova"}, program_env());
  ASSERT_TRUE(wait_until(
      [&] { return find_window(x_->display, kMainTitle) && find_window(x_->display, kBarTitle); },
      kProgramLimit))
      << "the windows were not made";
  EXPECT_TRUE(wait_until([&] { return seen(kMainTitle); }, kProgramLimit))
      << "without a tray host the main window does not show at start";
  EXPECT_FALSE(bar_seen());
  ASSERT_TRUE(wait_until(
      [&] { return read_file(program.err_path()).find("Infobereich") != std::string::npos; },
      kProgramLimit))
      << "no word on standard error about the missing tray\n"
      << read_file(program.err_path());
  ASSERT_TRUE(process_alive(program.pid()));
  auto shot = screenshot(kMainTitle, "main-window-without-tray.png");
  std::error_code ec;
  EXPECT_GT(fs::file_size(shot, ec), 20000u) << "the main window's page was not drawn: " << shot;
  // The bar's page and the main window's share one web process: each more costs ~50 MB.
  int web_processes = 0;
  for (const auto& [pid, name] : child_processes(program.pid()))
    web_processes += name.starts_with("WebKitWebProc") ? 1 : 0;
  EXPECT_EQ(web_processes, 1);

  // Docks match the window to the menu entry by its class, and show its icon.
  auto main = find_window(x_->display, kMainTitle);
  ASSERT_TRUE(main);
  EXPECT_EQ(window_property(x_->display, main->id, "WM_CLASS"),
            "WM_CLASS(STRING) = \"one.lenticorva.parlendo.desktop\", \"Wendrova\"\n");
  const std::string icon = window_property(x_->display, main->id, "_NET_WM_ICON");
  for (const char* size : {"Icon (16 x 16):", "Icon (48 x 48):", "Icon (128 x 128):"})
    EXPECT_NE(icon.find(size), std::string::npos) << size << "\n" << icon.substr(0, 200);

  auto second = run_process(build_dir() / "wendrova", {"wendrova"}, program_env(), kProgramLimit);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(seen(kMainTitle));

  expect_clean_end(program);
  EXPECT_EQ(tray_folders(dir_ / "run"), std::vector<std::string>{})
      << "the tray's image folder outlived SIGTERM";
}

// Without a tray the note's button is the one way left to quit. Another note of the start (a
// damaged record here) goes beside it rather than in its place, and the button, pressed as
// assistive software presses it, ends the program.
TEST_F(LinuxWindows, WithoutATrayHostTheQuitButtonStaysBesideAnotherNoteOfTheStart) {
  write_file(data_dir() / "install.json", "kaputt");
  Process program(build_dir() / "wendrova", {"wendrova"}, program_env());
  ASSERT_TRUE(wait_until(
      [&] { return read_file(program.err_path()).find("Infobereich") != std::string::npos; },
      kProgramLimit))
      << read_file(program.err_path());
  ASSERT_TRUE(wait_until([&] { return seen(kMainTitle); }, kProgramLimit));
  screenshot(kMainTitle, "main-window-without-tray-two-notes.png");

  const fs::path press = fs::path(WENDROVA_SOURCE_DIR) / "tests/linux/tools/press_button.py";
  ProcessResult pressed;
  wait_until(
      [&] {
        pressed = run_process(
            "/usr/bin/python3",
            {"python3", press.string(), "one.lenticorva.parlendo.desktop", "Wendrova beenden"},
            program_env());
        return pressed.exit_code != 2;
      },
      kProgramLimit);
  EXPECT_NE(pressed.out.find("Die gespeicherte Anmeldung dieses Computers war beschädigt"),
            std::string::npos)
      << pressed.out;
  EXPECT_NE(pressed.out.find("Kein Infobereich gefunden"), std::string::npos) << pressed.out;
  ASSERT_EQ(pressed.exit_code, 0) << "no button to quit in the window\n"
                                  << pressed.out << pressed.err;
  auto result = program.wait(kProgramLimit);
  EXPECT_FALSE(result.timed_out) << "the quit button did not end the program";
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

constexpr std::uint32_t kDesktop = 0x2e7d5b;

// A window drawn without its page: much of the picture is something other than the desktop
// (which shows through until the toolkit first paints a window mapped without a background),
// and none of it is the page's accent (its tab and buttons).
bool blank_window(const ScreenPicture& picture) {
  std::size_t accent = 0, desktop = 0;
  for (std::uint32_t rgb : picture.pixels) {
    const int r = rgb >> 16 & 0xff, g = rgb >> 8 & 0xff, b = rgb & 0xff;
    accent += r > 180 && g < 110 && b < 70 ? 1 : 0;
    desktop += rgb == kDesktop ? 1 : 0;
  }
  return accent < 500 && desktop < picture.pixels.size() * 9 / 10;
}

// A first start shows the main window at once. From the moment it is on the screen it shows its
// page, never a blank window while its view makes its first frame (seconds under load).
TEST_F(LinuxWindows, TheMainWindowOfAFirstStartIsNeverSeenBlank) {
  fs::remove(data_dir() / "settings.json");
  ASSERT_TRUE(paint_desktop(x_->display, kDesktop));
  Process program(build_dir() / "wendrova", {"wendrova"}, program_env());
  const auto end = Clock::now() + kProgramLimit;
  while (!seen(kMainTitle) && Clock::now() < end) std::this_thread::sleep_for(2ms);
  auto main = find_window(x_->display, kMainTitle);
  ASSERT_TRUE(main && main->viewable) << "the main window did not show\n"
                                      << read_file(program.err_path());
  // Its first pictures on the screen, as soon as it is there and for a while after.
  std::vector<ScreenPicture> pictures;
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until;) {
    auto picture = grab_screen(x_->display, main->x, main->y, main->width, main->height);
    ASSERT_TRUE(picture) << picture.error();
    pictures.push_back(std::move(*picture));
  }
  const fs::path shots = build_dir() / "ui-shots";
  fs::create_directories(shots);
  EXPECT_TRUE(save_png(pictures.back(), shots / "main-window-first-start.png"));
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    if (!blank_window(pictures[i])) continue;
    EXPECT_TRUE(save_png(pictures[i], shots / "main-window-blank.png"));
    ADD_FAILURE() << "picture " << i << " of " << pictures.size()
                  << " after the window showed has no page";
    break;
  }
  expect_clean_end(program);
}

// One wide screen that the desktop names as two monitors side by side (the toolkit sees one):
// a first start shows the main window centred on the primary monitor, not across the split.
class LinuxWindowsSplitScreen : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopNeeds needs;
    needs.screen = "2560x800x24";
    needs.monitors = 2;
    needs.sound = false;
    start_desktop(needs);
  }
};

TEST_F(LinuxWindowsSplitScreen, AFirstStartShowsTheMainWindowCentredOnThePrimaryMonitor) {
  fs::remove(data_dir() / "settings.json");
  auto env = program_env();
  env["WENDROVA_PLATFORM_SERVICES"] = "sound=headless";
  Process program(build_dir() / "wendrova", {"wendrova"}, env);
  ASSERT_TRUE(wait_until([&] { return window_seen(x_->display, kMainTitle); }, kProgramLimit))
      << "the main window did not show\n"
      << read_file(program.err_path());
  auto main = find_window(x_->display, kMainTitle);
  ASSERT_TRUE(main);
  EXPECT_GE(main->x, 0);
  EXPECT_LE(main->x + main->width, 1280) << "the main window runs past the primary monitor";
  EXPECT_LE(std::abs(2 * main->x + main->width - 1280), 2)
      << "the main window at " << main->x << " (" << main->width
      << " wide) is not centred on the primary monitor";
  program.terminate();
  auto result = program.wait(kProgramLimit);
  EXPECT_FALSE(result.timed_out) << "the program did not end on SIGTERM\n" << result.err;
}

// At login the panel may come a moment after the program: the icon goes to it, no note says
// there is none, and the main window stays hidden.
TEST_F(LinuxWindows, APanelThatComesAMomentAfterTheProgramGetsTheIconAndNoNote) {
  Process program(build_dir() / "wendrova", {"wendrova"}, program_env());
  ASSERT_TRUE(
      wait_until([&] { return find_window(x_->display, kMainTitle).has_value(); }, kProgramLimit))
      << read_file(program.err_path());
  std::this_thread::sleep_for(1s);
  auto watcher = StatusWatcher::start(bus_->address);
  ASSERT_TRUE(watcher) << watcher.error();
  auto item = (*watcher)->wait_for_item(kProgramLimit);
  ASSERT_TRUE(item) << "no tray item registered\n" << read_file(program.err_path());
  // Past the time the program gives a panel to come.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(read_file(program.err_path()).find("Infobereich"), std::string::npos)
      << read_file(program.err_path());
  EXPECT_FALSE(seen(kMainTitle));
  ASSERT_TRUE((*watcher)->click(*item, "Wendrova beenden"));
  auto result = program.wait(kProgramLimit);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// The tray's images live in the runtime folder only while the program runs: they go at a quit
// from the menu, and a start clears what a killed run left.
TEST_F(LinuxWindows, TheTrayImageFolderGoesAtQuitAndAStartClearsThoseOfEndedRuns) {
  Process ended("/bin/true", {"true"}, {});
  ASSERT_EQ(ended.wait(10s).exit_code, 0);
  program_env();  // makes the runtime folder
  // A run that ended without clearing its folder (killed), and one that still runs.
  const std::string dead = "wendrova-tray-" + std::to_string(ended.pid());
  const std::string alive = "wendrova-tray-" + std::to_string(::getpid());
  write_file(dir_ / "run" / dead / "wendrova-1.png", "png");
  write_file(dir_ / "run" / alive / "wendrova-1.png", "png");
  auto watcher = StatusWatcher::start(bus_->address);
  ASSERT_TRUE(watcher) << watcher.error();
  Process program(build_dir() / "wendrova", {"wendrova"}, program_env());
  auto item = (*watcher)->wait_for_item(kProgramLimit);
  ASSERT_TRUE(item) << "no tray item registered\n" << read_file(program.err_path());
  const std::string own = "wendrova-tray-" + std::to_string(program.pid());
  std::vector<std::string> expected{alive, own};
  std::sort(expected.begin(), expected.end());  // as tray_folders gives them, whatever the pids
  EXPECT_EQ(tray_folders(dir_ / "run"), expected);

  std::expected<std::vector<std::string>, std::string> labels;
  ASSERT_TRUE(wait_until(
      [&] {
        labels = (*watcher)->menu_labels(*item);
        return labels &&
               std::find(labels->begin(), labels->end(), "Wendrova beenden") != labels->end();
      },
      kProgramLimit));
  // A registered item is left alone past the check that remakes one that never registered.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(read_file(program.err_path()).find("nicht angemeldet"), std::string::npos)
      << read_file(program.err_path());
  ASSERT_TRUE((*watcher)->click(*item, "Wendrova beenden"));
  auto result = program.wait(kProgramLimit);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(tray_folders(dir_ / "run"), std::vector<std::string>{alive})
      << "the tray's image folder outlived the quit";
}

TEST_F(LinuxWindows, TheTrayItemCarriesTheMenuAndItsSettingsEntryShowsTheMainWindow) {
  auto watcher = StatusWatcher::start(bus_->address);
  ASSERT_TRUE(watcher) << watcher.error();
  Process program(build_dir() / "wendrova", {"wendrova"}, program_env());
  auto item = (*watcher)->wait_for_item(kProgramLimit);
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
      kProgramLimit);
  ASSERT_TRUE(labels) << labels.error();
  EXPECT_EQ(*labels, expected);
  EXPECT_EQ((*watcher)->item_property(*item, "Title"), "Wendrova");
  EXPECT_EQ(read_file(program.err_path()).find("Infobereich"), std::string::npos)
      << "a tray host is there";

  // Not installed, the icon is a file in the item's theme path: light with a dark edge, so
  // that it reads on dark and on light panels.
  auto name = (*watcher)->item_property(*item, "IconName");
  auto path = (*watcher)->item_property(*item, "IconThemePath");
  ASSERT_TRUE(name && path) << (name ? path.error() : name.error());
  EXPECT_EQ(fs::path(*path), dir_ / "run" / ("wendrova-tray-" + std::to_string(program.pid())));
  int size = 0;
  auto capsule = png_pixel(fs::path(*path) / (*name + ".png"), 24, 18, &size);
  auto edge = png_pixel(fs::path(*path) / (*name + ".png"), 24, 3, &size);
  ASSERT_TRUE(capsule && edge) << "the icon " << *path << "/" << *name << ".png does not decode";
  EXPECT_EQ(size, 48);
  EXPECT_EQ((*capsule)[3], 255);
  EXPECT_GT((*capsule)[0] + (*capsule)[1] + (*capsule)[2], 600) << "the drawing is not light";
  EXPECT_EQ((*edge)[3], 255);
  EXPECT_LT((*edge)[0] + (*edge)[1] + (*edge)[2], 120) << "the edge is not dark";

  ASSERT_FALSE(seen(kMainTitle));
  auto clicked = (*watcher)->click(*item, "Einstellungen …");
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_TRUE(wait_until([&] { return seen(kMainTitle); }, kProgramLimit))
      << "the settings entry did not show the main window";

  expect_clean_end(program);
  EXPECT_EQ(tray_folders(dir_ / "run"), std::vector<std::string>{})
      << "the tray's image folder outlived SIGTERM";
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
      kProgramLimit);
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(*label, "Töne beim Aufnehmen");
  // The page read the settings through the bridge: sounds are on by default.
  std::expected<base::Json, std::string> checked;
  wait_until(
      [&] {
        checked = driver.execute("return document.getElementById('sounds').checked;");
        return checked && *checked == true;
      },
      kProgramLimit);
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
      kProgramLimit))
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
      kProgramLimit));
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
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, kProgramLimit))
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
      kProgramLimit);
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
        kProgramLimit))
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
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, kProgramLimit))
      << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace wendrova::testing::desktop::windows_e2e_test
