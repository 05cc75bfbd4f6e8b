// Feeds received datagrams to a running device, A, whose peer B runs beside
// it, in each obfuscation mode: classification, handshake consumption,
// cookie replies and transport decryption up to the adapter.
//
// Input: one byte that picks the mode (value % 3) and whether A is under
// load (value / 3 odd), then records of an operation byte, a little-endian
// 16-bit length and that many bytes. The operations (op % 6):
//   0  the bytes as one datagram;
//   1  the bytes as plaintext, sealed as B would send it under B's session;
//   2  what B sends to initiate (special junk, junk, prefixed initiation);
//   3  B's response to a fresh initiation of A's;
//   4  a cookie reply from B to a fresh initiation of A's;
//   5  the previous datagram again.
// For 2 to 4 the bytes, when there are at least two, patch the last datagram:
// a 16-bit offset, then bytes XORed in from there.
//
// Every datagram goes through A's receive routine on the fuzzing thread.
// Then the handshake workers are brought to a barrier and one valid packet
// from B must reach A's adapter: whatever came before, A keeps working.
// Devices, keys and the frozen manual clock live for the whole process.
//
// `device_receive_fuzzer --write-seeds=DIR` writes the seed corpus, made of
// these operations and of raw datagrams captured from the pair.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/logger.h"
#include "engine/base/mutex.h"
#include "engine/base/netip.h"
#include "engine/conn/conn.h"
#include "engine/crypto/crypto.h"
#include "engine/device/cookie.h"
#include "engine/device/device.h"
#include "engine/device/device_test_access.h"
#include "engine/device/device_test_util.h"
#include "engine/device/keypair.h"
#include "engine/device/messages.h"
#include "testing/manual_clock.h"
#include "testing/memory_bind.h"
#include "testing/memory_tun.h"

namespace orvane::device {
namespace {

using Datagrams = std::vector<Packet>;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "device_receive_fuzzer: %s\n", what.c_str());
  std::abort();
}

struct Mode {
  const char* keys;
  size_t s1;
};

// The same keys on both sides. The third mode keeps the default type values
// but classifies by size, so a 148-byte transport message lines up with an
// initiation.
constexpr std::array<Mode, 3> modes{{
    {"", 0},
    {"jc=3\njmin=40\njmax=70\ns1=15\ns2=40\nh1=123456\nh2=234567\nh3=345678\nh4=456789\n", 15},
    {"jc=2\njmin=60\njmax=61\ns1=0\ns2=24\ni1=<b 0xc0ffee><c><t><r 16>\ni2=<r 40>\nitime=0\n", 0},
}};

constexpr const char* barrierLine = "Invalid packet ended up in the handshake queue";
constexpr size_t maxDatagrams = 256;

// Holds every handshake worker of a device at once: each worker that takes
// a marker element parks here, so when all have parked every element queued
// before the markers has been handled.
class WorkerBarrier {
 public:
  void Park() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    const uint64_t generation = generation_;
    parked_++;
    cv_.SignalAll();
    while (generation_ == generation) cv_.Wait(mu_);
  }

  void AwaitAndRelease(int workers) ORVANE_EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + testing::DefaultTestWait;
    base::MutexLock l(mu_);
    while (parked_ < workers) {
      if (!cv_.WaitUntil(mu_, deadline) && parked_ < workers) fail("handshake workers never reached the barrier");
    }
    parked_ = 0;
    generation_++;
    cv_.SignalAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int parked_ ORVANE_GUARDED_BY(mu_) = 0;
  uint64_t generation_ ORVANE_GUARDED_BY(mu_) = 0;
};

NoisePrivateKey fixedKey(uint8_t fill) {
  NoisePrivateKey k;
  k.bytes.fill(fill);
  return k;
}

