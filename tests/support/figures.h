// Differences of counters read at two moments, for the benchmarks' figures. Two readings of a
// counter that only grows can still come out the wrong way round (a thread that ended took its
// count along, a peak is read from per-CPU counters), and such a difference must not wrap.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wendrova::testing {

// How much a reading grew; 0 when the later one is lower.
inline std::uint64_t growth(std::uint64_t before, std::uint64_t after) {
  return after > before ? after - before : 0;
}

struct ThreadReading {
  std::string name;  // the thread's name (comm)
  std::uint64_t switches = 0;
};
// By thread id.
using ThreadReadings = std::map<int, ThreadReading>;

// The voluntary context switches of every thread of the processes now, read from /proc. A
// process or thread that ends while it is read is left out.
ThreadReadings thread_switches(const std::vector<int>& pids);

// The wake-ups between two readings: the growth of every thread seen at both, and the whole
// count of a thread that started in between. A thread that ended in between adds nothing.
std::uint64_t switches_between(const ThreadReadings& before, const ThreadReadings& after);

// The same, summed per thread name, for seeing who wakes.
std::map<std::string, std::uint64_t> switches_by_name(const ThreadReadings& before,
                                                      const ThreadReadings& after);

}  // namespace wendrova::testing
