/*
 * Drives whole runs of runTunnel in-process. A real engine device serves as the peer over a memory
 * network, and recording doubles stand in for the client's adapter, transport, factories and host
 * plan, all appending to one Journal. The platform's sleep calls the test's onSleep_ hook and then
 * advances a manual clock, so each test steers the run from inside its poll waits. After each run
 * the tests compare the journal's order of steps and the controller log's lines. A parameterized
 * test checks that every failing step leaves the ready marker gone and undoes what was done.
 */
#include "apps/desktop/helper/tunnel_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/desktop/helper/files.h"
#include "engine/base/mutex.h"
#include "engine/device/device_test_util.h"
#include "testing/manual_clock.h"
#include "testing/memory_bind.h"
#include "testing/memory_tun.h"

namespace orvane::helper {
namespace {

using std::chrono::milliseconds;

// Standard base-64 with '=' padding, used to write keys into the configuration text. Each 3-byte
// group gives four characters, and a short last group is padded. For example, 32 bytes make ten
// full groups plus two leftover bytes, giving 44 characters ending in one '='.
std::string base64(std::span<const uint8_t> in) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) |
                       (i + 1 < in.size() ? uint32_t{in[i + 1]} << 8 : 0) |
                       (i + 2 < in.size() ? uint32_t{in[i + 2]} : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

// What the run did, in order, across the adapter, the transport, the
// factories and the host plan.
class Journal {
 public:
  // Add and Take both lock mu_, so entries from any thread the doubles are called on stay whole.
  void Add(std::string entry) ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    entries_.push_back(std::move(entry));
  }
  // Swapping hands back everything added since the previous Take and leaves the journal empty.
  // Loops use this to check each run's steps on their own.
  std::vector<std::string> Take() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    std::vector<std::string> out;
    out.swap(entries_);
    return out;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> entries_ ORVANE_GUARDED_BY(mu_);
};

class RecordingTun final : public orvane::testing::MemoryTun {
 public:
  // Named "Orvane", so Name reports the adapter name runTunnel asked for. Name and Close each
  // leave a journal entry.
  explicit RecordingTun(Journal& j) : MemoryTun("Orvane"), journal_(j) {}
  base::Result<std::string> Name() override {
    journal_.Add("tun.Name");
    return MemoryTun::Name();
  }
  base::Error Close() override {
    journal_.Add("tun.Close");
    return MemoryTun::Close();
  }

 private:
  Journal& journal_;
};

class RecordingBind final : public orvane::testing::MemoryBind {
 public:
  // The client side of the memory network at 10.0.0.2. A set openErr_ makes Open fail after
  // journaling it, which is how the device's Up fails in TransportWillNotOpen.
  RecordingBind(orvane::testing::MemoryNetwork& net, Journal& j, base::Error openErr)
      : MemoryBind(net, *base::Addr::Parse("10.0.0.2")),
        journal_(j),
        openErr_(std::move(openErr)) {}
  base::Result<OpenResult> Open(uint16_t port) override {
    journal_.Add("bind.Open");
    if (openErr_) return openErr_;
    return MemoryBind::Open(port);
  }
  base::Error Close() override {
    // Journaled only when open, so a transport that was never opened adds no "bind.Close". For
    // example, runs refused by CheckSet end with "newBind".
    if (IsOpen()) journal_.Add("bind.Close");
    return MemoryBind::Close();
  }
  base::Error SetUnderlay(uint32_t ifIndex) override {
    // Journals the pin and reports success without pinning anything.
    journal_.Add("bind.SetUnderlay " + std::to_string(ifIndex));
    return {};
  }

 private:
  Journal& journal_;
  const base::Error openErr_;
};

// Space-separated, so an empty vector gives "" and the entry reads "pinned []".
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Records every step; answers the gateway and index queries as scripted.
class RecordingHost final : public HostNetwork {
 public:
  // gateway and ifIndex are public so tests can script the answers. An empty ifIndex makes
  // applyRoutes fail.
  explicit RecordingHost(Journal& j) : journal_(j) {}
  std::string defaultGateway() override {
    journal_.Add("host.defaultGateway");
    return gateway;
  }
  std::string ifaceIndex(const std::string& name) override {
    journal_.Add("host.ifaceIndex " + name);
    return ifIndex;
  }
  base::Error applyAddress(const std::string& ifName, const parsed& cfg) override {
    journal_.Add("host.applyAddress " + ifName + " " + cfg.address + " " + cfg.dns);
    return {};
  }
  void addEndpointRoute(const std::string& host, const std::string& gw) override {
    journal_.Add("host.addEndpointRoute " + host + " " + gw);
  }
  base::Error applyRoutes(const std::string& ifName, std::string index, const std::string& gw,
                          const TunnelRoutes& routes) override {
    journal_.Add("host.applyRoutes " + ifName + " " + index + " " + gw + " [" +
                 joined(routes.allowed) + "] pinned [" + joined(routes.pinned) + "]" +
                 (routes.blockIPv6 ? " no IPv6" : ""));
    if (index.empty()) return base::Errorf("no ifIndex for %s", ifName);
    return {};
  }
  void moveGateway(const std::string& endpointHost, const std::string& gw,
                   bool directPrefixes) override {
    journal_.Add("host.moveGateway " + endpointHost + " " + gw +
                 (directPrefixes ? " direct" : ""));
  }
  void cleanupNetwork(const std::string& endpointHost,
                      const std::vector<std::string>& allowed) override {
    journal_.Add("host.cleanupNetwork " + endpointHost + " [" + joined(allowed) + "]");
  }
  void undoLeftovers() override { journal_.Add("host.undoLeftovers"); }

