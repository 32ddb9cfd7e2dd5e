// The main window's pages at the widths a user gives the real window, from its minimum up:
// the program's own GTK window and WebKit view on an X server of the test's own, with what a
// real desktop hands the page (microphones with long names from PulseAudio, a hot key another
// program holds, an account, a filled history). Nothing may stick out to the side, so that no
// page scrolls sideways, and the microphone's name must fit its select or the select must take
// the row's whole width.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "linux/webdriver.h"
#include "standin/server.h"
#include "storage/data_dir.h"
#include "support/process.h"
#include "support/support.h"

// Xlib last: its macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace wendrova::testing::desktop::page_widths_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = base::Json;

constexpr const char* kMainTitle = "Wendrova";
constexpr int kDefaultWidth = 760;
constexpr int kWidths[] = {kDefaultWidth, 440, 520, 600, 900, 1200};
constexpr int kHeight = 700;

// Device names as laptops, USB headsets and webcams report them: the longest wider than the
// settings card, and one without a blank.
constexpr const char* kLongMic =
    "Audio-Controller der Hauptplatine, Digitales Mikrofon-Array mit "
    "Geräuschunterdrückung (eingebaut, vorne)";
constexpr const char* kHeadsetMic = "Stereo-Headset mit Geräuschunterdrückung (USB)";
constexpr const char* kUnbrokenMic = "alsa_input.usb-Webcam_4K_Stream_Edition_0A1B2C3D-02.mono";

// Holds Control+Alt+Space on the X server, as another program that took the key first.
class KeyHolder {
 public:
  explicit KeyHolder(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    const KeyCode space = XKeysymToKeycode(display_, XK_space);
    held_ = space != 0;
    XGrabKey(display_, space, ControlMask | Mod1Mask, DefaultRootWindow(display_), 0, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, 0);
  }
  ~KeyHolder() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  bool held() const { return held_; }

 private:
  Display* display_;
  bool held_ = false;
};

// What sticks out of the window on the page as it is now: the document's own scroll width,
// and every drawn element whose box reaches past the window's edges (the first few, with
// their ids or classes). The microphone's select is measured too: the width its chosen name
// needs, its own, and the width of its row.
constexpr const char* kMeasure = R"(
  const width = window.innerWidth;
  const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
      (typeof e.className === 'string' && e.className ? '.' + e.className.split(' ').join('.') : '');
  const wider = [];
  for (const e of document.querySelectorAll('body *')) {
    const r = e.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.right > width + 0.5 || r.left < -0.5)
      wider.push(name(e) + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
  }
  const cut = [];
  for (const e of document.querySelectorAll('button')) {
    if (e.getClientRects().length > 0 && e.scrollWidth > e.clientWidth + 1)
      cut.push(name(e) + ' ' + e.scrollWidth + '>' + e.clientWidth);
  }
  const mic = document.getElementById('mic');
  const chosen = mic.options[mic.selectedIndex];
  const style = getComputedStyle(mic);
  const pen = document.createElement('canvas').getContext('2d');
  pen.font = style.font;
  const row = mic.parentElement;
  const rowStyle = getComputedStyle(row);
  return {
    inner: width,
    client: document.documentElement.clientWidth,
    scroll: document.documentElement.scrollWidth,
    bodyScroll: document.body.scrollWidth,
    wider: wider.slice(0, 12),
    widerCount: wider.length,
    cut: cut,
    micShown: mic.getClientRects().length > 0,
    micText: chosen ? chosen.text : '',
    micNeeds: chosen ? Math.ceil(pen.measureText(chosen.text).width) : 0,
    micInside: mic.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
    micWidth: mic.getBoundingClientRect().width,
    rowWidth: row.clientWidth - parseFloat(rowStyle.paddingLeft) - parseFloat(rowStyle.paddingRight),
  };)";

struct Tab {
  std::string name;   // its data-tab
  std::string drawn;  // a script expression: true once the panel shows what it should
};

