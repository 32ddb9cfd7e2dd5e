// A start of the program on the Linux desktop beside a bare GTK window with one WebKit view of a
// static page, each started alone on the same X server and session bus, taking turns: the time
// from the start until its window is mapped and until it shows what it keeps showing (its page
// drawn), and the memory of the process with its WebKit helpers once it has idled for a while:
// its PSS, and its private pages, which do not depend on what else maps the same libraries. The
// desktop has a tray host, and each start of the program opens its main window at once as after an
// update, so both start with a window. The figures and the picture of each window go to standard
// error and the build folder's ui-shots.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/support.h"

#ifdef WENDROVA_BENCH_LINUX
#include <unistd.h>

#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "linux/status_watcher.h"
#include "standin/server.h"
#endif

namespace {

#ifdef WENDROVA_BENCH_LINUX

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace desktop = wendrova::testing::desktop;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr auto kStartLimit = 60s;
// A picture that stays the same this long is what the window keeps showing.
constexpr auto kSteady = 3s;
// After the start the pages load and collect their garbage for a while.
constexpr auto kIdleSettle = 20s;
// Pictures that differ in fewer pixels than this share show the same (a blinking caret).
constexpr double kSameShare = 0.005;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Memory {
  std::uint64_t pss_kb = 0;      // its share of every page it maps
  std::uint64_t private_kb = 0;  // the pages only it maps, whatever else runs on the machine
};

// A process's memory from /proc/<pid>/smaps_rollup; nothing when it is gone.
Memory memory_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  Memory memory;
  while (in >> key) {
    std::uint64_t value = 0;
    if (key == "Pss:" || key == "Private_Clean:" || key == "Private_Dirty:") in >> value;
    if (key == "Pss:") memory.pss_kb += value;
    if (key.starts_with("Private_")) memory.private_kb += value;
    in.ignore(1 << 12, '\n');
  }
  return memory;
}

// Processor time a process and its WebKit helpers used so far, in ms: the program's own process
// and, apart, its web processes.
struct Cpu {
  double own_ms = 0;
  double web_ms = 0;
};

