// Shared by the device's tests: a logger that records lines and lets a test
// wait for them, and a device over the memory transport and adapter.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/endian.h"
#include "engine/base/logger.h"
#include "engine/base/mutex.h"
#include "engine/base/netip.h"
#include "engine/base/notification.h"
#include "engine/base/thread_annotations.h"
#include "engine/device/device.h"
#include "engine/device/noise_types.h"
#include "testing/manual_clock.h"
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

// The manual clock, telling a test when a cancellable wait on it (the waits
// of a junk train) has begun. Such a wait fixes its deadline before it
// tells, so time advanced afterwards always counts towards it.
class WaitWatchingClock final : public base::Clock {
 public:
  base::Duration Now() const override { return manual_.Now(); }
  int64_t UnixNanos() const override { return manual_.UnixNanos(); }
  std::unique_ptr<Alarm> NewAlarm() override { return manual_.NewAlarm(); }
  bool WaitFor(base::Notification& n, base::Duration d) override ORVANE_EXCLUDES(mu_) {
    const std::unique_ptr<Alarm> alarm = manual_.NewAlarm();
    const base::Duration now = manual_.Now();
    const base::Duration deadline = d > base::Duration::max() - now ? base::Duration::max() : now + d;
    base::Notification::Listener listener(n, [a = alarm.get()] { a->Wake(); });
    {
      base::MutexLock l(mu_);
      ++begun_;
      cv_.SignalAll();
    }
    while (!n.HasBeenNotified() && manual_.Now() < deadline) alarm->WaitUntil(deadline);
    return n.HasBeenNotified();
  }

  void Advance(base::Duration d) { manual_.Advance(d); }
  // Waits until `n` waits have begun in all; false after the test's give-up
  // time.
  bool WaitForWaits(int n) ORVANE_EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + orvane::testing::DefaultTestWait;
    base::MutexLock l(mu_);
    while (begun_ < n) {
      if (!cv_.WaitUntil(mu_, deadline)) return begun_ >= n;
    }
    return true;
  }

 private:
  orvane::testing::ManualClock manual_;
  base::Mutex mu_;
  base::CondVar cv_;
  int begun_ ORVANE_GUARDED_BY(mu_) = 0;
};

// Runs `op` on a thread of its own and waits for it for the test's give-up
// time: true when it ended meanwhile. Otherwise `unstick` runs, again and
// again, until `op` has ended, so that a fault fails the test instead of
// hanging it.
inline bool endsPromptly(const std::function<void()>& op, const std::function<void()>& unstick) {
  base::Notification done;
  std::thread t([&] {
    op();
    done.Notify();
  });
  const bool ended = done.WaitForNotificationWithTimeout(orvane::testing::DefaultTestWait);
  while (!done.HasBeenNotified()) {
    unstick();
    std::this_thread::yield();
  }
  t.join();
  return ended;
}

using Packet = std::vector<uint8_t>;

// An IPv4 packet of `size` bytes carrying `id` in its first payload bytes.
inline Packet ipv4(const char* src, const char* dst, uint32_t id, size_t size = 100) {
  Packet p(size, 0);
  p[0] = 0x45;
  base::StoreBigEndian16(&p[2], static_cast<uint16_t>(size));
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
  base::StoreBigEndian16(&p[4], static_cast<uint16_t>(payload));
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