  std::string gateway = "192.168.1.1";
  std::string ifIndex = "7";

 private:
  Journal& journal_;
};

class TunnelRunTest : public ::testing::Test {
 protected:
  // A fixed time zone keeps the controller log's stamps independent of the machine. Each test gets
  // its own mkdtemp directory for the runtime paths.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    char tmpl[] = "/tmp/orvane-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    paths_ = MakeRuntimePaths(dir_, "");
    ASSERT_FALSE(log_.OpenFile(paths_.log));

    // The server the run's device talks to, over the memory network.
    server_ = std::make_unique<device::TestDevice>(net_, "10.0.0.1", clock_);
    clientKey_ = device::testPrivateKey();
    ASSERT_FALSE(
        server_->device->IpcSet("listen_port=51820\npublic_key=" + clientKey_.publicKey().ToHex() +
                                "\nallowed_ip=100.64.0.2/32\n"));
    ASSERT_FALSE(server_->device->Up());

    // Journals the name and MTU before failing with createErr_. It keeps tun_ so tests can check
    // afterwards that the adapter was closed, and tun_ stays null when no adapter was made.
    platform_.createTUN = [this](const std::string& name,
                                 int mtu) -> base::Result<std::shared_ptr<tun::Device>> {
      journal_.Add("createTUN " + name + " " + std::to_string(mtu));
      if (createErr_) return createErr_;
      tun_ = std::make_shared<RecordingTun>(journal_);
      return std::shared_ptr<tun::Device>(tun_);
    };
    platform_.newLogger = [this] {
      journal_.Add("newLogger");
      // The first configuration line the device logs marks its IpcSet.
      auto ipcSetSeen = std::make_shared<std::atomic<bool>>(false);
      base::Logger::Sink verbose = [this, ipcSetSeen](std::string_view m) {
        if (m.starts_with("UAPI: ") && !ipcSetSeen->exchange(true)) journal_.Add("device.IpcSet");
      };
      return base::Logger(verbose, nullptr);
    };
    platform_.newBind = [this] {
      journal_.Add("newBind");
      return std::make_shared<RecordingBind>(net_, journal_, openErr_);
    };
    platform_.newDevice = [this](std::shared_ptr<tun::Device> t, std::shared_ptr<conn::Bind> b,
                                 base::Logger l) {
      journal_.Add("newDevice");
      return device::NewDevice(std::move(t), std::move(b), std::move(l), clock_);
    };
    platform_.host = &host_;
    platform_.resolve = [this](const std::string& name) -> base::Result<std::vector<base::Addr>> {
      journal_.Add("resolve " + name);
      auto it = names_.find(name);
      if (it == names_.end()) return base::Errorf("lookup %q: no such host", name);
      return it->second;
    };
    platform_.clock = &clock_;
    // Every wait the run makes must be UpPollInterval long. The hook runs before the clock moves,
    // so it sees the time of the sleep's start.
    platform_.sleep = [this](base::Duration d) {
      EXPECT_EQ(d, milliseconds(400));
      ++sleeps_;
      if (onSleep_) onSleep_();
      clock_.Advance(d);
    };
    platform_.log = &log_;
  }

  void TearDown() override {
    // The quit request set by RequestQuit outlives a run, so it is cleared here, or the next
    // test's run would stop at once.
    ClearQuitRequest();
    server_.reset();
    log_.Close();
    for (const std::string& p : {paths_.log, paths_.ready, paths_.stop, paths_.quit, paths_.conf}) {
      (void)RemoveFile(p);
    }
    ::rmdir(dir_.c_str());
  }

