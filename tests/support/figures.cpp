/*
 * Reads per-thread counts of voluntary context switches from /proc and works out how much they
 * grew between two readings. thread_switches takes a reading; the other two functions compare an
 * earlier with a later one, as a total or per thread name.
 */
#include "support/figures.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

namespace wendrova::testing {
namespace {

// The thread's name and voluntary switches from its status file; none when it is gone.
std::optional<ThreadReading> read_status(const std::filesystem::path& status) {
  std::ifstream in(status);
  std::string line;
  ThreadReading reading;
  bool counted = false;
  // Matches the key at the start of the line and a colon right after it, so
  // "nonvoluntary_ctxt_switches" is not taken for the voluntary count. "Name:", a tab and "worker"
  // give "worker".
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') {
      return std::nullopt;
    }
    const auto from = line.find_first_not_of(" \t", key.size() + 1);
    return from == std::string::npos ? std::string() : line.substr(from);
  };
  while (std::getline(in, line)) {
    if (auto name = value("Name")) reading.name = *name;
    if (auto switches = value("voluntary_ctxt_switches")) {
      try {
        reading.switches = std::stoull(*switches);
        counted = true;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  // A file that could not be opened yields no lines and ends here too.
  if (!counted) return std::nullopt;
  return reading;
}

// How much of the reading after belongs between the two readings.
std::uint64_t share(const ThreadReadings& before, int id, const ThreadReading& after) {
  const auto earlier = before.find(id);
  if (earlier == before.end()) return after.switches;
  // Counts of 9 and then 4 give 0 instead of wrapping.
  return growth(earlier->second.switches, after.switches);
}

}  // namespace

ThreadReadings thread_switches(const std::vector<int>& pids) {
  ThreadReadings readings;
  for (int pid : pids) {
    // The process may end while its folder is walked; what was read of it stays.
    try {
      // The iterator throws when the folder is gone. Catching inside the loop keeps the remaining
      // processes in the reading.
      for (const auto& task :
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        auto reading = read_status(task.path() / "status");
        if (reading) readings[std::stoi(task.path().filename().string())] = *reading;
      }
    } catch (const std::exception&) {
    }
  }
  return readings;
}

std::uint64_t switches_between(const ThreadReadings& before, const ThreadReadings& after) {
  std::uint64_t total = 0;
  for (const auto& [id, reading] : after) total += share(before, id, reading);
  return total;
}

std::map<std::string, std::uint64_t> switches_by_name(const ThreadReadings& before,
                                                      const ThreadReadings& after) {
  std::map<std::string, std::uint64_t> by_name;
  // Threads that share a name add up, and a thread renamed in between counts under its later name.
  for (const auto& [id, reading] : after) by_name[reading.name] += share(before, id, reading);
  return by_name;
}

}  // namespace wendrova::testing