struct Side {
  Side(testing::MemoryNetwork& network, const char* addr, testing::ManualClock& clock, base::Logger log)
      : tun(std::make_shared<testing::MemoryTun>()),
        bind(std::make_shared<testing::MemoryBind>(network, *base::Addr::Parse(addr))),
        device(NewDevice(tun, bind, std::move(log), clock)) {}
  std::shared_ptr<testing::MemoryTun> tun;
  std::shared_ptr<testing::MemoryBind> bind;
  std::unique_ptr<Device> device;
  // This side's view of the other.
  std::shared_ptr<Peer> peer;
};

// A, the device under test, and B, its peer, in one mode. Their keys are
// the same in every run, so that captured initiations in the corpus stay
// valid.
class Pair {
 public:
  explicit Pair(const Mode& m)
      : mode(m),
        a(network, "10.0.0.1", clock,
          base::Logger(nullptr,
                       [this](std::string_view line) {
                         if (line.find(barrierLine) != std::string_view::npos) barrier.Park();
                       })),
        b(network, "10.0.0.2", clock, base::Logger(nullptr, nullptr)),
        checker(clock) {
    const NoisePrivateKey ka = fixedKey(0x11), kb = fixedKey(0x22);
    // Both send to an address nobody holds, so nothing crosses the network
    // and what each sends stays in its capture log.
    configure(a, ka, kb.publicKey(), "192.168.2.0/24");
    configure(b, kb, ka.publicKey(), "192.168.1.0/24");
    checker.Init(kb.publicKey());
    source = *a.bind->ParseEndpoint("10.0.0.7:7");
    establish();
  }

  // One input: its datagrams, then the barrier, then the proof of life.
  void Run(const uint8_t* data, size_t size) {
    auto& rate = DeviceTestAccess::rate(*a.device);
    rate.underLoadUntil.store(data[0] / 3 % 2 ? (clock.Now() + std::chrono::hours(1)).count() : 0);
    forgetInitiations();
    Datagrams datagrams = build(data + 1, size - 1);
    deliver(datagrams);
    drainHandshakes();
    rate.underLoadUntil.store(0);
    if (!sessionUsable()) establish();
    proveAlive();
    a.bind->ClearSent();
    b.bind->ClearSent();
  }

  // The datagrams an input stands for (also used to capture seeds).
  Datagrams build(const uint8_t* p, size_t n) {
    Datagrams out;
    while (n >= 3 && out.size() < maxDatagrams) {
      const uint8_t op = p[0] % 6;
      const size_t len = std::min<size_t>(p[1] | size_t{p[2]} << 8, n - 3);
      const std::span<const uint8_t> body(p + 3, len);
      p += 3 + len;
      n -= 3 + len;
      switch (op) {
        case 0:
          out.emplace_back(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(std::min(len, MaxMessageSize)));
          break;
        case 1:
          out.push_back(seal(body.first(std::min(len, MaxMessageSize - MessageTransportSize))));
          break;
        case 2:
          patch(append(out, initiationFromB()), body);
          break;
        case 3:
          patch(append(out, responseFromB()), body);
          break;
        case 4:
          patch(append(out, cookieReplyFromB()), body);
          break;
        default:
          if (!out.empty()) out.push_back(out.back());
          break;
      }
    }
    if (out.size() > maxDatagrams) out.resize(maxDatagrams);
    return out;
  }

  const Mode& mode;

 private:
  void configure(Side& s, const NoisePrivateKey& own, const NoisePublicKey& other, const char* allowed) {
    const std::string text = "private_key=" + own.ToHex() + "\nlisten_port=51820\n" + mode.keys +
                             "public_key=" + other.ToHex() + "\nendpoint=10.0.0.9:9\nallowed_ip=" + allowed + "\n";
    if (auto err = s.device->IpcSet(text)) fail("configuration: " + err.Text());
    if (auto err = s.device->Up()) fail("up: " + err.Text());
    s.peer = s.device->LookupPeer(other);
  }