  // A configuration for this client and the server, with `extra` lines
  // replacing the defaults by key (an empty DNS is left out) or, for other
  // keys, ending [Interface], and `more` lines at the end of [Peer].
  void writeConf(std::map<std::string, std::string> extra = {}, const std::string& more = "") {
    std::map<std::string, std::string> v = {
        {"PrivateKey", base64(clientKey_.bytes)},
        {"Address", "100.64.0.2/32"},
        {"DNS", ""},
        {"PublicKey", base64(server_->PublicKey().bytes)},
        {"Endpoint", "10.0.0.1:51820"},
        {"AllowedIPs", "0.0.0.0/0"},
    };
    std::string interfaceMore;
    for (auto& [k, val] : extra) {
      if (v.count(k) != 0) {
        v[k] = val;
      } else {
        interfaceMore += k + " = " + val + "\n";
      }
    }
    std::string text = "[Interface]\nPrivateKey = " + v["PrivateKey"] +
                       "\nAddress = " + v["Address"] + "\n" +
                       (v["DNS"].empty() ? "" : "DNS = " + v["DNS"] + "\n") + interfaceMore +
                       "[Peer]\nPublicKey = " + v["PublicKey"] + "\nEndpoint = " + v["Endpoint"] +
                       "\nAllowedIPs = " + v["AllowedIPs"] + "\n" + more;
    ASSERT_FALSE(WriteFileOwnerOnly(paths_.conf, text));
  }

  // Uses the fixture's runtime paths for the configuration and the stop, ready and quit markers.
  base::Error run() {
    return runTunnel(platform_, paths_.conf, paths_.stop, paths_.ready, paths_.quit);
  }

  // While waiting for the handshake: returns once the server has received
  // the client's first transport message, which the client sends only after
  // completing the handshake. Once up: records the ready marker and creates
  // `marker`, or calls `end` instead.
  void serveUntil(const std::string& marker, std::function<void()> end = nullptr) {
    // The count is taken when serveUntil is called. Until the ready marker exists, each sleep
    // blocks until the server logs one more keepalive, so the handshake check after that sleep
    // finds the handshake done.
    const int seen = server_->log.Count("Receiving keepalive packet");
    onSleep_ = [this, marker, end, seen] {
      if (!fileExists(paths_.ready)) {
        ASSERT_TRUE(server_->log.WaitFor("Receiving keepalive packet", seen + 1));
        return;
      }
      // Records the marker's content, so an up run's journal shows "ready 1" between the routes
      // and the cleanup. The hook then repeats on every later sleep.
      base::Result<std::string> ready = ReadFile(paths_.ready);
      journal_.Add("ready " + (ready.ok() ? *ready : "<unreadable>"));
      if (end) {
        end();
      } else {
        ASSERT_FALSE(WriteFileOwnerOnly(marker, ""));
      }
    };
  }

  // Text after the last newline is not returned.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    base::Result<std::string> text = ReadFile(paths_.log);
    if (!text.ok()) return lines;
    size_t start = 0;
    // Each stamp "YYYY/MM/DD hh:mm:ss " is 20 bytes.
    for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      // Drop "YYYY/MM/DD hh:mm:ss ".
      lines.push_back(text->substr(start + 20, nl - start - 20));
    }
    return lines;
  }

  // Declaration order matters: journal_ and clock_ are initialized before host_ and log_, whose
  // initializers take them.
  orvane::testing::MemoryNetwork net_;
  orvane::testing::ManualClock clock_;
  std::unique_ptr<device::TestDevice> server_;
  device::NoisePrivateKey clientKey_;
  Journal journal_;
  RecordingHost host_{journal_};
  std::shared_ptr<RecordingTun> tun_;
  base::Error createErr_;
  base::Error openErr_;
  std::map<std::string, std::vector<base::Addr>> names_;
  int sleeps_ = 0;
  std::function<void()> onSleep_;
  ControllerLog log_{clock_};
  TunnelPlatform platform_;
  std::string dir_;
  RuntimePaths paths_;
};

// The prefix every run that reached the device shares.
const std::vector<std::string> throughDevice = {
    "host.defaultGateway", "newBind", "createTUN Orvane 1420", "tun.Name", "newLogger", "newDevice",
};

// Takes `a` by value and returns it with `b` appended.
std::vector<std::string> chained(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stop marker, a quit marker or a quit request (a stop signal) ends an
// up run alike.
TEST_F(TunnelRunTest, UpUntilMarkerThenUndoneInReverse) {
  // Three runs in one test: a stop marker, a quit marker, and a null pointer that stands for
  // RequestQuit from the sleep hook.
  for (const std::string* marker : {&paths_.stop, &paths_.quit, static_cast<std::string*>(nullptr)}) {
    SCOPED_TRACE(marker ? *marker : "quit request");
    writeConf();
    // Left over from before the run: must not end it.
    ASSERT_FALSE(WriteFileOwnerOnly(paths_.stop, ""));
    ASSERT_FALSE(WriteFileOwnerOnly(paths_.ready, "1"));
    if (marker) {
      serveUntil(*marker);
    } else {
      serveUntil("", RequestQuit);
    }

    const base::Error err = run();
    EXPECT_FALSE(err) << err.Text();

    // The undo runs in reverse: the network cleanup first, then the device's Close, which closes
    // the adapter and then the transport.
    EXPECT_EQ(journal_.Take(),
              chained(throughDevice, {
                                        "device.IpcSet",
                                        "bind.Open",
                                        "host.ifaceIndex Orvane",
                                        "host.applyAddress Orvane 100.64.0.2 1.1.1.1",
                                        "host.addEndpointRoute 10.0.0.1 192.168.1.1",
                                        "host.applyRoutes Orvane 7 192.168.1.1 "
                                        "[0.0.0.0/0] pinned [] no IPv6",
                                        "ready 1",
                                        "host.cleanupNetwork 10.0.0.1 [0.0.0.0/0]",
                                        "tun.Close",
                                        "bind.Close",
                                    }));
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"lan gateway 192.168.1.1 endpoint 10.0.0.1", "tun Orvane",
                                        "handshake ok", "tunnel up", "stop"}));
    EXPECT_FALSE(fileExists(paths_.ready));
    EXPECT_FALSE(fileExists(paths_.stop));
    // The run removes the stop and ready markers but leaves a quit marker in place.
    EXPECT_EQ(fileExists(paths_.quit), marker == &paths_.quit);
    EXPECT_TRUE(tun_->Events().Closed());
    (void)RemoveFile(paths_.quit);
    ClearQuitRequest();
    (void)RemoveFile(paths_.log);
    ASSERT_FALSE(log_.OpenFile(paths_.log));
    tun_.reset();
  }
}

