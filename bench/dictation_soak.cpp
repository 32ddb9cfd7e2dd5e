// A long run of dictations on the headless desktop against the stand-in: the desktop runs in
// this process on the real clock, a driver thread holds the hot key while it feeds the
// microphone, one dictation after the other. Some uploads fail (the server is unavailable, or
// its answer is lost after it gave the text out) and go out late through the outbox, some
// answers are slow. At the end every recording must be done and in the history once; the
// process's memory, open descriptors and threads are shown after the first 50 and at the end.
//   bench_dictation_soak [dictations, default 1000]
#include <dirent.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/recordings.h"
#include "base/json.h"
#include "desktop/run.h"
#include "platform/headless/headless.h"
#include "standin/server.h"
#include "storage/data_dir.h"
#include "support/support.h"
#include "text/history.h"

namespace {

using namespace std::chrono_literals;
using namespace wendrova;
namespace fs = std::filesystem;

const platform::Shortcut kMainKey{platform::kModControl | platform::kModAlt, "Space"};
constexpr std::size_t kBlock = 320;  // 20 ms at 16 kHz
constexpr auto kHold = 1000ms;
constexpr std::size_t kBlocks = 50;
constexpr std::size_t kFirst = 50;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<float> tone_block(std::size_t offset) {
  std::vector<float> out(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) {
    out[i] = 0.3f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 *
                                                static_cast<double>(offset + i) / 16000.0));
  }
  return out;
}

std::size_t entries_in(const char* folder) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

struct Figures {
  std::size_t rss_kib = 0;
  std::size_t fds = 0;
  std::size_t threads = 0;
};

Figures measure() {
  Figures f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  // Less the descriptor the count itself holds open.
  f.fds = entries_in("/proc/self/fd") - 1;
  f.threads = entries_in("/proc/self/task");
  return f;
}

// The open descriptors by what they lead to.
std::map<std::string, int> descriptor_targets() {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec);
    ++out[ec ? std::string("?") : target.string()];
  }
  return out;
}

// What each thread waits in, by system call number (the first field of its syscall file).
std::map<std::string, int> thread_waits() {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream syscall(task.path() / "syscall");
    std::string number;
    syscall >> number;
    ++out["system call " + number];
  }
  return out;
}

void print_changes(const char* what, const std::map<std::string, int>& before,
                   const std::map<std::string, int>& after) {
  std::set<std::string> keys;
  for (const auto& [k, n] : before) keys.insert(k);
  for (const auto& [k, n] : after) keys.insert(k);
  for (const auto& k : keys) {
    const int was = before.contains(k) ? before.at(k) : 0;
    const int now = after.contains(k) ? after.at(k) : 0;
    if (was != now) std::printf("  %s %s: %d before, %d after\n", what, k.c_str(), was, now);
  }
}

void print(const char* when, const Figures& f) {
  std::printf("%-34s RSS %7zu KiB  descriptors %4zu  threads %3zu\n", when, f.rss_kib, f.fds,
              f.threads);
  std::fflush(stdout);
}

class Soak {
 public:
  explicit Soak(std::size_t count) : count_(count) {
    ::setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
    ::unsetenv("APPDATA");
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    if (!server_.start()) std::abort();
    ::setenv("PARLENDO_API", server_.base_url().c_str(), 1);
    // The update check and the news at start-up ask the stand-in too, so nothing leaves the
    // machine.
    for (const char* name :
         {"WENDROVA_UPDATE_HOST", "WENDROVA_UPDATE_HOST_OLD", "WENDROVA_WEBSITE"}) {
      ::setenv(name, server_.base_url().c_str(), 1);
    }
    {
      std::lock_guard lock(server_.state().mutex);
      server_.state().transcript = "Diktat {recordingId}.";
    }
    hl_ = &platform::headless::install();
    hl_->audio_.add_device({"mic", "Mikrofon", platform::DeviceKind::kRecording,
                            platform::AudioFormat{16000, 1, platform::SampleType::kF32}});
    hl_->audio_.set_default_input("mic");
    hl_->files_.set_free_space(std::uint64_t{100} << 30);
    hl_->foreground_.set(platform::ForegroundWindow{4242, "/usr/bin/gedit", "Notizen"});
    hl_->clipboard_.copy_from_user("alter Text");
    base::Json settings = base::Json::object();
    settings["sounds"] = false;
    settings["history"] = true;
    testing::write_file(data() / "settings.json", base::to_pretty_json(settings));
  }

