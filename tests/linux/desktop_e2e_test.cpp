// A whole dictation of the real program on a Linux desktop of its own: Xvfb, a session bus and
// PulseAudio with a null sink and a microphone fed from a spoken German sentence. The test is
// the user: its text window is in front and owns the clipboard, it holds Control+Alt+Space
// through XTest while it speaks, and then reads what reached the stand-in, the window, the
// clipboard and the speaker volume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <expected>
#include <functional>
#include <optional>
#include <thread>

#include "audio/segments.h"
#include "base/json.h"
#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "linux/status_watcher.h"
#include "standin/server.h"
#include "storage/data_dir.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop::desktop_e2e_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTranscript = "Hallo aus dem Test.";
constexpr auto kHold = 2s;

double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

class LinuxDesktop : public DesktopTest {
 protected:
  void SetUp() override {
    // The settings are the defaults: history, sounds and lowering the speakers on.
    DesktopNeeds needs;
    needs.tray_host = true;
    needs.spoken = "Hallo aus dem Test";
    needs.transcript = kTranscript;
    start_desktop(needs);
  }

  // Presses Control+Alt+Space. True when the program took it (its grab hides the key from the
  // window in front); false when the window got it, i.e. the program has not grabbed it yet.
  bool press_hot_key(Keyboard& keyboard, TextWindow& window) {
    auto before = window.key_log().size();
    EXPECT_TRUE(keyboard.press("Control_L"));
    EXPECT_TRUE(keyboard.press("Alt_L"));
    EXPECT_TRUE(keyboard.press("space"));
    keyboard.mark(window.window_id());
    std::vector<std::string> keys;
    bool marked = wait_until(
        [&] {
          keys = window.key_log();
          return std::find(keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end(),
                           "mark") != keys.end();
        },
        10s);
    EXPECT_TRUE(marked) << "the text window does not see its own property change";
    for (auto i = before; i < keys.size() && keys[i] != "mark"; ++i) {
      if (keys[i].starts_with("space ")) return false;
    }
    return marked;
  }

  void release_hot_key(Keyboard& keyboard) {
    EXPECT_TRUE(keyboard.release("space"));
    EXPECT_TRUE(keyboard.release("Alt_L"));
    EXPECT_TRUE(keyboard.release("Control_L"));
  }

  // Waits until the program says it holds the hot key, presses it (the grab must hide it from
  // the window in front), then waits until it records. Why it did not record, if it did not.
  std::expected<void, std::string> press_until_recording(Process& program, Keyboard& keyboard,
                                                         TextWindow& editor) {
    if (auto grabbed = wait_for_grab(program, "Control+Alt+Space"); !grabbed) return grabbed;
    if (!press_hot_key(keyboard, editor)) {
      release_hot_key(keyboard);
      return std::unexpected("the window in front got Control+Alt+Space after the grab");
    }
    // Speak once the program records: what the microphone hears before that is lost.
    if (!wait_until([&] { return recording(); }, kProgramLimit)) {
      release_hot_key(keyboard);
      return std::unexpected("the program did not start recording");
    }
    return {};
  }