TEST_F(TunnelRunTest, PacketsFlowWhileUp) {
  writeConf();
  // Once up, sends one packet into the client's adapter and expects the server's adapter to write
  // exactly that packet before the stop marker ends the run.
  onSleep_ = [this] {
    if (!fileExists(paths_.ready)) {
      ASSERT_TRUE(server_->log.WaitFor("Receiving keepalive packet"));
      return;
    }
    // 100.64.0.2 -> 100.64.0.1, a minimal IPv4 header.
    std::vector<uint8_t> packet = {0x45, 0, 0,   20, 0, 0, 0,   0,  64, 253,
                                   0,    0, 100, 64, 0, 2, 100, 64, 0,  1};
    ASSERT_TRUE(tun_->InjectPacket(packet));
    std::vector<orvane::testing::MemoryTun::Packet> got = server_->tun->TakeWritten(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], packet);
    ASSERT_FALSE(WriteFileOwnerOnly(paths_.stop, ""));
  };
  EXPECT_FALSE(run());
}

// The system's routes as a test scripts them: each wait first asks the
// script, which says whether routes changed; else the clock moves by the
// whole wait.
class ScriptedRoutes final : public RouteWatcher {
 public:
  // routes_ is a reference, so the script's edits to the test's vector show in the next
  // DefaultRoutes.
  ScriptedRoutes(orvane::testing::ManualClock& clock, std::vector<DefaultRoute>& routes,
                 std::function<bool()> script)
      : clock_(clock), routes_(routes), script_(std::move(script)) {}
  // Stands in for the up loop's poll: while a follower exists the run waits here instead of
  // calling platform.sleep. A quiet wait advances the manual clock by the full timeout.
  bool Wait(base::Duration timeout) override {
    if (script_()) return true;
    clock_.Advance(timeout);
    return false;
  }
  std::vector<DefaultRoute> DefaultRoutes() override { return routes_; }

 private:
  orvane::testing::ManualClock& clock_;
  std::vector<DefaultRoute>& routes_;
  std::function<bool()> script_;
};

// Pinned to the best default route off the adapter from the start; when
// that route moves, the gateway routes follow, the transport is pinned
// anew and the peer hears from the client at once; the run stays up.
TEST_F(TunnelRunTest, FollowsTheNetworkUnderneathWhileUp) {
  writeConf();
  std::vector<DefaultRoute> routes = {{"100.64.0.1", 7, "Orvane", 0, true, {}},
                                      {"192.168.1.1", 2, "eth0", 100, true, {}},
                                      {"10.9.0.1", 3, "wlan0", 600, true, {}}};
  int waits = 0;
  int keepalives = 0;
  auto script = [&]() -> bool {
    ++waits;
    EXPECT_TRUE(fileExists(paths_.ready)) << "only while up";
    // The first wait while up removes eth0 and reports a change. The follower then picks wlan0,
    // pins index 3 and moves the gateway routes to 10.9.0.1.
    if (waits == 1) {
      keepalives = server_->log.Count("Receiving keepalive packet");
      routes.erase(routes.begin() + 1);  // eth0 went
      return true;
    }
    // The run is stopped only after the server logs a keepalive newer than the one counted at the
    // first wait, which is the nudge after the move.
    if (server_->log.Count("Receiving keepalive packet") > keepalives) {
      EXPECT_FALSE(WriteFileOwnerOnly(paths_.stop, ""));
    } else if (waits > 10) {
      // The nudge went out: the server hears it without more waits.
      EXPECT_TRUE(server_->log.WaitFor("Receiving keepalive packet", keepalives + 1));
    }
    return false;
  };
  platform_.newRouteWatcher = [&]() -> base::Result<std::unique_ptr<RouteWatcher>> {
    journal_.Add("newRouteWatcher");
    return std::unique_ptr<RouteWatcher>(std::make_unique<ScriptedRoutes>(clock_, routes, script));
  };
  // An empty `end` leaves ending the run to the script. The hook only serves the handshake wait,
  // which still uses platform.sleep.
  serveUntil("", [] {});
  const base::Error err = run();
  EXPECT_FALSE(err) << err.Text();
  // The steps about the network underneath, in order.
  std::vector<std::string> steps;
  for (std::string& e : journal_.Take()) {
    // "bind." keeps Open, SetUnderlay and Close. Other steps are dropped, and each entry is kept
    // at most once.
    for (const char* step : {"newRouteWatcher", "bind.", "host.addEndpointRoute", "host.moveGateway",
                             "host.cleanupNetwork"}) {
      if (e.starts_with(step)) {
        steps.push_back(std::move(e));
        break;
      }
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "bind.Open",
                       "newRouteWatcher",
                       "bind.SetUnderlay 2",
                       "host.addEndpointRoute 10.0.0.1 192.168.1.1",
                       "bind.SetUnderlay 3",
                       "host.moveGateway 10.0.0.1 10.9.0.1 direct",
                       "host.cleanupNetwork 10.0.0.1 [0.0.0.0/0]",
                       "bind.Close",
                   }));
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "lan gateway 192.168.1.1 endpoint 10.0.0.1", "tun Orvane",
                            "handshake ok", "tunnel up",
                            "network changed: gateway 192.168.1.1 via eth0 -> gateway 10.9.0.1 via wlan0",
                            "stop"}));
}