  int run() {
    // The stand-in's workers start with its first connection; count from after it.
    {
      httplib::Client client(server_.base_url());
      (void)client.Get("/_standin/requests");
    }
    std::this_thread::sleep_for(200ms);
    const auto waits_before = thread_waits();
    const auto descriptors_before = descriptor_targets();
    const Figures before = measure();
    print("before the desktop starts", before);
    bool ok = false;
    std::thread driver([&] {
      ok = drive();
      hl_->tray_.click("quit");
    });
    const int code = desktop::run_desktop({"wendrova"});
    driver.join();
    const Figures after = measure();
    print("after the desktop ended", after);
    std::printf(
        "threads left behind by the desktop: %zd\n",
        static_cast<std::ptrdiff_t>(after.threads) - static_cast<std::ptrdiff_t>(before.threads));
    print_changes("threads in", waits_before, thread_waits());
    std::printf("descriptors left behind by the desktop: %zd\n",
                static_cast<std::ptrdiff_t>(after.fds) - static_cast<std::ptrdiff_t>(before.fds));
    print_changes("descriptors to", descriptors_before, descriptor_targets());
    server_.stop();
    if (code != 0) std::printf("the desktop ended with %d\n", code);
    return ok && code == 0 ? 0 : 1;
  }

 private:
  fs::path data() const { return dir_ / "local" / std::string(storage::kAppId); }

  // Every history entry seen so far (the file keeps the newest 200 only).
  void collect_history() {
    for (auto& entry : text::read_history(data())) history_.insert({entry.at, entry.text});
  }

