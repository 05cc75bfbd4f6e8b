#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <random>

#include "engine/replay/filter.h"

namespace orvane::replay {
namespace {

constexpr uint64_t rejectAfter = ~uint64_t{0} - (uint64_t{1} << 13);

void BM_ValidateCounterInOrder(benchmark::State& state) {
  Filter f;
  uint64_t counter = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.ValidateCounter(counter++, rejectAfter));
  }
}
BENCHMARK(BM_ValidateCounterInOrder);

// Counters arrive in a fixed shuffled order within runs of 1024, which stays
// well inside the window, so every call takes the accepting path.
void BM_ValidateCounterShuffled(benchmark::State& state) {
  std::array<uint16_t, 1024> pattern;
  std::iota(pattern.begin(), pattern.end(), 0);
  std::shuffle(pattern.begin(), pattern.end(), std::mt19937(42));
  Filter f;
  uint64_t base = 0;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.ValidateCounter(base + pattern[i], rejectAfter));
    if (++i == pattern.size()) {
      i = 0;
      base += pattern.size();
    }
  }
}
BENCHMARK(BM_ValidateCounterShuffled);

}  // namespace
}  // namespace orvane::replay