TEST_F(TunnelRunTest, SecretsStayOutOfTheControllerLog) {
  // A failed run whose key text is not base-64. Neither the notes nor any other line may echo the
  // bad value.
  writeConf({{"PrivateKey", "not base64!"}});
  const base::Error err = run();
  ASSERT_TRUE(err);
  for (const std::string& line : logLines())
    EXPECT_EQ(line.find("not base64"), std::string::npos) << line;

  // A full up run: the log holds neither the base-64 nor the hex form of the client's private key.
  writeConf();
  serveUntil(paths_.stop);
  ASSERT_FALSE(run());
  base::Result<std::string> text = ReadFile(paths_.log);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find(base64(clientKey_.bytes)), std::string::npos);
  EXPECT_EQ(text->find(clientKey_.ToHex()), std::string::npos);
}

class TunnelRunFailureTest;

struct FailureCase {
  std::string name;
  std::map<std::string, std::string> conf;  // replaced keys; "-" removes the file
  std::function<void(TunnelRunFailureTest&)> arrange;
  std::string err;  // exact, or a prefix when it ends with "..."
  std::vector<std::string> journal;
};

// Lets gtest print a case by its name instead of its fields.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The accessors expose protected fixture state to the `arrange` lambdas, which are defined outside
// the class.
class TunnelRunFailureTest : public TunnelRunTest,
                             public ::testing::WithParamInterface<FailureCase> {
 public:
  void setCreateErr(base::Error e) { createErr_ = std::move(e); }
  void setOpenErr(base::Error e) { openErr_ = std::move(e); }
  RecordingHost& host() { return host_; }
  void setOnSleep(std::function<void()> f) { onSleep_ = std::move(f); }
  const RuntimePaths& paths() const { return paths_; }
  int sleeps() const { return sleeps_; }
  device::TestDevice& server() { return *server_; }
};

// The steps from the device's configuration up to the endpoint route, shared by the runs that
// failed while waiting for the handshake.
const std::vector<std::string> afterUp = {
    "device.IpcSet",
    "bind.Open",
    "host.ifaceIndex Orvane",
    "host.applyAddress Orvane 100.64.0.2 1.1.1.1",
    "host.addEndpointRoute 10.0.0.1 192.168.1.1",
};
// What such a run undoes, in the order runTunnel's undo objects run.
const std::vector<std::string> undone = {
    "host.cleanupNetwork 10.0.0.1 [0.0.0.0/0]",
    "tun.Close",
    "bind.Close",
};

TEST_P(TunnelRunFailureTest, LeavesNothingBehind) {
  const FailureCase& c = GetParam();
  if (c.conf.count("-") != 0) {
    (void)RemoveFile(paths().conf);
  } else {
    writeConf(c.conf);
  }
  if (c.arrange) c.arrange(*this);
  // A ready marker present before every run must be gone after every failure.
  ASSERT_FALSE(WriteFileOwnerOnly(paths().ready, "1"));

  const base::Error err = run();

  ASSERT_TRUE(err);
  // A trailing "..." makes the rest a prefix. When that prefix contains ": ", the error must also
  // wrap a cause.
  if (c.err.ends_with("...")) {
    EXPECT_TRUE(err.Text().starts_with(c.err.substr(0, c.err.size() - 3))) << err.Text();
    if (c.err.find(": ") != std::string::npos) {
      EXPECT_TRUE(err.Unwrap()) << "the cause stays reachable";
    }
  } else {
    EXPECT_EQ(err.Text(), c.err);
  }
  EXPECT_EQ(journal_.Take(), c.journal);
  EXPECT_FALSE(fileExists(paths().ready));
  // tun_ is null when the run failed before an adapter was made.
  if (tun_) {
    EXPECT_TRUE(tun_->Events().Closed()) << "adapter closed";
  }
}

