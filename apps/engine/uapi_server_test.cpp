// The configuration socket against a device over the memory transport and
// adapter: replies byte for byte, bad input that leaves the connection and
// the server usable, clients that do not block each other, the socket
// file's mode, its removal, and Close with clients still connected.

#include "apps/engine/uapi_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/device/device_test_util.h"
#include "testing/manual_clock.h"

namespace orvane::engine {
namespace {

const std::string kPeerKey(64, 'b');

// A connected client that gives up after the test's wait time instead of
// hanging a broken test.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    timeval tv{};
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(orvane::testing::DefaultTestWait).count();
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything up to and including the next "errno=N\n\n"; what came so far
  // if the server closed or the wait ran out.
  std::string ReadReply() {
    std::string out;
    for (;;) {
      const size_t at = pending_.find("errno=");
      if (at != std::string::npos) {
        const size_t end = pending_.find("\n\n", at);
        if (end != std::string::npos) {
          out = pending_.substr(0, end + 2);
          pending_.erase(0, end + 2);
          return out;
        }
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::exchange(pending_, std::string());
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string Request(std::string_view data) { return Send(data) ? ReadReply() : std::string(); }

  // Waits for the server to close the connection: true at the end of the
  // stream, false if data came or the wait ran out.
  bool ClosedByServer() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  // Sends nothing more; the server sees the end of the input.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // Everything the server sent until it closed; nullopt if the wait ran out
  // first.
  std::optional<std::string> ReadToEnd() {
    std::string out = std::exchange(pending_, std::string());
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) return std::nullopt;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

class UapiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-uapi-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    dir = tmp + "/wireguard";
    path = dir + "/orv0.sock";
    dev = std::make_unique<device::TestDevice>(network, "10.0.0.1", clock);
  }

  void TearDown() override {
    server.reset();
    dev.reset();
    std::filesystem::remove_all(tmp);
  }

  void listen(UapiServer::Limits limits = {}) {
    auto s = UapiServer::Listen(path, *dev->device, dev->log.Logger(), limits);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server = std::move(*s);
  }

  std::string deviceText() {
    auto text = dev->device->IpcGet();
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
  }

  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  std::unique_ptr<device::TestDevice> dev;
  std::unique_ptr<UapiServer> server;
  std::string tmp, dir, path;
};

TEST_F(UapiServerTest, GetRepliesWithTheDeviceTextThenErrnoZero) {
  ASSERT_FALSE(dev->device->IpcSet("public_key=" + kPeerKey + "\nallowed_ip=10.9.0.0/24\n"));
  listen();
  Client c(path);
  ASSERT_TRUE(c.connected());
  const std::string want = deviceText() + "errno=0\n\n";
  EXPECT_NE(want.find("allowed_ip=10.9.0.0/24\n"), std::string::npos);
  EXPECT_EQ(c.Request("get=1\n\n"), want);
  // The connection serves one request after another.
  EXPECT_EQ(c.Request("get=1\n\n"), want);
}

TEST_F(UapiServerTest, SetAppliesTheTransaction) {
  listen();
  Client c(path);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.Request("set=1\npublic_key=" + kPeerKey + "\nallowed_ip=10.7.0.0/16\n\n"), "errno=0\n\n");
  EXPECT_NE(deviceText().find("allowed_ip=10.7.0.0/16\n"), std::string::npos);
  // Lines after the empty line belong to the next request.
  EXPECT_EQ(c.Request("set=1\nreplace_peers=true\n\nget=1\n\n"), "errno=0\n\n");
  EXPECT_EQ(c.ReadReply(), deviceText() + "errno=0\n\n");
  EXPECT_EQ(deviceText().find("public_key="), std::string::npos);
}

constexpr char kBinary[] = "set=1\n\x01\x02\xff\x00=\n\n";

struct BadCase {
  const char* name;
  std::string request;
  int wantErrno;
};

TEST_F(UapiServerTest, BadInputGetsItsErrnoAndTheConnectionStaysUsable) {
  const std::string huge(MaxLineLength + 10, 'x');
  const std::vector<BadCase> cases = {
      {"unknown device key", "set=1\nbogus=1\n\n", -22},
      {"invalid value", "set=1\nlisten_port=70000\n\n", -22},
      {"line without =", "set=1\ngarbage\n\n", -71},
      {"error before more lines", "set=1\nnope\nlisten_port=1\nfwmark=1\n\n", -71},
      {"huge value line", "set=1\nprivate_key=" + huge + "\nlisten_port=1\n\n", -5},
      {"huge line without line feed yet", "set=1\n" + huge + huge + "\n\n", -5},
      {"unknown operation", "hello\nworld\n\n", -22},
      {"huge operation", huge + "\n\n", -5},
      {"get with a second line", "get=1\nx=1\n\n", -22},
      {"binary key", std::string(kBinary, sizeof kBinary - 1), -22},
  };
  listen();
  Client c(path);
  ASSERT_TRUE(c.connected());
  const std::string before = deviceText();
  for (const auto& bc : cases) {
    SCOPED_TRACE(bc.name);
    EXPECT_EQ(c.Request(bc.request), "errno=" + std::to_string(bc.wantErrno) + "\n\n");
    EXPECT_EQ(c.Request("get=1\n\n"), before + "errno=0\n\n");
  }
  Client other(path);
  ASSERT_TRUE(other.connected());
  EXPECT_EQ(other.Request("get=1\n\n"), before + "errno=0\n\n");
}

TEST_F(UapiServerTest, AStalledClientBlocksNobody) {
  listen();
  Client stalled(path);
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.Send("set=1\npublic_key=" + kPeerKey + "\nallowed_ip=10.5.0.0/24\n"));

