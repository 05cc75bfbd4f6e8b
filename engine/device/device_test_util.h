// Shared by the device's tests: a logger that records lines and lets a test
// wait for them, and a device over the memory transport and adapter.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/logger.h"
#include "engine/base/mutex.h"
#include "engine/base/netip.h"
#include "engine/device/device.h"
#include "engine/device/noise_types.h"
#include "testing/memory_bind.h"
#include "testing/memory_tun.h"

namespace orvane::device {

// Records every message of both levels ("V " or "E " in front).
class LogCapture {
 public:
  base::Logger Logger() {
    return base::Logger([this](std::string_view m) { add("V ", m); }, [this](std::string_view m) { add("E ", m); });
  }

  // Lines containing `part`.
  int Count(std::string_view part) ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return countLocked(part);
  }

  // Waits until at least `n` lines contain `part`; false after the test's
  // give-up time, so that a broken test fails instead of hanging.
  bool WaitFor(std::string_view part, int n = 1) ORVANE_EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + orvane::testing::DefaultTestWait;
    base::MutexLock l(mu_);
    while (countLocked(part) < n) {
      if (!cv_.WaitUntil(mu_, deadline)) return countLocked(part) >= n;
    }
    return true;
  }

  std::vector<std::string> Lines() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return lines_;
  }

 private:
  void add(std::string_view level, std::string_view m) ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    lines_.push_back(std::string(level) + std::string(m));
    cv_.SignalAll();
  }
  int countLocked(std::string_view part) ORVANE_REQUIRES(mu_) {
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& s) { return s.find(part) != s.npos; }));
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> lines_ ORVANE_GUARDED_BY(mu_);
};

using Packet = std::vector<uint8_t>;

// An IPv4 packet of `size` bytes carrying `id` in its first payload bytes.
inline Packet ipv4(const char* src, const char* dst, uint32_t id, size_t size = 100) {
  Packet p(size, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  auto s = base::Addr::Parse(src)->As4();
  auto d = base::Addr::Parse(dst)->As4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  std::memcpy(&p[20], &id, 4);
  return p;
}

inline Packet ipv6(const char* src, const char* dst, uint32_t id, size_t size = 100) {
  Packet p(size, 0);
  p[0] = 0x60;
  const size_t payload = size - 40;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  auto s = base::Addr::Parse(src)->As16();
  auto d = base::Addr::Parse(dst)->As16();
  std::memcpy(&p[8], s.data(), 16);
  std::memcpy(&p[24], d.data(), 16);
  std::memcpy(&p[40], &id, 4);
  return p;
}

inline NoisePrivateKey testPrivateKey() {
  auto k = newPrivateKey();
  return *k;
}

// One device over a memory bind at `addr` and a memory adapter.
struct TestDevice {
  TestDevice(orvane::testing::MemoryNetwork& network, std::string_view addr, base::Clock& clock)
      : tun(std::make_shared<orvane::testing::MemoryTun>()),
        bind(std::make_shared<orvane::testing::MemoryBind>(network, *base::Addr::Parse(addr))),
        key(testPrivateKey()) {
    device = NewDevice(tun, bind, log.Logger(), clock);
    (void)device->SetPrivateKey(key);
  }

  NoisePublicKey PublicKey() const { return key.publicKey(); }
  // The endpoint other devices reach this one at (valid once up).
  std::shared_ptr<conn::Endpoint> Endpoint() { return *bind->ParseEndpoint(bind->LocalAddr().String()); }

  LogCapture log;
  std::shared_ptr<orvane::testing::MemoryTun> tun;
  std::shared_ptr<orvane::testing::MemoryBind> bind;
  NoisePrivateKey key;
  std::unique_ptr<Device> device;
};

}  // namespace orvane::device