double cpu_ms_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = stat.rfind(')');
  // utime and stime are fields 14 and 15; field 3 follows the ")".
  for (int field = 2; field < 14 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return 0;
  const char* from = stat.c_str() + at + 1;
  char* end = nullptr;
  const double user = std::strtod(from, &end);
  const double system = std::strtod(end, nullptr);
  return (user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Cpu cpu_of(int pid) {
  Cpu cpu{cpu_ms_of(pid), 0};
  for (const auto& [child, name] : desktop::child_processes(pid))
    if (name.starts_with("WebKit")) cpu.web_ms += cpu_ms_of(child);
  return cpu;
}

// The window's picture thinned to every fourth pixel of every fourth row.
std::optional<std::vector<std::uint32_t>> thumbnail(const std::string& display,
                                                    const desktop::ShownWindow& window) {
  auto picture = desktop::grab_screen(display, window.x, window.y, window.width, window.height);
  if (!picture) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (int y = 0; y < picture->height; y += 4)
    for (int x = 0; x < picture->width; x += 4)
      out.push_back(picture->pixels[static_cast<std::size_t>(y * picture->width + x)]);
  return out;
}

bool same_picture(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return false;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i] ? 1 : 0;
  return static_cast<double>(differ) < kSameShare * static_cast<double>(a.size());
}

struct StartFigures {
  double mapped_ms = 0;
  double drawn_ms = 0;
  double pss_mb = 0;
  double private_mb = 0;
  // Processor time used until the window was drawn: the program's process, its web processes.
  double cpu_ms = 0;
  double web_cpu_ms = 0;
  std::string changes;  // when the picture changed, from the start
};

// A picture of one colour: the window's ground before its page has drawn anything. Under load
// the bare window shows it for longer than kSteady, which is not its page drawn.
bool blank(const std::vector<std::uint32_t>& picture) {
  return !picture.empty() &&
         same_picture(picture, std::vector<std::uint32_t>(picture.size(), picture.front()));
}

// Whether the window is on the screen whole: viewable, and not cut to a part of itself (the
// program's windows are mapped cut to a pixel for a moment while their pages first draw).
bool seen_whole(const std::string& display, const desktop::ShownWindow& window) {
  if (!window.viewable) return false;
  auto shape = desktop::shape_extents(display, window.id);
  if (!shape) return false;
  if (!*shape) return true;
  const auto& box = **shape;
  return box.x <= 0 && box.y <= 0 && box.x + box.width >= window.width &&
         box.y + box.height >= window.height;
}

// One start: mapped once the window is seen whole on the screen; drawn at the first picture
// that matches the one it then keeps for kSteady, a blank one aside; the memory after
// kIdleSettle.
std::optional<StartFigures> start_once(const std::string& display, const fs::path& program,
                                       const std::vector<std::string>& args, const Env& env,
                                       const char* title, const fs::path& shot,
                                       const std::optional<fs::path>& reopen) {
  if (reopen) std::ofstream(*reopen) << "";
  const auto started = Clock::now();
  wendrova::testing::Process process(program, args, env);
  StartFigures figures;
  std::optional<desktop::ShownWindow> window;
  while (true) {
    window = desktop::find_window(display, title);
    if (window && seen_whole(display, *window)) break;
    if (Clock::now() - started > kStartLimit) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  figures.mapped_ms = ms_since(started);
  struct Seen {
    double at_ms;
    std::vector<std::uint32_t> picture;
    Cpu cpu;
  };
  std::vector<Seen> seen;
  auto steady_since = Clock::now();
  while (Clock::now() - steady_since < kSteady || blank(seen.back().picture)) {
    if (Clock::now() - started > kStartLimit) return std::nullopt;
    const double at = ms_since(started);
    auto picture = thumbnail(display, *window);
    if (!picture) return std::nullopt;
    if (seen.empty() || !same_picture(seen.back().picture, *picture)) {
      steady_since = Clock::now();
      seen.push_back({at, std::move(*picture), cpu_of(process.pid())});
    }
  }
  // The first picture of the run of pictures the same as the last one.
  std::size_t first = seen.size() - 1;
  while (first > 0 && same_picture(seen[first - 1].picture, seen.back().picture)) --first;
  figures.drawn_ms = seen[first].at_ms;
  figures.cpu_ms = seen[first].cpu.own_ms;
  figures.web_cpu_ms = seen[first].cpu.web_ms;
  for (const auto& picture : seen) {
    if (!figures.changes.empty()) figures.changes += " ";
    figures.changes += std::to_string(static_cast<long>(picture.at_ms));
  }
  (void)desktop::save_picture(display, window->id, shot);

  std::this_thread::sleep_for(kIdleSettle);
  std::vector<int> pids{process.pid()};
  for (const auto& [child, name] : desktop::child_processes(process.pid()))
    if (name.starts_with("WebKit")) pids.push_back(child);
  for (int pid : pids) {
    const Memory memory = memory_of(pid);
    figures.pss_mb += static_cast<double>(memory.pss_kb) / 1024.0;
    figures.private_mb += static_cast<double>(memory.private_kb) / 1024.0;
  }
  process.terminate();
  (void)process.wait(30s);
  return figures;
}

void BM_StartBesideABareWebView(benchmark::State& state) {
  auto x = desktop::start_xvfb();
  auto bus = x ? desktop::start_session_bus() : nullptr;
  if (!bus) {
    const std::string why = "no desktop servers: " + desktop::last_server_error();
    return state.SkipWithError(why.c_str());
  }
  // A panel takes the tray item, as on most desktops: no window waits for one.
  auto tray_host = desktop::StatusWatcher::start(bus->address);
  if (!tray_host) return state.SkipWithError(tray_host.error().c_str());
  wendrova::testing::TempDir dir;
  wendrova::standin::Server server;
  if (!server.start()) return state.SkipWithError("the stand-in does not start");
  const auto data = desktop::program_data_dir(dir.path());
  fs::create_directories(data);
  // Not a first start: no set-up window.
  std::ofstream(data / "settings.json") << "{}";
  // What the program leaves before it restarts for an update: the next start shows the window.
  const auto reopen = data / "reopen-window";
  Env env = desktop::program_env_on(dir.path(), {x.get(), bus.get(), nullptr, &server});
  env["WENDROVA_PLATFORM_SERVICES"] = "sound=headless";
  const auto build = wendrova::testing::build_dir();
  const auto shots = build / "ui-shots";
  fs::create_directories(shots);

  std::vector<StartFigures> ours, bare;
  for (auto _ : state) {
    // Each goes first in every other turn, so neither has the warmer caches.
    const bool ours_first = ours.size() % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool our_turn = (turn == 0) == ours_first;
      auto figures = our_turn ? start_once(x->display, build / "wendrova", {"wendrova"}, env,
                                           "Wendrova", shots / "start-main-window.png", reopen)
                              : start_once(x->display, build / "bench-minimal-window",
                                           {"bench-minimal-window"}, env, "Referenz",
                                           shots / "start-bare-window.png", std::nullopt);
      if (!figures) return state.SkipWithError("a window did not show in time");
      (our_turn ? ours : bare).push_back(*figures);
      std::fprintf(stderr,
                   "%s: mapped %.0f ms, drawn %.0f ms (processor until then: %.0f ms, web "
                   "processes %.0f ms), idle PSS %.1f MB (private %.1f MB); pictures from %s ms\n",
                   our_turn ? "wendrova" : "bare window", figures->mapped_ms, figures->drawn_ms,
                   figures->cpu_ms, figures->web_cpu_ms, figures->pss_mb, figures->private_mb,
                   figures->changes.c_str());
    }
  }
  const auto median = [](std::vector<StartFigures> runs, double StartFigures::*field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*field);
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  for (auto [name, field] :
       {std::pair{"mapped_ms", &StartFigures::mapped_ms},
        std::pair{"drawn_ms", &StartFigures::drawn_ms}, std::pair{"pss_mb", &StartFigures::pss_mb},
        std::pair{"private_mb", &StartFigures::private_mb},
        std::pair{"cpu_ms", &StartFigures::cpu_ms},
        std::pair{"web_cpu_ms", &StartFigures::web_cpu_ms}}) {
    const double our = median(ours, field), their = median(bare, field);
    state.counters[name] = our;
    state.counters[std::string("bare_") + name] = their;
    state.counters[std::string(name) + "_ratio"] = their > 0 ? our / their : 0;
  }
}
BENCHMARK(BM_StartBesideABareWebView)->Iterations(5)->Unit(benchmark::kSecond);

#endif

}  // namespace

BENCHMARK_MAIN();