INSTANTIATE_TEST_SUITE_P(EachStep, TunnelRunFailureTest,
                         ::testing::Values(FailureCase{"ConfigUnreadable",
                                                       {{"-", ""}},
                                                       nullptr,
                                                       "open ...",
                                                       {}},
                                           FailureCase{"ConfigIncomplete",
                                                       {{"Address", ""}},
                                                       nullptr,
                                                       "incomplete config",
                                                       {}},
                                           FailureCase{
                                               "AdapterCreation",
                                               {},
                                               [](TunnelRunFailureTest& f) {
                                                 // createTUN journals its call before failing, and
                                                 // nothing is undone because no device exists yet.
                                                 f.setCreateErr(base::Error::New("no tun"));
                                               },
                                               "CreateTUN: no tun",
                                               {"host.defaultGateway", "newBind", "createTUN Orvane 1420"}},
                                           // Found before the adapter is made.
                                           FailureCase{"KeyNotBase64",
                                                       {{"PublicKey", "%%%%"}},
                                                       nullptr,
                                                       "illegal base64 data at input byte 0",
                                                       {"host.defaultGateway"}},
                                           FailureCase{"KeyRejectedByEngine",
                                                       {{"PrivateKey", "AAAA"}},
                                                       nullptr,
                                                       "IpcSet: IPC error -22...",
                                                       {"host.defaultGateway", "newBind"}},
                                           FailureCase{
                                               "HostNameNotResolved",
                                               {{"Endpoint", "vpn.invalid:51820"}},
                                               nullptr,
                                               "IpcSet: IPC error -22...",
                                               {"host.defaultGateway", "resolve vpn.invalid",
                                                "newBind"}},
                                           FailureCase{
                                               "TransportWillNotOpen",
                                               {},
                                               [](TunnelRunFailureTest& f) {
                                                 // The failure surfaces as the device's Up error. The
                                                 // adapter is closed, but the transport has no
                                                 // "bind.Close" because it never opened, and the host
                                                 // is never touched.
                                                 f.setOpenErr(base::Error::New("port busy"));
                                               },
                                               "Up: ...",
                                               chained(throughDevice,
                                                      {"device.IpcSet", "bind.Open", "tun.Close"})},
                                           FailureCase{
                                               "StopDuringHandshake",
                                               {{"PublicKey", base64(std::vector<uint8_t>(32, 9))}},
                                               [](TunnelRunFailureTest& f) {
                                                 f.setOnSleep([&f] {
                                                   // The third sleep of the handshake wait creates the
                                                   // stop marker.
                                                   if (f.sleeps() == 3) {
                                                     ASSERT_FALSE(
                                                         WriteFileOwnerOnly(f.paths().stop, ""));
                                                   }
                                                 });
                                               },
                                               "stopped",
                                               chained(chained(throughDevice, afterUp), undone)},
                                           FailureCase{
                                               "QuitDuringHandshake",
                                               {{"PublicKey", base64(std::vector<uint8_t>(32, 9))}},
                                               [](TunnelRunFailureTest& f) {
                                                 f.setOnSleep([&f] {
                                                   ASSERT_FALSE(
                                                       WriteFileOwnerOnly(f.paths().quit, ""));
                                                 });
                                               },
                                               "stopped",
                                               chained(chained(throughDevice, afterUp), undone)},
                                           FailureCase{
                                               "QuitRequestDuringHandshake",
                                               {{"PublicKey", base64(std::vector<uint8_t>(32, 9))}},
                                               [](TunnelRunFailureTest& f) {
                                                 // The flag is set on every sleep of the handshake
                                                 // wait.
                                                 f.setOnSleep(RequestQuit);
                                               },
                                               "stopped",
                                               chained(chained(throughDevice, afterUp), undone)},
                                           FailureCase{
                                               "NoHandshake",
                                               {{"PublicKey", base64(std::vector<uint8_t>(32, 9))}},
                                               nullptr,
                                               "handshake timeout",
                                               chained(chained(throughDevice, afterUp), undone)},
                                           FailureCase{"NoInterfaceIndex",
                                                       {},
                                                       [](TunnelRunFailureTest& f) {
                                                         // The handshake completes through the sleep hook, so
                                                         // the failure comes from applyRoutes after the wait.
                                                         f.host().ifIndex = "";
                                                         f.setOnSleep([&f] {
                                                           ASSERT_TRUE(f.server().log.WaitFor(
                                                               "Receiving keepalive packet"));
                                                         });
                                                       },
                                                       "routes: no ifIndex for Orvane",
                                                       chained(chained(throughDevice,
                                                                     {"device.IpcSet", "bind.Open",
                                                                      "host.ifaceIndex Orvane",
                                                                      "host.applyAddress Orvane "
                                                                      "100.64.0.2 1.1.1.1",
                                                                      "host.addEndpointRoute "
                                                                      "10.0.0.1 192.168.1.1",
                                                                      "host.applyRoutes Orvane  "
                                                                      "192.168.1.1 [0.0.0.0/0] "
                                                                      "pinned [] no IPv6"}),
                                                              undone)}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           // The case names double as test names, so each must be a valid gtest
                           // name.
                           return info.param.name;
                         });

