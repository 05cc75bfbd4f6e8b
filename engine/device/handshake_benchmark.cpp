// The responder's cost of one handshake (consume an initiation, create the
// response), next to one X25519 so that its share can be read off.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "engine/base/clock.h"
#include "engine/crypto/crypto.h"
#include "engine/device/device.h"
#include "testing/manual_clock.h"
#include "testing/memory_bind.h"
#include "testing/memory_tun.h"

namespace orvane::device {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Device> newDevice(orvane::testing::MemoryNetwork& network, const char* addr, base::Clock& clock,
                                  const NoisePrivateKey& key) {
  auto d = NewDevice(std::make_shared<orvane::testing::MemoryTun>(),
                     std::make_shared<orvane::testing::MemoryBind>(network, *base::Addr::Parse(addr)),
                     base::Logger(), clock);
  (void)d->SetPrivateKey(key);
  return d;
}

void BM_HandshakeResponder(benchmark::State& state) {
  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  const NoisePrivateKey keyA = *newPrivateKey();
  const NoisePrivateKey keyB = *newPrivateKey();
  auto a = newDevice(network, "10.0.0.1", clock, keyA);
  auto b = newDevice(network, "10.0.0.2", clock, keyB);
  auto peerB = *a->NewPeer(keyB.publicKey());
  auto peerA = *b->NewPeer(keyA.publicKey());
  peerB->Start();
  peerA->Start();

  for (auto _ : state) {
    state.PauseTiming();
    // Past the flood gate, with a newer timestamp.
    clock.Advance(25ms);
    auto init = a->CreateMessageInitiation(*peerB);
    state.ResumeTiming();
    auto peer = b->ConsumeMessageInitiation(*init);
    auto resp = b->CreateMessageResponse(*peer);
    benchmark::DoNotOptimize(resp);
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeResponder);

void BM_X25519(benchmark::State& state) {
  std::array<uint8_t, 32> scalar{};
  std::array<uint8_t, 32> point{};
  std::array<uint8_t, 32> out{};
  (void)crypto::RandomBytes(scalar);
  crypto::X25519Base(point, scalar);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::X25519(out, scalar, point));
    benchmark::ClobberMemory();
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X25519);

}  // namespace
}  // namespace orvane::device
