// How often an idle program wakes up: the voluntary context switches of all its threads, and
// of its WebKit processes, over a stretch in which nothing is shown or recorded, for the
// headless desktop and, when the desktop servers can be started, the Linux desktop. Beside it,
// measured the same way over the same stretch: a `sleep` process, and on the Linux desktop the
// least a GTK window with one WebKit view of a static page does. The wake-ups per thread name
// go to standard error.
#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin/server.h"
#include "storage/data_dir.h"
#include "support/figures.h"
#include "support/process.h"
#include "support/support.h"

#ifdef WENDROVA_BENCH_LINUX
#include "linux/servers.h"
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// The start's one-off work is over by then (the calendar's first pass at 5 s, the first update
// check at 8 s); what wakes the program after it is what wakes it for as long as it idles.
constexpr auto kSettle = 20s;
// A desktop start loads its pages and collects their garbage for a while after the windows are
// made; counted before that ends, both programs look far busier than they are idle.
constexpr auto kDesktopSettle = 60s;

// The process and the WebKit helper processes it started.
std::vector<int> with_web_processes(int pid) {
  std::vector<int> pids{pid};
#ifdef WENDROVA_BENCH_LINUX
  for (const auto& [child, name] : wendrova::testing::desktop::child_processes(pid)) {
    if (name.starts_with("WebKit")) pids.push_back(child);
  }
#endif
  return pids;
}

struct Count {
  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> by_name;
};

Count switches_over(const std::vector<int>& pids, std::chrono::seconds stretch) {
  const auto before = wendrova::testing::thread_switches(pids);
  std::this_thread::sleep_for(stretch);
  const auto after = wendrova::testing::thread_switches(pids);
  return {wendrova::testing::switches_between(before, after),
          wendrova::testing::switches_by_name(before, after)};
}

void report(const char* who, const Count& count) {
  std::fprintf(stderr, "%s: %llu wake-ups\n", who, static_cast<unsigned long long>(count.total));
  for (const auto& [name, n] : count.by_name) {
    if (n > 0)
      std::fprintf(stderr, "  %-18s %llu\n", name.c_str(), static_cast<unsigned long long>(n));
  }
}

// A started desktop program with its own data folders, a settings file that is not a first
// start (no set-up window) and the stand-in as its server.
Env program_env(const wendrova::testing::TempDir& dir, const std::string& server) {
  for (const char* sub : {"local", "home", "run"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "run", fs::perms::owner_all);
  const auto data = dir / "local" / std::string(wendrova::storage::kAppId);
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << "{}";
  return {{"LOCALAPPDATA", (dir / "local").string()},
          {"APPDATA", std::nullopt},
          {"HOME", (dir / "home").string()},
          {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"PARLENDO_API", server}};
}

// The yardstick runs beside the program: started with the same environment, measured over the
// same stretch.
struct Yardstick {
  std::filesystem::path program;
  std::vector<std::string> args;
  const char* counter;
};

void measure(benchmark::State& state, const Env& env, const Yardstick& yardstick,
             std::chrono::seconds settle) {
  const auto stretch = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    wendrova::testing::Process program(wendrova::testing::build_dir() / "wendrova", {"wendrova"},
                                       env);
    wendrova::testing::Process reference(yardstick.program, yardstick.args, env);
    std::this_thread::sleep_for(settle);
    Count ours, theirs;
    std::thread beside(
        [&] { theirs = switches_over(with_web_processes(reference.pid()), stretch); });
    ours = switches_over(with_web_processes(program.pid()), stretch);
    beside.join();
    report("wendrova", ours);
    report(yardstick.args.front().c_str(), theirs);
    state.counters["wakeups"] = static_cast<double>(ours.total);
    state.counters[yardstick.counter] = static_cast<double>(theirs.total);
    state.counters["seconds"] = static_cast<double>(stretch.count());
    program.terminate();
    (void)program.wait(10s);
    reference.terminate();
    (void)reference.wait(10s);
  }
}

void BM_IdleWakeups_Headless(benchmark::State& state) {
  wendrova::testing::TempDir dir;
  wendrova::standin::Server server;
  if (!server.start()) return state.SkipWithError("the stand-in does not start");
  Env env = program_env(dir, server.base_url());
  env["WENDROVA_PLATFORM"] = "headless";
  measure(state, env, {"/bin/sleep", {"sleep", "3600"}, "sleep_wakeups"}, kSettle);
}
BENCHMARK(BM_IdleWakeups_Headless)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

#ifdef WENDROVA_BENCH_LINUX
void BM_IdleWakeups_Linux(benchmark::State& state) {
  namespace desktop = wendrova::testing::desktop;
  auto x = desktop::start_xvfb();
  auto bus = x ? desktop::start_session_bus() : nullptr;
  auto sound = bus ? desktop::start_sound_server() : nullptr;
  if (!sound) {
    const std::string why = "no desktop servers: " + desktop::last_server_error();
    return state.SkipWithError(why.c_str());
  }
  wendrova::testing::TempDir dir;
  wendrova::standin::Server server;
  if (!server.start()) return state.SkipWithError("the stand-in does not start");
  Env env = program_env(dir, server.base_url());
  env["WENDROVA_PLATFORM"] = "linux";
  env["DISPLAY"] = x->display;
  env["PULSE_SERVER"] = sound->server;
  env["DBUS_SESSION_BUS_ADDRESS"] = bus->address;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["XDG_CONFIG_HOME"] = (dir / "home" / "config").string();
  env["XDG_DATA_HOME"] = (dir / "home" / "data").string();
  measure(state, env,
          {wendrova::testing::build_dir() / "bench-minimal-window",
           {"bench-minimal-window"},
           "minimal_window_wakeups"},
          kDesktopSettle);
}
BENCHMARK(BM_IdleWakeups_Linux)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);
#endif

}  // namespace

BENCHMARK_MAIN();
