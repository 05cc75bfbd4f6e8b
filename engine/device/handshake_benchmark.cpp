// The cost of one handshake on each side: the responder consumes an
// initiation and creates the response, the initiator creates an initiation and
// consumes the response. bench/handshake-rate sets them against the bare
// library's X25519 (crypto_<backend>_benchmark's BM_BareX25519).

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "engine/base/clock.h"
#include "engine/crypto/crypto.h"
#include "engine/device/device.h"
#include "engine/device/device_test_access.h"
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

// Two devices that know each other, with started peers.
struct Pair {
  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  std::unique_ptr<Device> a;
  std::unique_ptr<Device> b;
  std::shared_ptr<Peer> peerB;  // a's view of b
  std::shared_ptr<Peer> peerA;  // b's view of a

  Pair() {
    const NoisePrivateKey keyA = *newPrivateKey();
    const NoisePrivateKey keyB = *newPrivateKey();
    a = newDevice(network, "10.0.0.1", clock, keyA);
    b = newDevice(network, "10.0.0.2", clock, keyB);
    peerB = *a->NewPeer(keyB.publicKey());
    peerA = *b->NewPeer(keyA.publicKey());
    peerB->Start();
    peerA->Start();
  }

  // Moves the clock on and lets the timers it makes due finish, so that
  // none of their work falls into a timed section.
  void Advance() {
    clock.Advance(25ms);
    DeviceTestAccess::WaitTimers(*a);
    DeviceTestAccess::WaitTimers(*b);
  }
};

void rateCounters(benchmark::State& state) {
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
  state.SetLabel(crypto::BackendName());
}

// Consume an initiation and create the response.
void BM_HandshakeResponder(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    state.PauseTiming();
    // Past the flood gate, with a newer timestamp.
    p.Advance();
    auto init = p.a->CreateMessageInitiation(*p.peerB);
    state.ResumeTiming();
    auto peer = p.b->ConsumeMessageInitiation(*init);
    auto resp = p.b->CreateMessageResponse(*peer);
    if (!resp.ok()) state.SkipWithError("no response");
    benchmark::DoNotOptimize(resp);
  }
  rateCounters(state);
}
BENCHMARK(BM_HandshakeResponder);

// Create an initiation and consume its response.
void BM_HandshakeInitiator(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto init = p.a->CreateMessageInitiation(*p.peerB);
    state.PauseTiming();
    auto peer = p.b->ConsumeMessageInitiation(*init);
    auto resp = p.b->CreateMessageResponse(*peer);
    // The next initiation passes the flood gate with a newer timestamp.
    p.Advance();
    state.ResumeTiming();
    if (p.a->ConsumeMessageResponse(*resp) == nullptr) state.SkipWithError("response refused");
  }
  rateCounters(state);
}
BENCHMARK(BM_HandshakeInitiator);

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
