// Applies arbitrary configuration text to a running device and then makes
// every peer initiate, so that the junk train, the special and controlled
// junk and the handshake prefixes are generated from whatever was accepted.
// Whenever an initiation goes out, the datagrams on the wire must agree with
// what the configuration output says is in force.
//
// One device serves the whole process; a fixed transaction puts it back into
// the same state before every input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/logger.h"
#include "engine/base/mutex.h"
#include "engine/base/netip.h"
#include "engine/device/device.h"
#include "engine/device/device_test_access.h"
#include "engine/device/messages.h"
#include "testing/manual_clock.h"
#include "testing/memory_bind.h"
#include "testing/memory_tun.h"

namespace orvane::device {
namespace {

// The manual clock, except that a sleep on the fuzzing thread ends at once:
// "wt" tags may ask for seconds per datagram, and what they delay is not
// under test. Other threads wait on the manual clock, which never moves, so
// no timer fires behind the fuzzer's back.
class FuzzClock final : public base::Clock {
 public:
  explicit FuzzClock(std::thread::id fuzzing) : fuzzing_(fuzzing) {}
  base::Duration Now() const override { return manual_.Now(); }
  int64_t UnixNanos() const override { return manual_.UnixNanos(); }
  std::unique_ptr<Alarm> NewAlarm() override { return manual_.NewAlarm(); }
  bool WaitFor(base::Notification& n, base::Duration d) override {
    if (std::this_thread::get_id() == fuzzing_) return n.HasBeenNotified();
    return manual_.WaitFor(n, d);
  }

 private:
  const std::thread::id fuzzing_;
  testing::ManualClock manual_;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "device_config_fuzzer: %s\n", what.c_str());
  std::abort();
}

// The value of every "key=value" line of the device part of the output.
std::map<std::string, std::string> deviceSettings(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(line.substr(0, eq));
    if (key == "public_key") break;
    out[key] = std::string(line.substr(eq + 1));
  }
  return out;
}

int64_t number(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : std::stoll(it->second);
}

struct Fixture {
  Fixture()
      : clock(std::this_thread::get_id()),
        bind(std::make_shared<testing::MemoryBind>(network, *base::Addr::Parse("10.0.0.1"))),
        tun(std::make_shared<testing::MemoryTun>()),
        device(NewDevice(tun, bind, base::Logger(nullptr, nullptr), clock)) {
    NoisePrivateKey peerPrivate;
    peerPrivate.bytes.fill(0x22);
    peerKey = peerPrivate.publicKey();
    ownPrivate.bytes.fill(0x11);
    reset();
    if (auto err = device->Up()) fail("up: " + err.Text());
  }

  // The same state before every input. The port and the key are set again
  // only when the input changed them, since a rebind restarts the receive
  // routine, and the peer is made afresh only when the input touched the
  // set of peers; otherwise its settings are put back.
  void reset() {
    std::string text;
    if (device->PublicKey() != ownPrivate.publicKey()) text += "private_key=" + ownPrivate.ToHex() + "\n";
    if (device->ListenPort() != 51820) text += "listen_port=51820\n";
    const auto now = peers();
    const bool onlyPeer = now.size() == 1 && device->LookupPeer(peerKey) == now[0];
    text += "fwmark=0\n";
    if (!onlyPeer) text += "replace_peers=true\n";
    text += "jc=0\njmin=0\njmax=0\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\nh4=4\nitime=0\n";
    // Nobody listens at the endpoint: what is sent stays in the capture log.
    text += "public_key=" + peerKey.ToHex() + "\npreshared_key=" + NoisePresharedKey().ToHex() +
            "\nendpoint=10.0.0.2:51820\npersistent_keepalive_interval=0\nreplace_allowed_ips=true\n"
            "allowed_ip=192.168.2.0/24\n";
    if (auto err = device->IpcSet(text)) fail("baseline: " + err.Text());
  }

  std::vector<std::shared_ptr<Peer>> peers() {
    auto& group = DeviceTestAccess::peers(*device);
    base::ReadLock l(group.mu);
    std::vector<std::shared_ptr<Peer>> out;
    for (auto& [key, peer] : group.keyMap) out.push_back(peer);
    return out;
  }

  FuzzClock clock;
  testing::MemoryNetwork network;
  std::shared_ptr<testing::MemoryBind> bind;
  std::shared_ptr<testing::MemoryTun> tun;
  std::unique_ptr<Device> device;
  NoisePrivateKey ownPrivate;
  NoisePublicKey peerKey;
};

// What went on the wire for one successful initiation, against the settings
// the device reports.
void checkInitiation(const std::vector<testing::Datagram>& sent, const std::map<std::string, std::string>& settings) {
  if (sent.empty()) fail("an initiation was sent but nothing was captured");
  const auto& init = sent.back().bytes;
  const int64_t s1 = number(settings, "s1");
  const int64_t h1 = settings.count("h1") ? number(settings, "h1") : 1;
  if (static_cast<int64_t>(init.size()) != s1 + static_cast<int64_t>(MessageInitiationSize)) {
    fail("initiation of " + std::to_string(init.size()) + " bytes with s1=" + std::to_string(s1));
  }
  if (base::LoadLittleEndian32(init.data() + s1) != static_cast<uint32_t>(h1))
    fail("initiation without its type value");
  const int64_t jc = number(settings, "jc");
  if (static_cast<int64_t>(sent.size()) - 1 < jc) fail("fewer junk datagrams than jc");
  const int64_t jmin = number(settings, "jmin");
  const int64_t jmax = number(settings, "jmax");
  for (int64_t i = 0; i < jc; i++) {
    const auto size = static_cast<int64_t>(sent[sent.size() - 2 - static_cast<size_t>(i)].bytes.size());
    if (size < jmin || (jmax > jmin && size >= jmax) || (jmax <= jmin && size != jmin)) {
      fail("junk datagram of " + std::to_string(size) + " bytes outside [" + std::to_string(jmin) + ", " +
           std::to_string(jmax) + ")");
    }
  }
}

}  // namespace
}  // namespace orvane::device

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::device;
  static Fixture* const f = [] {
    static Fixture* fixture = new Fixture();
    // At exit, so that the device's teardown is checked too; registered
    // once the device exists, so that it runs before the crypto library's
    // own exit handler.
    std::atexit([] { delete fixture; });
    return fixture;
  }();
  f->reset();
  const bool accepted = !f->device->IpcSet(std::string_view(reinterpret_cast<const char*>(data), size));
  auto text = f->device->IpcGet();
  if (!text.ok()) fail("get after set: " + text.error().Text());
  const auto settings = deviceSettings(*text);

  // Every peer the input left, its own dummy never among them.
  for (const auto& peer : f->peers()) {
    {
      auto& hs = DeviceTestAccess::handshake(*peer);
      orvane::base::WriteLock l(hs.mutex);
      hs.lastSentHandshake = orvane::base::Duration::zero();
    }
    f->bind->ClearSent();
    const bool sent = !peer->SendHandshakeInitiation(false);
    // A pass that failed may leave settings that the output does not
    // describe exactly; the device is then not used for traffic.
    if (sent && accepted) checkInitiation(f->bind->Sent(), settings);
  }
  f->bind->ClearSent();
  (void)f->tun->TakeWritten();
  return 0;
}