TEST_F(TunnelRunTest, HandshakeTimeoutIsFifteenSecondsOfPolls) {
  writeConf({{"PublicKey", base64(std::vector<uint8_t>(32, 9))}});
  const base::Duration start = clock_.Now();
  EXPECT_EQ(run().Text(), "handshake timeout");
  // 38 polls of 400 ms are 15.2 s; 37 would be 14.8 s, under the 15 s limit.
  EXPECT_EQ(sleeps_, 38);
  EXPECT_GE(clock_.Now() - start, std::chrono::seconds(15));
}

TEST_F(TunnelRunTest, HostNameEndpointReachesTheEngineAsItsAddress) {
  // The name resolves to an IPv6 and an IPv4 address. The IPv4 one is used for the endpoint route,
  // the cleanup and the log, though it comes second.
  names_["vpn.test"] = {*base::Addr::Parse("2001:db8::1"), *base::Addr::Parse("10.0.0.1")};
  writeConf({{"Endpoint", "vpn.test:51820"}});
  serveUntil(paths_.stop);
  ASSERT_FALSE(run());
  const std::vector<std::string> j = journal_.Take();
  EXPECT_NE(std::find(j.begin(), j.end(), "host.addEndpointRoute 10.0.0.1 192.168.1.1"), j.end());
  EXPECT_NE(std::find(j.begin(), j.end(), "host.cleanupNetwork 10.0.0.1 [0.0.0.0/0]"), j.end());
  EXPECT_EQ(logLines().at(0), "lan gateway 192.168.1.1 endpoint 10.0.0.1");
}

// The reader's notes reach the log before the run fails, and nothing of
// the host is touched.
TEST_F(TunnelRunTest, ConfigurationNotesComeFirst) {
  // "privatekey" in lower case is ignored, so [Interface] has no PrivateKey. Parsing fails before
  // the gateway is even read, leaving the journal empty.
  ASSERT_FALSE(WriteFileOwnerOnly(paths_.conf,
                                  "[Interface]\nprivatekey = " + base64(clientKey_.bytes) +
                                      "\nAddress = 100.64.0.2/32\n[Peer]\nPublicKey = " +
                                      base64(server_->PublicKey().bytes) +
                                      "\nEndpoint = 10.0.0.1:51820\n"));
  EXPECT_EQ(run().Text(), "incomplete config");
  EXPECT_EQ(journal_.Take(), std::vector<std::string>{});
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{
                "config: line 2: \"privatekey\" ignored: key names are case-sensitive (PrivateKey)",
                "config: no PrivateKey in [Interface]: line 2 has \"privatekey\"; key names are "
                "case-sensitive"}));
}

TEST_F(TunnelRunTest, BadKeyIsNamedAndNoAdapterIsMade) {
  // 40 valid characters and then '%': the decoder's error names byte 40.
  writeConf({{"PublicKey", std::string(40, 'A') + "%%%%"}});
  EXPECT_EQ(run().Text(), "illegal base64 data at input byte 40");
  EXPECT_EQ(journal_.Take(), std::vector<std::string>{"host.defaultGateway"});
  EXPECT_EQ(tun_, nullptr);
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "config: PublicKey: illegal base64 data at input byte 40",
                            "lan gateway 192.168.1.1 endpoint 10.0.0.1"}));
}

// The engine's own refusal of the configuration text, found before the
// adapter is made: nothing appears and vanishes.
TEST_F(TunnelRunTest, TextTheEngineRefusesMakesNoAdapter) {
  struct Case {
    std::map<std::string, std::string> conf;
    std::string more;
    std::string err;
  };
  const std::string slice = "hex string does not fit the slice";
  // Each text passes the configuration reader but is refused by CheckSet. So every run stops after
  // "newBind", and tun_ stays null from the start.
  const std::vector<Case> cases = {
      {{{"PrivateKey", "AAAA"}}, "", "IpcSet: IPC error -22: failed to set private_key: " + slice},
      {{{"PublicKey", base64(std::vector<uint8_t>(16, 1))}},
       "",
       "IpcSet: IPC error -22: failed to get peer by public key: " + slice},
      {{}, "PresharedKey = " + base64(std::vector<uint8_t>(31, 2)) + "\n",
       "IpcSet: IPC error -22: failed to set preshared key: " + slice},
      {{{"Endpoint", "10.0.0.1"}},
       "",
       "IpcSet: IPC error -22: failed to set endpoint 10.0.0.1: ParseAddrPort(\"10.0.0.1\"): missing port"},
      {{{"AllowedIPs", "10.0.0.0/33"}},
       "",
       "IpcSet: IPC error -22: failed to set allowed ip: ParsePrefix(\"10.0.0.0/33\"): bad bits after slash: "
       "\"33\""},
      {{{"S1", "1868"}},
       "",
       "IpcSet: IPC error -22: init header size(148) + junkSize:1868; should be smaller than maxSegmentSize: "
       "2016"},
      {{{"H1", "5"}, {"H2", "5"}},
       "",
       "IpcSet: IPC error -22: magic headers should differ; got: init:5; recv:5; unde:3; tran:4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    writeConf(c.conf, c.more);
    EXPECT_EQ(run().Text(), c.err);
    EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"host.defaultGateway", "newBind"}));
    EXPECT_EQ(tun_, nullptr);
  }
}