class PageWidths : public DesktopTest {
 protected:
  void SetUp() override {
    start_desktop(DesktopNeeds());
    if (!desktop_started()) return;
    // Two more microphones with the long names real devices give themselves.
    for (const auto& [source, description] :
         {std::pair<std::string, std::string>{"laptop_mic", kLongMic},
          std::pair<std::string, std::string>{"headset_mic", kHeadsetMic},
          std::pair<std::string, std::string>{"camera_mic", kUnbrokenMic}}) {
      auto loaded =
          sound_->pactl({"load-module", "module-pipe-source", "source_name=" + source,
                         "file=" + (sound_->dir->path() / (source + ".fifo")).string(),
                         "format=s16le", "rate=16000", "channels=1",
                         "source_properties=\"device.description='" + description + "'\""});
      ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    }
    ASSERT_EQ(sound_->pactl({"set-default-source", "laptop_mic"}).exit_code, 0);

    // Not the first start; own words, a snippet and a history with long lines in them.
    Json settings = {
        {"fixups",
         "Oyelaran-Brückner\nWróblewski\nKlarBüro\nDonaudampfschifffahrtsgesellschaft\n"
         "oyelaran brückner => Oyelaran-Brückner"},
        {"snippets",
         Json::array({{{"cue", "meine Signatur"},
                       {"text",
                        "Viele Grüße\nMaximiliane Oyelaran-Brückner\nKanzlei KlarBüro · "
                        "https://www.kanzlei-klarbuero.example/kontakt/ansprechpartner"}}})},
    };
    write_file(data_dir() / "settings.json", base::to_pretty_json(settings));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Json history = Json::array(
        {{{"at", now - 60000},
          {"text",
           "Schick bitte die Unterlagen an "
           "https://www.kanzlei-klarbuero.example/mandanten/unterlagen/2026/hochladen?"
           "vorgang=8F3A2C9D1E7B4F6A0C5D"}},
         {{"at", now - 120000},
          {"text", "Sehr geehrte Frau Oyelaran-Brückner, vielen Dank für Ihre Nachricht."},
          {"original", "ähm sehr geehrte frau oyelaran brückner danke für die nachricht"}}});
    write_file(data_dir() / "history.json", base::to_pretty_json(history));
  }

  std::map<std::string, std::optional<std::string>> program_env() {
    auto env = DesktopTest::program_env();
    env["WENDROVA_WEBDRIVER"] = "1";
    return env;
  }
};