  static void resetHandshakeClock(Peer& p) {
    auto& hs = DeviceTestAccess::handshake(p);
    base::WriteLock l(hs.mutex);
    hs.lastTimestamp = {};
    hs.lastInitiationConsumption = base::Duration::zero();
    hs.lastSentHandshake = base::Duration::zero();
  }

  // The clock never moves, so every initiation carries the same timestamp
  // and would be a replay or a flood; each input starts as if the last
  // initiation was long ago.
  void forgetInitiations() {
    resetHandshakeClock(*a.peer);
    resetHandshakeClock(*b.peer);
  }

  static Packet* append(Datagrams& out, Datagrams more) {
    if (more.empty()) return nullptr;
    for (auto& d : more) out.push_back(std::move(d));
    return &out.back();
  }

  static void patch(Packet* d, std::span<const uint8_t> body) {
    if (d == nullptr || body.size() < 2) return;
    const size_t offset = body[0] | size_t{body[1]} << 8;
    for (size_t i = 2; i < body.size() && offset + i - 2 < d->size(); i++) (*d)[offset + i - 2] ^= body[i];
  }

  Packet seal(std::span<const uint8_t> plaintext) {
    std::shared_ptr<Keypair> kp = DeviceTestAccess::keypairs(*b.peer).Current();
    if (!kp) fail("B has no session");
    const uint64_t counter = kp->sendNonce.fetch_add(1);
    Packet out(MessageTransportHeaderSize + plaintext.size() + crypto::AeadTagSize);
    base::StoreLittleEndian32(out.data(), DeviceTestAccess::wire(*b.device).MessageTransportType.load());
    base::StoreLittleEndian32(out.data() + MessageTransportOffsetReceiver, kp->remoteIndex);
    base::StoreLittleEndian64(out.data() + MessageTransportOffsetCounter, counter);
    kp->send.Seal(crypto::MutableByteView(out.data() + MessageTransportOffsetContent, out.size() - 16),
                  crypto::Aead::CounterNonce(counter), plaintext, {});
    return out;
  }

  Datagrams initiationFromB() {
    resetHandshakeClock(*b.peer);
    b.bind->ClearSent();
    if (b.peer->SendHandshakeInitiation(false)) return {};
    Datagrams out;
    for (auto& d : b.bind->Sent()) out.push_back(std::move(d.bytes));
    b.bind->ClearSent();
    return out;
  }

  // A fresh initiation of A's without its prefix, or empty. A may still be
  // sending a keepalive for an earlier input, so the initiation is found by
  // its size and type rather than by its place in the log.
  Packet initiationFromA() {
    resetHandshakeClock(*a.peer);
    a.bind->ClearSent();
    if (a.peer->SendHandshakeInitiation(false)) return {};
    const auto sent = a.bind->Sent();
    a.bind->ClearSent();
    const uint32_t type = DeviceTestAccess::wire(*a.device).MessageInitiationType.load();
    for (auto d = sent.rbegin(); d != sent.rend(); ++d) {
      if (d->bytes.size() == mode.s1 + MessageInitiationSize &&
          base::LoadLittleEndian32(d->bytes.data() + mode.s1) == type) {
        return Packet(d->bytes.begin() + static_cast<std::ptrdiff_t>(mode.s1), d->bytes.end());
      }
    }
    fail("A's initiation is missing");
  }

  Datagrams responseFromB() {
    const Packet init = initiationFromA();
    if (init.empty()) return {};
    resetHandshakeClock(*b.peer);
    auto msg = MessageInitiation::unmarshal(std::span<const uint8_t, MessageInitiationSize>(init.data(), init.size()));
    if (b.device->ConsumeMessageInitiation(msg) != b.peer) fail("B refused A's initiation");
    b.bind->ClearSent();
    if (b.peer->SendHandshakeResponse()) return {};
    Datagrams out;
    for (auto& d : b.bind->Sent()) out.push_back(std::move(d.bytes));
    b.bind->ClearSent();
    return out;
  }