  Client other(path);
  ASSERT_TRUE(other.connected());
  const std::string reply = other.Request("get=1\n\n");
  EXPECT_EQ(reply.find("allowed_ip=10.5.0.0/24"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.size() - 9), "errno=0\n\n");
  EXPECT_EQ(other.Request("set=1\nreplace_peers=true\n\n"), "errno=0\n\n");

  // The stalled request is applied whole once it is complete.
  EXPECT_EQ(stalled.Request("\n"), "errno=0\n\n");
  EXPECT_NE(deviceText().find("allowed_ip=10.5.0.0/24\n"), std::string::npos);
}

TEST_F(UapiServerTest, SocketIsOwnerOnlyWhateverTheUmask) {
  const mode_t old = ::umask(0);
  listen();
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UapiServerTest, RemovingTheSocketFileNotifies) {
  listen();
  EXPECT_FALSE(server->Removed().HasBeenNotified());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(server->Removed().WaitForNotificationWithTimeout(orvane::testing::DefaultTestWait));
}

TEST_F(UapiServerTest, StaleSocketIsReplacedAndALiveOneRefused) {
  listen();
  auto second = UapiServer::Listen(path, *dev->device, dev->log.Logger(), {});
  EXPECT_FALSE(second.ok());

  // A file left by a server that died: no one answers on it.
  server.reset();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  listen();
  Client c(path);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.Request("get=1\n\n").substr(0, 12), "private_key=");
}

TEST_F(UapiServerTest, ConnectionsBeyondTheLimitAreRefusedWithALogLine) {
  listen({.maxConnections = 2});
  Client first(path);
  Client second(path);
  // Both are being served before the third comes.
  EXPECT_EQ(first.Request("get=1\n\n").substr(0, 12), "private_key=");
  EXPECT_EQ(second.Request("get=1\n\n").substr(0, 12), "private_key=");
  Client third(path);
  ASSERT_TRUE(third.connected());
  EXPECT_TRUE(third.ClosedByServer());
  EXPECT_TRUE(dev->log.WaitFor("E UAPI: 2 connections are being served; refusing another"));
  EXPECT_EQ(first.Request("get=1\n\n").substr(0, 12), "private_key=");
}

