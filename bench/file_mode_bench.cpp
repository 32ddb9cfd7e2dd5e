// The file mode on long files: `wendrova --datei` as a program of its own on a 30-minute and a
// 2-hour WAV file, sent to the stand-in (also a program of its own), with its wall time and its
// peak resident memory. Beside it, in the same run: the file's size and the time to read it once
// from the page cache, the floor of any tool that has to look at every byte.
// WENDROVA_BENCH_PROGRAM names another build of the program to measure instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "standin_process.h"
#include "support/support.h"

namespace {

using namespace wendrova;

void put_u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xffff);
  put_u16(out, v >> 16);
}

// A speaking voice as far as the level checks go (a tone with a slow swell, a little different
// on each channel).
bool write_voice_wav(const std::filesystem::path& path, std::uint64_t seconds, std::uint32_t rate,
                     std::uint16_t channels) {
  const std::uint64_t frames = seconds * rate;
  const std::uint64_t data = frames * 2 * channels;
  std::string head = "RIFF";
  put_u32(head, static_cast<std::uint32_t>(36 + data));
  head += "WAVEfmt ";
  put_u32(head, 16);
  put_u16(head, 1);
  put_u16(head, channels);
  put_u32(head, rate);
  put_u32(head, rate * 2 * channels);
  put_u16(head, 2 * channels);
  put_u16(head, 16);
  head += "data";
  put_u32(head, static_cast<std::uint32_t>(data));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  auto put = [&](const std::string& bytes) {
    ok = ok && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  };
  put(head);
  std::string block;
  for (std::uint64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (std::uint16_t c = 0; c < channels; ++c) {
      const double level = 0.2 + 0.1 * std::sin(t * (3.0 + c));
      const double v = level * std::sin(t * 2.0 * 3.14159 * (220.0 + 50.0 * c));
      put_u16(block, static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767.0)));
    }
    if (block.size() >= (1 << 20)) {
      put(block);
      block.clear();
    }
  }
  put(block);
  // On disk before the run, so that the program's own flushes do not wait for this file's.
  ok = ok && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// Reads the file to its end in 1 MiB pieces; the seconds it took.
double read_through(const std::filesystem::path& path) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0.0;
  std::vector<char> buffer(1 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Run {
  int code = -1;
  double seconds = 0.0;
  std::uint64_t peak_kib = 0;
  std::string err;
};

// The program's file mode on that file, its own data folder, the stand-in as its server.
Run run_file_mode(const std::filesystem::path& program, const std::filesystem::path& file,
                  const std::filesystem::path& work, const std::string& server) {
  std::filesystem::remove_all(work / "local");
  const std::string err_path = (work / "err.txt").string();
  std::vector<std::string> env = {"PARLENDO_API=" + server,
                                  "LOCALAPPDATA=" + (work / "local").string(),
                                  "XDG_DATA_HOME=" + (work / "data").string(),
                                  "XDG_RUNTIME_DIR=" + work.string(),
                                  "HOME=" + work.string(),
                                  "WENDROVA_PLATFORM=headless"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  std::string file_arg = file.string();
  char* argv[] = {path.data(), const_cast<char*>("--datei"), file_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  Run run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.err = "cannot start " + path;
    return run;
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  run.err = text.str();
  return run;
}

std::filesystem::path program_under_test() {
  if (const char* other = std::getenv("WENDROVA_BENCH_PROGRAM"); other && *other) return other;
  return bench::sibling_program("wendrova");
}

// Arguments: minutes, sample rate, channels.
void BM_FileMode(benchmark::State& state) {
  const auto minutes = static_cast<std::uint64_t>(state.range(0));
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  const auto channels = static_cast<std::uint16_t>(state.range(2));
  bench::StandinProcess server;
  if (!server.start()) return state.SkipWithError("stand-in did not start");
  testing::TempDir dir;
  const auto file = dir.path() / "aufnahme.wav";
  if (!write_voice_wav(file, minutes * 60, rate, channels)) {
    return state.SkipWithError("cannot write the WAV file");
  }
  double read_seconds = 0.0;
  std::uint64_t peak_kib = 0;
  for (auto _ : state) {
    read_seconds += read_through(file);
    Run run = run_file_mode(program_under_test(), file, dir.path(), server.base_url);
    if (run.code != 0) {
      state.SkipWithError(("exit " + std::to_string(run.code) + ": " + run.err).c_str());
      break;
    }
    state.SetIterationTime(run.seconds);
    peak_kib = std::max(peak_kib, run.peak_kib);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["file_mib"] = static_cast<double>(std::filesystem::file_size(file)) / 1048576.0;
  state.counters["read_file_ms"] = n > 0 ? 1000.0 * read_seconds / n : 0.0;
}

BENCHMARK(BM_FileMode)
    ->Args({30, 48000, 2})
    ->Args({30, 16000, 1})
    ->Args({120, 16000, 1})
    ->Args({120, 48000, 2})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
