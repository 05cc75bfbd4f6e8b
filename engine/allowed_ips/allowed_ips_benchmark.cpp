/*
 * Measures AllowedIPs lookup cost in four cases: IPv4 or IPv6 addresses that fall inside a stored
 * prefix, and addresses that fall inside none. A single Fixture is built on first use and shared
 * by all four benchmarks. It fills the table with seeded random prefixes and precomputes the probe
 * address sets. Each benchmark then cycles through its set, doing one Lookup per iteration.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include "engine/allowed_ips/allowed_ips.h"

namespace orvane::allowed_ips {
namespace {

struct BenchOwner {
  int id;
};

// 10,000 random prefixes per family (IPv4 /16../32, IPv6 /32../128) spread
// over 100 owners, and address sets that hit a prefix or miss every one.
struct Fixture {
  static constexpr size_t prefixesPerFamily = 10'000;
  static constexpr size_t probes = 4096;

  AllowedIPs<BenchOwner> table;
  std::vector<std::shared_ptr<BenchOwner>> owners;
  std::vector<std::array<uint8_t, 16>> hits4, misses4, hits6, misses6;

  Fixture() {
    std::mt19937_64 rng(1);
    for (int i = 0; i < 100; i++) {
      owners.push_back(std::make_shared<BenchOwner>(BenchOwner{i}));
    }
    std::vector<base::Prefix> given;
    for (bool v6 : {false, true}) {
      for (size_t i = 0; i < prefixesPerFamily; i++) {
        base::Addr a = random(rng, v6);
        // rng() % 97 gives 0..96, so IPv6 lengths run from /32 to /128; rng() % 17 gives IPv4
        // lengths from /16 to /32.
        int bits = v6 ? 32 + static_cast<int>(rng() % 97) : 16 + static_cast<int>(rng() % 17);
        base::Prefix p(a, bits);
        table.Insert(p, owners[rng() % owners.size()]);
        given.push_back(p.Masked());
      }
    }
    // Each draw picks from both families at once, so one family can overshoot probes while the
    // other catches up; the resizes at the end trim the excess.
    while (hits4.size() < probes || hits6.size() < probes) {
      // A random address inside a random prefix.
      const base::Prefix& p = given[rng() % given.size()];
      base::Addr r = random(rng, p.Addr().Is6());
      std::array<uint8_t, 16> b{};
      auto src = p.Addr().AsSlice();
      auto rnd = r.AsSlice();
      for (size_t k = 0; k < src.size(); k++) {
        // keep is how many prefix bits fall in byte k; for a /20 that is 8, 8, 4, 0. The byte
        // 0xff00 >> keep leaves in its low byte 0xff, 0xff, 0xf0, 0x00, so the prefix bits are
        // copied and the rest come from rnd.
        int keep = std::clamp(p.Bits() - 8 * static_cast<int>(k), 0, 8);
        auto mask = static_cast<uint8_t>(0xff00 >> keep);
        b[k] = static_cast<uint8_t>((src[k] & mask) | (rnd[k] & ~mask));
      }
      (p.Addr().Is6() ? hits6 : hits4).push_back(b);
    }
    while (misses4.size() < probes || misses6.size() < probes) {
      // The IPv4 set is filled first, then the IPv6 set; a random address is kept only if the
      // finished table finds no owner for it.
      bool v6 = misses4.size() >= probes;
      base::Addr a = random(rng, v6);
      if (table.Lookup(a.AsSlice()) == nullptr) {
        std::array<uint8_t, 16> b{};
        std::copy(a.AsSlice().begin(), a.AsSlice().end(), b.begin());
        (v6 ? misses6 : misses4).push_back(b);
      }
    }
    hits4.resize(probes);
    hits6.resize(probes);
  }

  static base::Addr random(std::mt19937_64& rng, bool v6) {
    std::array<uint8_t, 16> b{};
    for (auto& x : b) {
      x = static_cast<uint8_t>(rng());
    }
    return *base::Addr::FromSlice(std::span<const uint8_t>(b.data(), v6 ? 16 : 4));
  }
};

Fixture& fixture() {
  // Heap-allocated and never deleted, so the table outlives every benchmark; static local
  // initialisation builds it exactly once.
  static Fixture* f = new Fixture();
  return *f;
}

// len picks the family: probes are stored in 16-byte arrays, and IPv4 ones use only the first 4
// bytes.
void run(benchmark::State& state, const std::vector<std::array<uint8_t, 16>>& ips, size_t len) {
  const auto& table = fixture().table;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.Lookup(std::span<const uint8_t>(ips[i].data(), len)));
    // Wrapping lets any iteration count reuse the fixed probe set in order.
    i = (i + 1) % ips.size();
  }
}

void BM_LookupIPv4Hit(benchmark::State& state) { run(state, fixture().hits4, 4); }
void BM_LookupIPv4Miss(benchmark::State& state) { run(state, fixture().misses4, 4); }
void BM_LookupIPv6Hit(benchmark::State& state) { run(state, fixture().hits6, 16); }
void BM_LookupIPv6Miss(benchmark::State& state) { run(state, fixture().misses6, 16); }

BENCHMARK(BM_LookupIPv4Hit);
BENCHMARK(BM_LookupIPv4Miss);
BENCHMARK(BM_LookupIPv6Hit);
BENCHMARK(BM_LookupIPv6Miss);

}  // namespace
}  // namespace orvane::allowed_ips
