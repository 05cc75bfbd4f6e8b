// Two devices in one process pass 1420-byte IP packets from A's adapter to
// B's adapter. Reports packets/s, Gbit/s of inner packets, the ratio to the
// bare ChaCha20-Poly1305 seal+open rate of one core measured in the same run,
// and heap allocations and frees per packet (global operator new and delete
// are counted).
//
// The adapter and transport here are minimal doubles that copy into
// preallocated storage, so that every allocation counted is the engine's.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/netip.h"
#include "engine/crypto/crypto.h"
#include "engine/device/device.h"
#include "engine/device/device_test_access.h"

namespace {
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> frees{0};
}  // namespace

// Out of line, so that the compiler does not pair malloc and free across
// the replaced operators and warn about a mismatch.
[[gnu::noinline]] void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p != nullptr) frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept { operator delete(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { operator delete(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace orvane::device {
namespace {

constexpr size_t packetSize = 1420;

class BenchEndpoint : public conn::Endpoint {
 public:
  void ClearSrc() override {}
  base::Addr DstIP() const override { return {}; }
  conn::EndpointBytes DstToBytes() const override { return {}; }
  std::string DstToString() const override { return "bench"; }
  base::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }
};

// One side of a point-to-point transport: Send copies into the other side's
// ring, waiting for room; receive takes from this side's ring.
class BenchBind : public conn::Bind {
 public:
  static constexpr size_t slots = 1024;
  explicit BenchBind(int batch) : batch_(batch), ring_(slots), sizes_(slots), ep_(std::make_shared<BenchEndpoint>()) {}
  void Pair(BenchBind* other) { other_ = other; }
  int BatchSize() const override { return batch_; }
  base::Error Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Result<OpenResult> Open(uint16_t) override {
    {
      std::lock_guard l(mu_);
      closed_ = false;
    }
    OpenResult r;
    r.selectedPort = 1;
    r.recvFns.push_back(conn::ReceiveFunc{"BenchBind::receive", [this](conn::Buffers b, std::span<int> s,
                                                                        std::span<std::shared_ptr<conn::Endpoint>> e) {
                                            return receive(b, s, e);
                                          }});
    return r;
  }
  base::Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(std::string_view) override {
    return std::shared_ptr<conn::Endpoint>(ep_);
  }
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, conn::Endpoint&) override {
    for (const auto& b : bufs) other_->put(b);
    return {};
  }
  base::Error SetMark(uint32_t) override { return {}; }

 private:
  void put(std::span<const uint8_t> d) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || count_ < slots; });
    if (closed_ || d.size() > MaxMessageSize) return;
    const size_t i = (head_ + count_) % slots;
    std::memcpy(ring_[i].data(), d.data(), d.size());
    sizes_[i] = static_cast<int>(d.size());
    count_++;
    cv_.notify_all();
  }
  conn::IOResult receive(conn::Buffers bufs, std::span<int> sizes, std::span<std::shared_ptr<conn::Endpoint>> eps) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || count_ > 0; });
    if (closed_) return {0, conn::ErrNetClosed};
    int n = 0;
    while (count_ > 0 && static_cast<size_t>(n) < bufs.size()) {
      std::memcpy(bufs[n].data(), ring_[head_].data(), static_cast<size_t>(sizes_[head_]));
      sizes[n] = sizes_[head_];
      eps[n] = ep_;
      head_ = (head_ + 1) % slots;
      count_--;
      n++;
    }
    cv_.notify_all();
    return {n, {}};
  }

  const int batch_;
  BenchBind* other_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = true;
  std::vector<MessageBuffer> ring_;
  std::vector<int> sizes_;
  size_t head_ = 0;
  size_t count_ = 0;
  const std::shared_ptr<conn::Endpoint> ep_;
};

// An adapter that reads a fixed packet as many times as it is told to and
// counts the packets written to it.
class BenchTun : public tun::Device {
 public:
  BenchTun(std::vector<uint8_t> packet, int batch) : batch_(batch), packet_(std::move(packet)) {}
  int BatchSize() const override { return batch_; }
  base::Error Close() override {
    std::lock_guard l(mu_);
    if (!closed_) events_.Close();
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::BoundedQueue<tun::Event>& Events() override { return events_; }
  intptr_t File() override { return -1; }
  base::Result<int> MTU() override { return tun::DefaultMTU; }
  base::Result<std::string> Name() override { return std::string("bench"); }
  tun::IOResult Read(tun::Buffers bufs, std::span<int> sizes, int offset) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || credits_ > 0; });
    if (closed_) return {0, tun::ErrClosed};
    int n = 0;
    while (credits_ > 0 && static_cast<size_t>(n) < bufs.size()) {
      std::memcpy(bufs[n].data() + offset, packet_.data(), packet_.size());
      sizes[n] = static_cast<int>(packet_.size());
      credits_--;
      n++;
    }
    return {n, {}};
  }
  tun::IOResult Write(tun::Buffers bufs, int) override {
    std::lock_guard l(mu_);
    written_ += bufs.size();
    // Only the waiter cares, and only about its target.
    if (written_ >= target_) cv_.notify_all();
    return {static_cast<int>(bufs.size()), {}};
  }
  void Release(uint64_t n) {
    std::lock_guard l(mu_);
    credits_ += n;
    cv_.notify_all();
  }
  // Waits for `n` packets in all, or for a second without reaching them
  // (a packet lost to a full queue); returns the count written.
  uint64_t WaitWritten(uint64_t n) {
    std::unique_lock l(mu_);
    target_ = n;
    cv_.wait_for(l, std::chrono::seconds(1), [&] { return written_ >= n; });
    return written_;
  }

 private:
  const int batch_;
  const std::vector<uint8_t> packet_;
  base::BoundedQueue<tun::Event> events_{4};
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint64_t credits_ = 0;
  uint64_t written_ = 0;
  uint64_t target_ = UINT64_MAX;
};

