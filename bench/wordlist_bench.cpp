// The built-in word list in memory: the compact table the program keeps against the hash map
// of the same list (the reference), both built in this run. Lookups of words that are listed,
// of words that are not, and the own-word question (is_common_word, several lookups a word);
// the counter heap_mb is what building the form took from the heap.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "text/wordlist.h"

namespace {

using namespace wendrova;

// Small blocks and the large ones the allocator maps by themselves.
std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Every 97th word of the list, as it is and changed so that it is not listed.
struct Words {
  std::vector<std::string> listed;
  std::vector<std::string> unlisted;
};

const Words& words() {
  static const Words* out = [] {
    auto* w = new Words();
    std::size_t n = 0;
    for (const auto& [word, frequency] : text::load_word_list(text::builtin_word_list())) {
      if (n++ % 97 != 0 || word.empty()) continue;
      w->listed.emplace_back(word);
      w->unlisted.push_back(std::string(word) + "qx");
    }
    return w;
  }();
  return *out;
}

template <class List>
void lookups(benchmark::State& state, const List& list, const std::vector<std::string>& sample) {
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& word : sample) found += text::word_frequency(list, word).listed ? 1 : 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sample.size()));
}

template <class List>
void common(benchmark::State& state, const List& list) {
  const auto& sample = words().listed;
  std::size_t yes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < sample.size(); i += 10)
      yes += text::is_common_word(list, sample[i]);
  }
  benchmark::DoNotOptimize(yes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (sample.size() / 10)));
}

// Built once each, with the heap they took.
struct Built {
  std::unique_ptr<text::WordMap> map;
  std::unique_ptr<text::CompactWordList> compact;
  double map_mb = 0;
  double compact_mb = 0;
};

Built& built() {
  static Built* b = [] {
    auto* out = new Built();
    (void)words();
    std::size_t before = heap_in_use();
    out->map = std::make_unique<text::WordMap>(text::load_word_list(text::builtin_word_list()));
    out->map_mb = static_cast<double>(heap_in_use() - before) / 1e6;
    before = heap_in_use();
    out->compact = std::make_unique<text::CompactWordList>(text::builtin_word_list());
    out->compact_mb = static_cast<double>(heap_in_use() - before) / 1e6;
    return out;
  }();
  return *b;
}

void BM_MapListed(benchmark::State& state) {
  lookups(state, *built().map, words().listed);
  state.counters["heap_mb"] = built().map_mb;
}
void BM_CompactListed(benchmark::State& state) {
  lookups(state, *built().compact, words().listed);
  state.counters["heap_mb"] = built().compact_mb;
}
void BM_MapUnlisted(benchmark::State& state) { lookups(state, *built().map, words().unlisted); }
void BM_CompactUnlisted(benchmark::State& state) {
  lookups(state, *built().compact, words().unlisted);
}
void BM_MapIsCommon(benchmark::State& state) { common(state, *built().map); }
void BM_CompactIsCommon(benchmark::State& state) { common(state, *built().compact); }

BENCHMARK(BM_MapListed);
BENCHMARK(BM_CompactListed);
BENCHMARK(BM_MapUnlisted);
BENCHMARK(BM_CompactUnlisted);
BENCHMARK(BM_MapIsCommon);
BENCHMARK(BM_CompactIsCommon);

}  // namespace

BENCHMARK_MAIN();