TEST_F(PageWidths, NoPageOfTheMainWindowIsWiderThanTheWindowFromItsMinimumWidthUp) {
  KeyHolder other_program(x_->display);
  ASSERT_TRUE(other_program.held()) << "cannot take the hot key before the program";
  auto session = WebDriverSession::start(build_dir() / "wendrova", program_env());
  ASSERT_TRUE(session) << session.error();
  auto& driver = **session;

  auto until_true = [&](const std::string& expression, std::chrono::milliseconds limit) {
    std::expected<Json, std::string> value;
    bool done = wait_until(
        [&] {
          value = driver.execute("return " + expression + ";");
          return value && *value == true;
        },
        limit);
    return done ? std::string() : (value ? value->dump() : value.error());
  };
  // The settings page as the program opens it: its microphones listed and the hot key's
  // problem shown.
  auto settings_drawn =
      "!document.getElementById('panel-einstellungen').hidden && "
      "document.getElementById('mic').options.length >= 5 && "
      "!document.getElementById('hotkeyProblem').hidden && "
      "document.getElementById('snippets').children.length === 1 && "
      "document.getElementById('words').children.length >= 4";
  ASSERT_EQ(until_true(settings_drawn, 60s), "") << "the settings page was not drawn";

  const std::vector<Tab> tabs = {
      {"einstellungen", settings_drawn},
      {"meetings", "!document.getElementById('panel-meetings').hidden"},
      {"verlauf",
       "!document.getElementById('panel-verlauf').hidden && "
       "document.getElementById('historyList').children.length === 2"},
      {"konto",
       "!document.getElementById('panel-konto').hidden && "
       "!document.getElementById('signInCard').hidden"},
      {"hilfe",
       "!document.getElementById('panel-hilfe').hidden && "
       "document.getElementById('supportChips').children.length === 5"},
  };
  const fs::path shots = build_dir() / "ui-shots";
  fs::create_directories(shots);

  auto check = [&](const Tab& tab, int width, const std::string& account) {
    SCOPED_TRACE(tab.name + " (" + account + ") at " + std::to_string(width) + " px");
    auto clicked =
        driver.execute("document.getElementById('tab-" + tab.name + "').click(); return true;");
    ASSERT_TRUE(clicked) << clicked.error();
    ASSERT_EQ(until_true(tab.drawn, 30s), "") << "the panel was not drawn";
    // Wait until the page has taken the new width.
    auto measured = driver.execute(kMeasure);
    ASSERT_TRUE(wait_until(
        [&] {
          measured = driver.execute(kMeasure);
          return measured && (*measured)["inner"] == width;
        },
        10s))
        << "the page never took the window's width: "
        << (measured ? measured->dump() : measured.error());
    const Json& m = *measured;
    auto window = find_window(x_->display, kMainTitle);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, width) << "the window is not as wide as asked";
    EXPECT_EQ(m["client"], width) << "a scroll bar or a frame takes the page's width";
    EXPECT_LE(m["scroll"].get<int>(), width) << "the page scrolls sideways: " << m.dump();
    EXPECT_EQ(m["widerCount"], 0) << m.dump();
    EXPECT_EQ(m["cut"], Json::array()) << "buttons whose text is cut";
    if (m["micShown"] == true) {
      const bool fits = m["micNeeds"].get<double>() <= m["micInside"].get<double>();
      const bool whole_row = m["micWidth"].get<double>() >= m["rowWidth"].get<double>() - 1;
      EXPECT_TRUE(fits || whole_row)
          << "the microphone's name is cut while its select leaves room: " << m.dump();
    }
    if (width == 760 || width == 440) {
      // The microphone's row in view, where a long name shows how it fits.
      (void)driver.execute(
          "const mic = document.getElementById('mic'); window.scrollTo(0, mic.getClientRects()"
          ".length ? mic.getBoundingClientRect().top + window.scrollY - 150 : 0); return true;");
      std::this_thread::sleep_for(200ms);
      auto picture = save_picture(
          x_->display, window->id,
          shots / ("linux-" + tab.name + "-" + account + "-" + std::to_string(width) + ".png"));
      EXPECT_TRUE(picture) << picture.error();
    }
  };

  // First the window as the program made it, then resized from its minimum up.
  auto window = find_window(x_->display, kMainTitle);
  ASSERT_TRUE(window && window->viewable) << "the main window does not show";
  ASSERT_EQ(window->width, kDefaultWidth);
  for (int width : kWidths) {
    if (width != kDefaultWidth) {
      auto resized = driver.set_window_size(width, kHeight);
      ASSERT_TRUE(resized) << resized.error();
    }
    for (const auto& tab : tabs) check(tab, width, "abgemeldet");
  }

  // Signed in as a user would, with the code from the mail.
  (void)driver.execute("document.getElementById('tab-konto').click(); return true;");
  const std::string address = "maximiliane.oyelaran-brueckner@kanzlei-klarbuero.example";
  auto asked = driver.execute(
      "const input = document.getElementById('loginEmail'); input.value = '" + address +
      "'; input.dispatchEvent(new Event('input')); "
      "document.getElementById('sendCode').click(); return true;");
  ASSERT_TRUE(asked) << asked.error();
  std::string code;
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(server_.state().mutex);
        if (server_.state().mails.empty()) return false;
        code = server_.state().mails.back().code;
        return true;
      },
      30s))
      << "no code was mailed";
  ASSERT_EQ(until_true("!document.getElementById('codeRow').hidden", 30s), "");
  auto verified =
      driver.execute("const input = document.getElementById('loginCode'); input.value = '" + code +
                     "'; input.dispatchEvent(new Event('input')); "
                     "document.getElementById('verifyCode').click(); return true;");
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_EQ(until_true("!document.getElementById('signedInCard').hidden", 30s), "")
      << "the sign-in did not finish";

  const std::vector<Tab> signed_in = {
      {"konto",
       "!document.getElementById('panel-konto').hidden && "
       "document.getElementById('accountEmail').textContent === '" +
           address + "'"},
      tabs[0],
  };
  for (int width : kWidths) {
    auto resized = driver.set_window_size(width, kHeight);
    ASSERT_TRUE(resized) << resized.error();
    for (const auto& tab : signed_in) check(tab, width, "angemeldet");
  }

  const int pid = driver.program_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 30s))
      << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace wendrova::testing::desktop::page_widths_e2e_test
