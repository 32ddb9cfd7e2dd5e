// How often an idle program wakes up: the voluntary context switches of all its threads over a
// stretch in which nothing is shown or recorded, for the headless desktop and, when the desktop
// servers can be started, the Linux desktop. The yardstick beside it is a `sleep` process,
// measured the same way over the same stretch.
#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/data_dir.h"
#include "standin/server.h"
#include "support/process.h"
#include "support/support.h"

#ifdef WENDROVA_BENCH_LINUX
#include "linux/servers.h"
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr auto kSettle = 5s;

// The sum of voluntary context switches over the process's threads now alive.
std::uint64_t voluntary_switches(int pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      constexpr std::string_view kKey = "voluntary_ctxt_switches:";
      if (line.starts_with(kKey)) total += std::stoull(line.substr(kKey.size()));
    }
  }
  return total;
}

std::uint64_t switches_over(int pid, std::chrono::seconds stretch) {
  const auto before = voluntary_switches(pid);
  std::this_thread::sleep_for(stretch);
  return voluntary_switches(pid) - before;
}

// A started desktop program with its own data folders, a settings file that is not a first
// start (no set-up window) and the stand-in as its server.
Env program_env(const wendrova::testing::TempDir& dir, const std::string& server) {
  for (const char* sub : {"local", "home", "run"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "run", fs::perms::owner_all);
  const auto data = dir / "local" / std::string(wendrova::app::kAppId);
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << "{}";
  return {{"LOCALAPPDATA", (dir / "local").string()},
          {"APPDATA", std::nullopt},
          {"HOME", (dir / "home").string()},
          {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"PARLENDO_API", server}};
}

void measure(benchmark::State& state, const Env& env) {
  const auto stretch = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    wendrova::testing::Process program(wendrova::testing::build_dir() / "wendrova", {"wendrova"},
                                       env);
    wendrova::testing::Process sleeper("/bin/sleep", {"sleep", "3600"});
    std::this_thread::sleep_for(kSettle);
    std::uint64_t ours = 0, floor = 0;
    std::thread reference([&] { floor = switches_over(sleeper.pid(), stretch); });
    ours = switches_over(program.pid(), stretch);
    reference.join();
    state.counters["wakeups"] = static_cast<double>(ours);
    state.counters["sleep_wakeups"] = static_cast<double>(floor);
    state.counters["seconds"] = static_cast<double>(stretch.count());
    program.terminate();
    (void)program.wait(10s);
    sleeper.terminate();
  }
}

void BM_IdleWakeups_Headless(benchmark::State& state) {
  wendrova::testing::TempDir dir;
  wendrova::standin::Server server;
  if (!server.start()) return state.SkipWithError("the stand-in does not start");
  Env env = program_env(dir, server.base_url());
  env["WENDROVA_PLATFORM"] = "headless";
  measure(state, env);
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
  measure(state, env);
}
BENCHMARK(BM_IdleWakeups_Linux)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);
#endif

}  // namespace

BENCHMARK_MAIN();