  Datagrams cookieReplyFromB() {
    const Packet init = initiationFromA();
    if (init.empty()) return {};
    auto reply = checker.CreateReply(init, base::LoadLittleEndian32(init.data() + 4), source->DstToBytes().View(),
                                     DeviceTestAccess::wire(*b.device).MessageCookieReplyType.load());
    if (!reply.ok()) fail("cookie reply: " + reply.error().Text());
    Packet out(MessageCookieReplySize);
    reply->marshal(std::span<uint8_t, MessageCookieReplySize>(out.data(), out.size()));
    return {out};
  }

  // A's receive routine, run here over the given datagrams until they are
  // used up, as the transport's receive function would hand them over.
  void deliver(const Datagrams& datagrams) {
    size_t next = 0;
    conn::ReceiveFunc recv{"fuzz", [&](conn::Buffers bufs, std::span<int> sizes,
                                       std::span<std::shared_ptr<conn::Endpoint>> eps) -> conn::IOResult {
                             if (next == datagrams.size()) return {0, conn::ErrNetClosed};
                             int n = 0;
                             for (; n < static_cast<int>(bufs.size()) && next < datagrams.size(); n++, next++) {
                               const Packet& d = datagrams[next];
                               std::copy(d.begin(), d.end(), bufs[n].begin());
                               sizes[n] = static_cast<int>(d.size());
                               eps[n] = source;
                             }
                             return {n, {}};
                           }};
    DeviceTestAccess::net(*a.device).stopping.Add(1);
    DeviceTestAccess::queue(*a.device).decryption->wg.Add(1);
    DeviceTestAccess::queue(*a.device).handshake->wg.Add(1);
    DeviceTestAccess::RoutineReceiveIncoming(*a.device, 8, recv);
  }

  // One marker per handshake worker, behind everything this input queued.
  void drainHandshakes() {
    auto& pool = DeviceTestAccess::pool(*a.device);
    const uint32_t notHandshake = DeviceTestAccess::wire(*a.device).MessageTransportType.load();
    for (int i = 0; i < workers; i++) {
      MessageBuffer* buf = pool.GetMessageBuffer();
      if (!DeviceTestAccess::queue(*a.device).handshake->c.Send(
              QueueHandshakeElement{notHandshake, std::span<uint8_t>(buf->data(), MessageCookieReplySize), source, buf})) {
        fail("handshake queue closed");
      }
    }
    barrier.AwaitAndRelease(workers);
  }

  // Whether B's session still has its keypair in A's index table.
  bool sessionUsable() {
    std::shared_ptr<Keypair> kp = DeviceTestAccess::keypairs(*b.peer).Current();
    if (!kp) return false;
    IndexTableEntry e = DeviceTestAccess::indexTable(*a.device).Lookup(kp->remoteIndex);
    return e.keypair != nullptr && e.peer == a.peer;
  }

  // A handshake between the two, without the network: B initiates, A
  // answers; A's keypair waits in `next` until B's first packet.
  void establish() {
    forgetInitiations();
    auto init = b.device->CreateMessageInitiation(*b.peer);
    if (!init.ok()) fail("B's initiation: " + init.error().Text());
    if (a.device->ConsumeMessageInitiation(*init) != a.peer) fail("A refused B's initiation");
    auto resp = a.device->CreateMessageResponse(*a.peer);
    if (!resp.ok()) fail("A's response: " + resp.error().Text());
    if (a.peer->BeginSymmetricSession()) fail("A's session");
    if (b.device->ConsumeMessageResponse(*resp) != b.peer) fail("B refused A's response");
    if (b.peer->BeginSymmetricSession()) fail("B's session");
  }