// A name that does not resolve is logged with the lookup's own error; the
// run goes on with the name, which the engine refuses.
TEST_F(TunnelRunTest, UnresolvedHostLogsTheLookupError) {
  // The lookup's error is logged first, then the gateway line with the name as written.
  writeConf({{"Endpoint", "vpn.invalid:51820"}});
  EXPECT_TRUE(run().Text().starts_with("IpcSet: IPC error -22: "));
  const std::vector<std::string> lines = logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "lookup \"vpn.invalid\": no such host");
  EXPECT_EQ(lines[1], "lan gateway 192.168.1.1 endpoint vpn.invalid");

  names_["v6only.test"] = {*base::Addr::Parse("2001:db8::1")};
  (void)RemoveFile(paths_.log);
  ASSERT_FALSE(log_.OpenFile(paths_.log));
  writeConf({{"Endpoint", "v6only.test:51820"}});
  EXPECT_TRUE(run());
  EXPECT_EQ(logLines().at(0), "lookup \"v6only.test\": no IPv4 address");
}

// The server holds a preshared key for this client, so only a client that
// uses it completes a handshake; the key never reaches the log.
TEST_F(TunnelRunTest, PresharedKeyReachesTheEngine) {
  std::vector<uint8_t> psk(32);
  // Bytes 0xa0 through 0xbf, held by the server for this client's peer. A client without them
  // would not complete a handshake.
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0xa0 + i);
  std::string pskHex;
  for (uint8_t b : psk) pskHex += base::Sprintf("%02x", b);
  ASSERT_FALSE(server_->device->IpcSet("public_key=" + clientKey_.publicKey().ToHex() +
                                       "\npreshared_key=" + pskHex + "\n"));
  writeConf({}, "PresharedKey = " + base64(psk) + "\n");
  serveUntil(paths_.stop);
  const base::Error err = run();
  EXPECT_FALSE(err) << err.Text();
  base::Result<std::string> text = ReadFile(paths_.log);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("tunnel up"), std::string::npos) << *text;
  EXPECT_EQ(text->find(base64(psk)), std::string::npos);
  EXPECT_EQ(text->find(pskHex), std::string::npos);
}

// A full tunnel pins its DNS server and network when a direct prefix covers
// them, and blocks IPv6.
TEST_F(TunnelRunTest, FullTunnelRoutesComeFromTheConfiguration) {
  writeConf({{"Address", "10.77.0.2/24"}, {"DNS", "172.16.5.53"}});
  serveUntil(paths_.stop);
  ASSERT_FALSE(run());
  const std::vector<std::string> j = journal_.Take();
  EXPECT_NE(std::find(j.begin(), j.end(),
                      "host.applyRoutes Orvane 7 192.168.1.1 [0.0.0.0/0] pinned [10.77.0.0/24 "
                      "172.16.5.53/32] no IPv6"),
            j.end())
      << joined(j);
}

TEST_F(TunnelRunTest, WithoutGatewayNoEndpointRoute) {
  // An empty gateway drops the endpoint route, and applyRoutes gets an empty gateway, shown as a
  // double space. With AllowedIPs not a full tunnel, no prefixes are pinned and IPv6 is not
  // blocked.
  host_.gateway = "";
  writeConf({{"AllowedIPs", "100.64.0.0/24"}});
  serveUntil(paths_.stop);
  ASSERT_FALSE(run());
  EXPECT_EQ(journal_.Take(),
            chained(throughDevice, {
                                      "device.IpcSet",
                                      "bind.Open",
                                      "host.ifaceIndex Orvane",
                                      "host.applyAddress Orvane 100.64.0.2 1.1.1.1",
                                      "host.applyRoutes Orvane 7  [100.64.0.0/24] pinned []",
                                      "ready 1",
                                      "host.cleanupNetwork 10.0.0.1 [100.64.0.0/24]",
                                      "tun.Close",
                                      "bind.Close",
                                  }));
  EXPECT_EQ(logLines().at(0), "lan gateway  endpoint 10.0.0.1");
}

}  // namespace
}  // namespace orvane::helper