  std::set<std::string> folders() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data() / "recordings", ec))
      out.insert(e.path().filename().string());
    return out;
  }

  // Plans what the server does with the next upload (which may also be a late one's).
  void plan_server(std::size_t i) {
    standin::Script script;
    script.path = "/v1/dictate";
    if (i % 20 == 7) {
      script.status = 503;
      script.body = R"({"message":"Gerade nicht erreichbar.","error":"unavailable"})";
      ++planned_unavailable_;
    } else if (i % 20 == 13) {
      script.drop = true;
      ++planned_lost_;
    } else if (i % 25 == 3) {
      script.delay_ms = 1500;
      ++planned_slow_;
    } else {
      return;
    }
    server_.script(script);
  }

  bool dictate(std::size_t i) {
    const auto before = folders();
    plan_server(i);
    // A press while the last dictation's completion still ends is not a new dictation (the
    // desktop is not idle yet): the user presses again.
    bool started = false;
    for (int tries = 0; tries < 10 && !started; ++tries) {
      if (!hl_->hotkeys_.press(kMainKey)) return fail("the hot key was not taken");
      started = wait_until([&] { return hl_->audio_.running_inputs("mic") == 1; }, 3s);
      if (!started) {
        hl_->hotkeys_.release(kMainKey);
        ++pressed_again_;
        std::this_thread::sleep_for(300ms);
      }
    }
    if (!started) return fail("the microphone did not start");
    // At least a second of sound, however late the sleeps wake on a loaded machine.
    const auto end = std::chrono::steady_clock::now() + kHold;
    for (std::size_t b = 0; b < kBlocks || std::chrono::steady_clock::now() < end; ++b) {
      hl_->audio_.feed("mic", tone_block(b * kBlock));
      std::this_thread::sleep_for(20ms);
    }
    const auto sets_before = clipboard_sets();
    if (!hl_->hotkeys_.release(kMainKey)) return fail("the release was not taken");
    // Over when the text came (done) or the upload failed and waits for the outbox.
    std::string id;
    bool done = false, too_short = false;
    const bool ended = wait_until(
        [&] {
          too_short = last_bar_label() == "Zu kurz";
          if (too_short) return true;
          for (const auto& name : folders()) {
            if (before.contains(name)) continue;
            auto meta = audio::read_meta(data() / "recordings" / name);
            if (!meta) return false;
            done = meta->state == audio::RecordingState::kDone;
            if (!done && (meta->state != audio::RecordingState::kPending || meta->attempts == 0))
              return false;
            id = name;
            return true;
          }
          return false;
        },
        60s);
    if (!ended) return fail("the recording was neither done nor waiting");
    if (too_short) {
      // Not a recording: the desktop kept nothing. Counted, and the run goes on.
      ++too_short_;
      return true;
    }
    ids_.push_back(id);
    // A pasted text puts the user's clipboard back 400 ms after the keys; let that end too.
    if (done) {
      wait_until(
          [&] {
            return clipboard_sets() >= sets_before + 2 && hl_->clipboard_.content() == "alter Text";
          },
          10s);
    }
    collect_history();
    return true;
  }

  std::string last_bar_label() const {
    const auto events = hl_->windows_.events_for("overlay", "overlay");
    if (events.empty()) return {};
    auto payload = base::parse_json_strict(events.back().payload_json);
    return payload && payload->is_object() ? payload->value("label", std::string()) : "";
  }

  // Says what went wrong and the desktop's last window events.
  bool fail(const char* what) {
    std::printf("%s\n", what);
    const auto events = hl_->windows_.events();
    for (std::size_t i = events.size() > 4 ? events.size() - 4 : 0; i < events.size(); ++i) {
      std::printf("  %s %s %s\n", events[i].window.c_str(), events[i].event.c_str(),
                  events[i].payload_json.c_str());
    }
    return false;
  }

  std::size_t clipboard_sets() const {
    std::size_t n = 0;
    for (const auto& e : hl_->clipboard_.log()) n += e.action == "set";
    return n;
  }

  bool all_done() const {
    for (const auto& id : ids_) {
      auto meta = audio::read_meta(data() / "recordings" / id);
      if (!meta || meta->state != audio::RecordingState::kDone) return false;
    }
    return true;
  }

  bool drive() {
    if (!wait_until([&] { return hl_->hotkeys_.is_registered(kMainKey); }, 30s)) {
      std::printf("the hot key was never registered\n");
      return false;
    }
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count_; ++i) {
      if (!dictate(i)) {
        std::printf("dictation %zu did not end\n", i + 1);
        return false;
      }
      if (i + 1 == kFirst) {
        first_ = measure();
        print("after the first 50 dictations", *first_);
      }
      if ((i + 1) % 100 == 0) {
        std::printf(
            "%zu dictations, %.0f s\n", i + 1,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        std::fflush(stdout);
      }
    }
    const bool delivered = wait_until(
        [&] {
          collect_history();
          return all_done();
        },
        20min);
    collect_history();
    const Figures last = measure();
    print("after the last dictation", last);
    // Fewer is fine: a connection or file that was open for a moment at the 50th is no leak.
    const bool level = !first_ || (last.threads <= first_->threads && last.fds <= first_->fds);
    if (!level) std::printf("threads or descriptors grew after the first 50\n");
    return report(delivered) && level;
  }

  bool report(bool delivered) {
    std::map<std::string, std::size_t> entered;
    for (const auto& [at, text] : history_) ++entered[text];
    std::size_t once = 0, twice = 0, missing = 0;
    for (const auto& id : ids_) {
      const auto n = entered["Diktat " + id + "."];
      once += n == 1;
      twice += n > 1;
      missing += n == 0;
    }
    std::uint64_t answers = 0;
    {
      std::lock_guard lock(server_.state().mutex);
      for (const auto& [id, n] : server_.state().dictate_answers) answers += n;
    }
    std::printf(
        "%zu recordings: %zu entered once, %zu more than once, %zu never; all done: %s; "
        "%zu dictations too short, %zu presses repeated\n"
        "uploads %zu (planned: %zu unavailable, %zu answers lost, %zu slow); texts given out "
        "%llu\n",
        ids_.size(), once, twice, missing, delivered ? "yes" : "no", too_short_, pressed_again_,
        server_.requests_to("/v1/dictate").size(), planned_unavailable_, planned_lost_,
        planned_slow_, static_cast<unsigned long long>(answers));
    std::size_t events = hl_->windows_.events().size();
    std::printf(
        "the headless desktop's own logs: %zu window events, %zu key events, %zu clipboard "
        "entries\n",
        events, hl_->keys_.log().size(), hl_->clipboard_.log().size());
    return delivered && once == ids_.size();
  }

  std::size_t count_;
  testing::TempDir dir_;
  standin::Server server_;
  platform::headless::HeadlessBackend* hl_ = nullptr;
  std::vector<std::string> ids_;
  std::set<std::pair<std::uint64_t, std::string>> history_;
  std::size_t planned_unavailable_ = 0, planned_lost_ = 0, planned_slow_ = 0;
  std::optional<Figures> first_;   // after the first 50
  std::size_t too_short_ = 0;      // dictations the desktop judged too short (no recording)
  std::size_t pressed_again_ = 0;  // presses that started no dictation
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  if (count == 0) return 2;
  Soak soak(count);
  return soak.run();
}