  // A packet from B's network reaches A's adapter; everything of this
  // input's that went to A's peer was handled before it.
  void proveAlive() {
    const Packet want = ipv4("192.168.2.1", "192.168.1.1", ++serial, 40);
    deliver({seal(want)});
    for (;;) {
      if (!a.tun->WaitForWritten(1)) fail("a valid packet from B never reached A's adapter");
      for (const auto& p : a.tun->TakeWritten()) {
        if (p == want) return;
      }
    }
  }

  testing::ManualClock clock;
  testing::MemoryNetwork network;
  WorkerBarrier barrier;
  Side a;
  Side b;
  CookieChecker checker;
  std::shared_ptr<conn::Endpoint> source;
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  uint32_t serial = 0;
};

std::array<Pair*, modes.size()> pairs{};

// At exit, so that the devices' teardown is checked too. Registered after
// the first pair exists, so that it runs before the crypto library's own
// exit handler, while the workers' per-thread crypto state can still be freed.
void closePairs() {
  for (Pair*& p : pairs) {
    delete p;
    p = nullptr;
  }
}

Pair& pair(size_t m) {
  if (pairs[m] == nullptr) {
    const bool first = std::all_of(pairs.begin(), pairs.end(), [](Pair* p) { return p == nullptr; });
    pairs[m] = new Pair(modes[m]);
    if (first) std::atexit(closePairs);
  }
  return *pairs[m];
}

}  // namespace
}  // namespace orvane::device

namespace {

void writeSeed(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) orvane::device::fail("cannot write " + dir + "/" + name);
}

void record(std::vector<uint8_t>& in, uint8_t op, const std::vector<uint8_t>& body) {
  in.push_back(op);
  in.push_back(static_cast<uint8_t>(body.size()));
  in.push_back(static_cast<uint8_t>(body.size() >> 8));
  in.insert(in.end(), body.begin(), body.end());
}

// Seeds per mode: the operations, each alone and all together; and the
// datagrams they stand for, captured from the pair, as raw datagrams.
void writeSeeds(const std::string& dir) {
  using namespace orvane::device;
  const Packet data4 = ipv4("192.168.2.1", "192.168.1.1", 7, 60);
  const Packet data6 = ipv6("fd00::2", "fd00::1", 7, 60);
  for (size_t m = 0; m < modes.size(); m++) {
    const std::string prefix = "mode" + std::to_string(m) + "_";
    const uint8_t modeByte = static_cast<uint8_t>(m);
    const uint8_t loaded = static_cast<uint8_t>(m + 3);
    auto one = [&](const std::string& name, uint8_t first, uint8_t op, const std::vector<uint8_t>& body) {
      std::vector<uint8_t> in{first};
      record(in, op, body);
      writeSeed(dir, prefix + name, in);
    };
    one("transport4", modeByte, 1, data4);
    one("keepalive", modeByte, 1, {});
    one("initiation", modeByte, 2, {});
    one("initiation_loaded", loaded, 2, {});
    one("response", modeByte, 3, {});
    one("cookie_reply", modeByte, 4, {});

    std::vector<uint8_t> all{modeByte};
    record(all, 1, data4);
    record(all, 5, {});
    record(all, 1, data6);
    record(all, 2, {});
    record(all, 1, data4);
    record(all, 4, {});
    record(all, 3, {});
    record(all, 1, data4);
    writeSeed(dir, prefix + "sequence", all);

    std::vector<uint8_t> raw{modeByte};
    for (const Packet& d : pair(m).build(all.data() + 1, all.size() - 1)) record(raw, 0, d);
    writeSeed(dir, prefix + "captured", raw);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  constexpr std::string_view flag = "--write-seeds=";
  for (int i = 1; i < *argc; i++) {
    const std::string_view arg = (*argv)[i];
    if (arg.substr(0, flag.size()) == flag) {
      writeSeeds(std::string(arg.substr(flag.size())));
      std::exit(0);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  orvane::device::pair(data[0] % orvane::device::modes.size()).Run(data, size);
  return 0;
}