  // What the program said and left in its data folder, after ending it.
  std::string report(Process& program) {
    program.terminate();
    auto result = program.wait(kProgramLimit);
    std::string files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(data_dir(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      files += it->path().string() + "\n";
      if (it->path().extension() == ".json") files += read_file(it->path()) + "\n";
    }
    return "program output:\n" + result.out + "\nprogram errors:\n" + result.err + "\nfiles:\n" +
           files;
  }
};

TEST_F(LinuxDesktop, HoldingTheHotKeyDictatesIntoTheWindowInFrontAndPutsTheClipboardBack) {
  auto window = TextWindow::open(x_->display, "Notizen");
  ASSERT_TRUE(window) << window.error();
  auto& editor = **window;
  ASSERT_TRUE(editor.own_clipboard("alter Text", 5s));
  ASSERT_EQ(clipboard_text(x_->display, 5s), "alter Text");
  auto keyboard = Keyboard::open(x_->display);
  ASSERT_TRUE(keyboard) << keyboard.error();
  auto volume_before = sound_->sink_volume_percent();
  ASSERT_EQ(volume_before, 100);

  Process program(program_, {"wendrova"}, program_env());
  auto report = [&program, this] { return this->report(program); };

  // Until its grab is in place the key reaches the window; then the press starts recording.
  auto recording = press_until_recording(program, **keyboard, editor);
  ASSERT_TRUE(recording) << recording.error() << "\n" << report();

  // The recording bar shows while the key is held; a picture of it goes to ui-shots.
  bool bar_shown = wait_until(
      [&] {
        auto bar = find_window(x_->display, "Wendrova Aufnahme");
        return bar && bar->viewable;
      },
      kProgramLimit);
  EXPECT_TRUE(bar_shown) << "the recording bar did not show while recording";
  if (bar_shown) {
    // As the user sees it: the screen where the bar is, once its pill (the dark surface) and
    // its light label are drawn there. The web view draws nothing into the window's own pixels.
    std::filesystem::create_directories(build_dir() / "ui-shots");
    std::optional<ScreenPicture> seen;
    const bool drawn = wait_until(
        [&] {
          auto bar = find_window(x_->display, "Wendrova Aufnahme");
          if (!bar) return false;
          auto picture = grab_screen(x_->display, bar->x, bar->y, bar->width, bar->height);
          if (!picture) return false;
          int surface = 0, light = 0;
          for (std::uint32_t rgb : picture->pixels) {
            if (rgb == 0x191612) ++surface;
            if ((rgb >> 16 & 0xff) > 0xc0 && (rgb >> 8 & 0xff) > 0xc0 && (rgb & 0xff) > 0xc0)
              ++light;
          }
          seen = std::move(*picture);
          return surface > 2000 && light > 20;
        },
        20s);
    if (seen) {
      EXPECT_TRUE(save_png(*seen, build_dir() / "ui-shots" / "bar-recording.png"));
    }
    EXPECT_TRUE(drawn) << "the bar's pill was not drawn on the screen";
  }

  // The speaker volume, read every 100 ms while the key is held.
  std::atomic<int> lowest{100};
  std::atomic<bool> held{true};
  std::thread watch([&] {
    while (held) {
      if (auto v = sound_->sink_volume_percent(); v && *v < lowest) lowest = *v;
      std::this_thread::sleep_for(100ms);
    }
  });
  speak(kHold);
  held = false;
  watch.join();
  release_hot_key(**keyboard);

  bool sent = server_.wait_for_requests("/v1/dictate", 1, kProgramLimit);
  bool pasted = sent && wait_until([&] { return editor.text() == kTranscript; }, kProgramLimit);
  bool restored =
      pasted &&
      wait_until([&] { return clipboard_text(x_->display, 2s) == "alter Text"; }, kProgramLimit);
  bool volume_back =
      wait_until([&] { return sound_->sink_volume_percent() == volume_before; }, kProgramLimit);
  if (!sent || !pasted || !restored || !volume_back) {
    auto clip = clipboard_text(x_->display, 2s);
    FAIL() << "sent " << sent << ", pasted " << pasted << " (window text \"" << editor.text()
           << "\", " << editor.pastes() << " pastes), clipboard now \""
           << (clip ? *clip : "<" + clip.error() + ">") << "\", volume back " << volume_back
           << " (now " << sound_->sink_volume_percent().value_or(-1)
           << ")\nkeys seen: " << ::testing::PrintToString(editor.key_log()) << "\n"
           << report();
  }

  // What the microphone heard went to the server: the spoken sentence, not silence.
  auto dictates = server_.requests_to("/v1/dictate");
  if (dictates.size() != 1u) {
    std::string seen;
    for (const auto& r : dictates) seen += r.to_json().dump() + "\n";
    auto clip = clipboard_text(x_->display, 2s);
    FAIL() << dictates.size() << " dictations sent:\n"
           << seen << "window text \"" << editor.text() << "\", clipboard \""
           << (clip ? *clip : clip.error()) << "\"\n"
           << report();
  }
  const auto* part = dictates[0].part("audio");
  ASSERT_NE(part, nullptr);
  auto channels = audio::read_wav(part->content);
  ASSERT_TRUE(channels) << channels.error();
  ASSERT_FALSE(channels->empty());
  const auto& samples = channels->front();
  EXPECT_GE(samples.size(), 16000u) << "less than a second of audio";
  EXPECT_GT(rms(samples), 0.01) << "the uploaded audio is (nearly) silent";

  EXPECT_EQ(editor.pastes(), 1);
  EXPECT_TRUE(wait_until(
      [&] {
        auto bar = find_window(x_->display, "Wendrova Aufnahme");
        return bar && !bar->viewable;
      },
      kProgramLimit))
      << "the recording bar stayed after the dictation";
  EXPECT_LT(lowest.load(), *volume_before) << "the speakers were not turned down while recording";

  program.terminate();
  auto result = program.wait(kProgramLimit);
  EXPECT_FALSE(result.timed_out) << "the program did not end on SIGTERM\n" << result.err;
  EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal << "\n" << result.err;
}

// A terminal pastes no Ctrl+V: xterm takes PRIMARY with Shift+Insert. The user starts the
// dictation in the text window, where the probing presses cannot reach the terminal, and
// clicks into xterm while still speaking; the text must reach the program running there, and
// both the clipboard and the selection must hold what they held before. A second dictation then
// starts in xterm itself.
TEST_F(LinuxDesktop, DictationIntoXtermPastesThroughPrimaryAndGivesBothSelectionsBack) {
  const std::filesystem::path xterm_program = "/usr/bin/xterm";
  ASSERT_TRUE(std::filesystem::exists(xterm_program)) << "scripts/install-deps installs xterm";
  auto window = TextWindow::open(x_->display, "Notizen");
  ASSERT_TRUE(window) << window.error();
  auto& editor = **window;
  ASSERT_TRUE(editor.own_clipboard("alter Text", 5s));
  ASSERT_TRUE(editor.own_primary("alte Auswahl", 5s));
  auto keyboard = Keyboard::open(x_->display);
  ASSERT_TRUE(keyboard) << keyboard.error();

  // cat without line editing writes each pasted byte to the file at once.
  const auto typed = dir_ / "typed";
  Process xterm(xterm_program,
                {"xterm", "-T", "Terminal", "-e", "sh", "-c",
                 "stty -icanon; exec cat > '" + typed.string() + "'"},
                {{"DISPLAY", x_->display}, {"HOME", (dir_ / "home").string()}});
  std::optional<ShownWindow> terminal;
  ASSERT_TRUE(wait_until(
      [&] {
        terminal = find_window(x_->display, "Terminal");
        return terminal && terminal->viewable && std::filesystem::exists(typed);
      },
      kProgramLimit))
      << "xterm did not start: " << read_file(xterm.err_path());
  ASSERT_TRUE(focus_window(x_->display, editor.window_id()));

  Process program(program_, {"wendrova"}, program_env());
  auto started = press_until_recording(program, **keyboard, editor);
  ASSERT_TRUE(started) << started.error() << "\n" << report(program);
  // The context of the start is taken while the key is held; only then the click.
  std::this_thread::sleep_for(1s);
  auto focused = focus_window(x_->display, terminal->id);
  ASSERT_TRUE(focused) << focused.error();
  speak(kHold);
  release_hot_key(**keyboard);

  bool sent = server_.wait_for_requests("/v1/dictate", 1, kProgramLimit);
  bool pasted = sent && wait_until([&] { return read_file(typed) == kTranscript; }, kProgramLimit);
  bool restored =
      pasted && wait_until(
                    [&] {
                      return clipboard_text(x_->display, 2s) == "alter Text" &&
                             selection_text(x_->display, "PRIMARY", 2s) == "alte Auswahl";
                    },
                    kProgramLimit);
  if (!sent || !pasted || !restored) {
    auto clip = clipboard_text(x_->display, 2s);
    auto primary = selection_text(x_->display, "PRIMARY", 2s);
    FAIL() << "sent " << sent << ", pasted " << pasted << " (xterm typed \"" << read_file(typed)
           << "\"), clipboard now \"" << (clip ? *clip : "<" + clip.error() + ">")
           << "\", PRIMARY now \"" << (primary ? *primary : "<" + primary.error() + ">") << "\"\n"
           << report(program);
  }
  // Nothing went to the window the dictation started in.
  EXPECT_EQ(editor.pastes(), 0);
  EXPECT_EQ(editor.text(), "");

  // Now the program holds its hot key, so the next dictation can start with xterm in front.
  // A tap lets the keys go at once, so the context is taken with xterm in front and no key held:
  // no key may go out then, a Ctrl+C (or Ctrl+Shift+C, ^C to xterm) would end cat.
  ASSERT_TRUE(wait_until([&] { return !recording(); }, kProgramLimit));
  auto tap_hot_key = [&] {
    EXPECT_TRUE((*keyboard)->press("Control_L"));
    EXPECT_TRUE((*keyboard)->press("Alt_L"));
    EXPECT_TRUE((*keyboard)->press("space"));
    release_hot_key(**keyboard);
  };
  tap_hot_key();
  ASSERT_TRUE(wait_until([&] { return recording(); }, kProgramLimit))
      << "the second dictation did not record\n"
      << report(program);
  std::this_thread::sleep_for(1s);
  speak(kHold);
  tap_hot_key();
  const std::string twice = std::string(kTranscript) + kTranscript;
  bool appended = server_.wait_for_requests("/v1/dictate", 2, kProgramLimit) &&
                  wait_until([&] { return read_file(typed) == twice; }, kProgramLimit);
  EXPECT_TRUE(appended) << "xterm typed \"" << read_file(typed) << "\"\n" << report(program);
  EXPECT_TRUE(process_alive(xterm.pid())) << "cat or xterm ended during the dictation";

  program.terminate();
  auto result = program.wait(kProgramLimit);
  EXPECT_FALSE(result.timed_out) << "the program did not end on SIGTERM\n" << result.err;
  EXPECT_EQ(result.exit_code, 0) << "signal " << result.signal << "\n" << result.err;
}

}  // namespace
}  // namespace wendrova::testing::desktop::desktop_e2e_test