std::vector<uint8_t> ipv4Packet() {
  std::vector<uint8_t> p(packetSize, 0xab);
  p[0] = 0x45;
  base::StoreBigEndian16(&p[2], static_cast<uint16_t>(packetSize));
  const std::array<uint8_t, 8> addrs{10, 1, 0, 1, 10, 2, 0, 1};
  std::memcpy(&p[12], addrs.data(), addrs.size());
  return p;
}

// Seal and open of one padded packet in place, per second, on this thread.
double aeadRate() {
  std::array<uint8_t, 32> key{};
  key[0] = 1;
  crypto::Aead aead(key);
  std::vector<uint8_t> buf(packetSize + calculatePaddingSize(packetSize, tun::DefaultMTU) + crypto::AeadTagSize);
  const size_t plain = buf.size() - crypto::AeadTagSize;
  constexpr int n = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) {
    const auto nonce = crypto::Aead::CounterNonce(static_cast<uint64_t>(i));
    aead.Seal(buf, nonce, std::span<const uint8_t>(buf.data(), plain), {});
    if (!aead.Open(std::span<uint8_t>(buf.data(), plain), nonce, buf, {})) std::abort();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return n / took.count();
}

// Argument: the batch size of both adapters and transports.
void BM_TunnelOneWay(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const double limit = aeadRate();
  auto tunA = std::make_shared<BenchTun>(ipv4Packet(), batch);
  auto tunB = std::make_shared<BenchTun>(ipv4Packet(), batch);
  auto bindA = std::make_shared<BenchBind>(batch);
  auto bindB = std::make_shared<BenchBind>(batch);
  bindA->Pair(bindB.get());
  bindB->Pair(bindA.get());
  const NoisePrivateKey keyA = *newPrivateKey();
  const NoisePrivateKey keyB = *newPrivateKey();
  auto a = NewDevice(tunA, bindA, base::Logger());
  auto b = NewDevice(tunB, bindB, base::Logger());
  (void)a->SetPrivateKey(keyA);
  (void)b->SetPrivateKey(keyB);
  auto peerB = *a->NewPeer(keyB.publicKey());
  auto peerA = *b->NewPeer(keyA.publicKey());
  DeviceTestAccess::allowedips(*a).Insert(*base::Prefix::Parse("10.2.0.0/16"), peerB);
  DeviceTestAccess::allowedips(*b).Insert(*base::Prefix::Parse("10.1.0.0/16"), peerA);
  peerB->SetEndpoint(*bindA->ParseEndpoint(""));
  peerA->SetEndpoint(*bindB->ParseEndpoint(""));
  (void)a->Up();
  (void)b->Up();

  constexpr uint64_t round = 512;
  uint64_t sent = 0;
  uint64_t lost = 0;
  auto oneRound = [&] {
    sent += round;
    tunA->Release(round);
    const uint64_t written = tunB->WaitWritten(sent);
    lost += sent - written;
    sent = written;
  };
  // The first round carries the handshake; then on until the pools have
  // grown to what the pipeline keeps in flight: ten rounds in a row without
  // an allocation (or a cap, on a noisy machine).
  for (int quiet = 0, i = 0; quiet < 10 && i < 2000; i++) {
    const uint64_t before = allocations.load();
    oneRound();
    quiet = allocations.load() == before ? quiet + 1 : 0;
  }

  const uint64_t allocBefore = allocations.load();
  const uint64_t freesBefore = frees.load();
  const uint64_t sentBefore = sent;
  lost = 0;
  for (auto _ : state) oneRound();
  const double packets = static_cast<double>(sent - sentBefore);
  const double allocs = static_cast<double>(allocations.load() - allocBefore);
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.SetBytesProcessed(static_cast<int64_t>(packets * packetSize));
  state.counters["pkt/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["Gbit/s"] = benchmark::Counter(packets * packetSize * 8 / 1e9, benchmark::Counter::kIsRate);
  state.counters["aead_limit_pkt/s"] = limit;
  state.counters["allocs/pkt"] = allocs / packets;
  // Pools still growing towards the most the pipeline holds at once show
  // up as allocations without frees; per-packet churn would show both.
  state.counters["frees/pkt"] = static_cast<double>(frees.load() - freesBefore) / packets;
  state.counters["lost"] = static_cast<double>(lost);
  // Divided by the elapsed time by the library: (packets/s) / limit.
  state.counters["ratio_to_aead"] = benchmark::Counter(packets / limit, benchmark::Counter::kIsRate);
  a->Close();
  b->Close();
}
BENCHMARK(BM_TunnelOneWay)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::device