TEST_F(UapiServerTest, AClientThatSaysNothingIsClosed) {
  listen({.idleTimeout = std::chrono::milliseconds(50)});
  Client silent(path);
  Client midRequest(path);
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(midRequest.Send("set=1\nlisten_port=1"));
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(midRequest.ClosedByServer());
  EXPECT_TRUE(dev->log.WaitFor("V UAPI: closing a connection silent for 50 ms", 2));
  // The half-sent request was never applied.
  EXPECT_EQ(deviceText().find("listen_port="), std::string::npos);
}

TEST_F(UapiServerTest, ARequestCutShortAppliesNothing) {
  listen();
  const std::string request =
      "set=1\nlisten_port=51999\npublic_key=" + kPeerKey + "\nallowed_ip=192.168.1.0/24\r\nallowed_ip=10.1.0.0/16\n\n";
  const std::string before = deviceText();
  // Every prefix, up to all of it but the final line feed: whatever lines
  // are whole by then, the request has not ended.
  for (size_t cut = 0; cut < request.size(); ++cut) {
    SCOPED_TRACE(::testing::Message() << "cut after " << cut << " bytes: " << request.substr(0, cut));
    Client c(path);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(request.substr(0, cut)));
    c.CloseWrite();
    const std::optional<std::string> reply = c.ReadToEnd();
    ASSERT_TRUE(reply.has_value());
    // An operation cut short is none it knows; a set cut short gets no
    // answer at all.
    EXPECT_EQ(*reply, cut > 0 && cut < 5 ? "errno=-22\n\n" : "");
    ASSERT_EQ(deviceText(), before);
  }
  // Cut short after a line too long to apply.
  {
    Client c(path);
    ASSERT_TRUE(c.Send("set=1\nlisten_port=51999\n" + std::string(MaxLineLength + 10, 'x') + "\n"));
    c.CloseWrite();
    EXPECT_EQ(c.ReadToEnd(), "");
    EXPECT_EQ(deviceText(), before);
  }

  Client c(path);
  EXPECT_EQ(c.Request(request), "errno=0\n\n");
  const std::string after = deviceText();
  for (const char* line : {"listen_port=51999\n", "allowed_ip=192.168.1.0/24\n", "allowed_ip=10.1.0.0/16\n"}) {
    EXPECT_NE(after.find(line), std::string::npos) << line;
  }
}

TEST_F(UapiServerTest, AClientThatLeavesItsRepliesUnreadIsClosed) {
  ASSERT_FALSE(dev->device->IpcSet("public_key=" + kPeerKey + "\nallowed_ip=10.9.0.0/24\n"));
  listen({.replyTimeout = std::chrono::milliseconds(50)});
  const std::string reply = deviceText() + "errno=0\n\n";
  // Far more replies than the socket holds.
  constexpr size_t asked = 4000;
  std::string gets;
  for (size_t i = 0; i < asked; ++i) gets += "get=1\n\n";
  ASSERT_GT(asked * reply.size(), size_t{1} << 20);

  Client deaf(path);
  ASSERT_TRUE(deaf.connected());
  ASSERT_TRUE(deaf.Send(gets));
  EXPECT_TRUE(dev->log.WaitFor("V UAPI: closing a connection that left its reply unread for 50 ms"));
  // What it was sent ends before all it asked for.
  const std::optional<std::string> got = deaf.ReadToEnd();
  ASSERT_TRUE(got.has_value());
  EXPECT_LT(got->size(), asked * reply.size());
  EXPECT_EQ(got->substr(0, reply.size()), reply);

  Client other(path);
  EXPECT_EQ(other.Request("get=1\n\n"), reply);
}

TEST_F(UapiServerTest, CloseEndsConnectedClientsAndRemovesTheFile) {
  listen();
  Client idle(path);
  Client midRequest(path);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(midRequest.connected());
  ASSERT_TRUE(midRequest.Send("set=1\nlisten_port=1"));
  // Both connections are being served before Close.
  EXPECT_EQ(idle.Request("get=1\n\n").substr(0, 12), "private_key=");
  server->Close();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(idle.ReadReply(), "");
  EXPECT_EQ(midRequest.ReadReply(), "");
}

}  // namespace
}  // namespace orvane::engine
