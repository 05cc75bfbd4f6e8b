#include "testing/rio_double_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/windows/winsock.h"

namespace orvane::testing {
namespace {

using ::testing::IsEmpty;
namespace rio = conn::winrio;

constexpr DWORD bufferBytes = 4096;

// One UDP socket on loopback with a request queue over the double, its
// completion queue on a port, and one registered buffer with a receive
// posted into it: what a ring bind holds, in small.
struct RingParts {
  explicit RingParts(RioDouble& d) : table(d.Table()) {
    EXPECT_EQ(base::StartWinsock(), 0);
    sock = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, rio::wsaFlagRegisteredIo);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    rio::RioNotificationCompletion n{};
    n.Type = rio::RioIocpCompletion;
    n.Iocp.IocpHandle = port;
    n.Iocp.Overlapped = &overlapped;
    cq = table.RIOCreateCompletionQueue(8, &n);
    memory = static_cast<char*>(::VirtualAlloc(nullptr, bufferBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    id = table.RIORegisterBuffer(memory, bufferBytes);
    rq = table.RIOCreateRequestQueue(sock, 4, 1, 4, 1, cq, cq, nullptr);
    EXPECT_NE(rq, rio::invalidRq);
    rio::RioBuf data{id, 64, bufferBytes - 64};
    rio::RioBuf addr{id, 0, 32};
    EXPECT_TRUE(table.RIOReceiveEx(rq, &data, 1, nullptr, &addr, nullptr, nullptr, 0, memory));
  }

  const rio::RioFunctionTable& table;
  SOCKET sock = INVALID_SOCKET;
  HANDLE port = nullptr;
  OVERLAPPED overlapped{};
  rio::RioCq cq = rio::invalidCq;
  char* memory = nullptr;
  rio::RioBufferId id = rio::invalidBufferId;
  rio::RioRq rq = rio::invalidRq;
};

enum class Step { CloseSocket, CloseQueue, Deregister, Free };

// What the system documents: closing the socket aborts what its request
// queue holds; closing a completion queue cancels nothing, so a buffer that
// a posted receive still names must stay registered and allocated.
TEST(RioDoubleTest, ReleasingInTheWrongOrderIsMisuse) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> misuses;
  } cases[] = {
      {"socket first", {Step::CloseSocket, Step::CloseQueue, Step::Deregister, Step::Free}, {}},
      {"socket first, buffer before queue", {Step::CloseSocket, Step::Deregister, Step::Free, Step::CloseQueue}, {}},
      {"queue and buffer before the socket",
       {Step::CloseQueue, Step::Deregister, Step::Free, Step::CloseSocket},
       {"buffer deregistered while requests name it"}},
      {"memory freed before the socket",
       {Step::CloseQueue, Step::Free, Step::Deregister, Step::CloseSocket},
       {"buffer memory freed while requests name it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RioDouble d;
    RingParts s(d);
    for (Step step : c.steps) {
      switch (step) {
        case Step::CloseSocket: ::closesocket(s.sock); break;
        case Step::CloseQueue: s.table.RIOCloseCompletionQueue(s.cq); break;
        case Step::Deregister: s.table.RIODeregisterBuffer(s.id); break;
        case Step::Free: ::VirtualFree(s.memory, 0, MEM_RELEASE); break;
      }
    }
    CloseHandle(s.port);
    EXPECT_EQ(d.Misuses(), c.misuses);
    EXPECT_EQ(d.Live(), 0);
  }
}

TEST(RioDoubleTest, ClosingTheSocketCompletesWhatIsPostedAborted) {
  RioDouble d;
  RingParts s(d);
  ASSERT_EQ(s.table.RIONotify(s.cq), 0);
  ::closesocket(s.sock);
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  // The double sees the socket gone at its next call.
  rio::RioResult r{};
  ASSERT_EQ(s.table.RIODequeueCompletion(s.cq, &r, 1), 1u);
  EXPECT_EQ(r.Status, WSA_OPERATION_ABORTED);
  EXPECT_EQ(r.RequestContext, reinterpret_cast<ULONGLONG>(s.memory));
  EXPECT_TRUE(::GetQueuedCompletionStatus(s.port, &bytes, &key, &overlapped, 0)) << "the armed port was told";
  EXPECT_EQ(overlapped, &s.overlapped);
  s.table.RIOCloseCompletionQueue(s.cq);
  s.table.RIODeregisterBuffer(s.id);
  ::VirtualFree(s.memory, 0, MEM_RELEASE);
  CloseHandle(s.port);
  EXPECT_THAT(d.Misuses(), IsEmpty());
  EXPECT_EQ(d.Live(), 0);
}

}  // namespace
}  // namespace orvane::testing
