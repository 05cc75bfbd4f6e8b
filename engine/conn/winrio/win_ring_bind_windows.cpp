/*
 * Provides a UDP transport over Windows Registered I/O with one IPv4 and one IPv6 socket, each
 * with a receive ring and a send ring of fixed-size slots cut from a single registered
 * VirtualAlloc block. Open binds both families on one port number, posts a receive for every rx
 * slot, and returns two receive functions tied to that Open's generation. receive and sendOne take
 * completions from each ring's completion queue in slot order, spinning first and then sleeping on
 * the ring's own completion port. The reader-writer `mu` is held shared by I/O and SetUnderlay and
 * exclusively by Open and teardown. `isOpen` goes 0 (closed), 1 (open), 2 (closing), so Close can
 * wake blocked waiters before it takes the exclusive hold; whether Registered I/O works at all is
 * probed once per process.
 */
#include "engine/conn/winrio/win_ring_bind.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "engine/base/decimal.h"
#include "engine/base/endian.h"
#include "engine/base/fatal.h"
#include "engine/base/format.h"
#include "engine/base/netip.h"
#include "engine/base/notice.h"
#include "engine/base/windows/system_error.h"
#include "engine/base/windows/unique_win_handle.h"
#include "engine/base/windows/utf16.h"
#include "engine/conn/wildcard_addr.h"
#include "engine/base/windows/winsock.h"
#include "engine/conn/socket.h"
#include "engine/conn/underlay.h"

namespace orvane::conn {

using winrio::RawSockaddr;
using winrio::RioBuf;
using winrio::RioResult;

namespace {

// Used only when the caller asked for port 0 and the IPv6 half hit ErrAddrInUse; it bounds how
// many IPv4/IPv6 pairs Open tries.
constexpr int maxPortRetries = 100;
// Shared by newSocket and probe, so the probe tests the same kind of socket the bind will use.
constexpr DWORD socketFlags = winrio::wsaFlagRegisteredIo | WSA_FLAG_NO_HANDLE_INHERIT;

// Returned by any I/O that finds `isOpen` no longer 1; callers can match it with ErrNetClosed.
base::Error closedError(const char* op) { return NetError::Make(op, ErrNetClosed, false); }

// Used where no operation text is attached: in the probe and in ParseEndpoint.
base::Error systemError(uint32_t code) { return base::Error::New(base::SystemErrorText(code)); }

// A new IPv4 or IPv6 UDP socket for registered I/O that child processes do
// not inherit, IPv6-only for IPv6, and deaf to ICMP port-unreachable (else a
// peer restarting fails our next receive with WSAECONNRESET).
base::Result<base::UniqueSocket> newSocket(bool v4, const std::string& op) {
  base::UniqueSocket s(::WSASocketW(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, socketFlags));
  if (!s.Valid()) return SystemNetError(op + ": socket", WSAGetLastError());
  const DWORD one = 1;
  // V6ONLY lets the IPv6 socket bind the same port number as the IPv4 one; IPv4 peers go out over
  // the IPv4 socket instead.
  if (!v4 && ::setsockopt(s.Get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    return SystemNetError(op + ": setsockopt", WSAGetLastError());
  }
  // FALSE turns the reporting off.
  BOOL reportConnReset = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(s.Get(), SIO_UDP_CONNRESET, &reportConnReset, sizeof reportConnReset, nullptr, 0, &returned,
                 nullptr, nullptr) != 0) {
    return SystemNetError(op + ": WSAIoctl(SIO_UDP_CONNRESET)", WSAGetLastError());
  }
  return s;
}

// `data` starts at the sockaddr port field, so its first two bytes are the port in network order;
// for IPv4, bytes 2–5 are the address; for IPv6, 6–21 are the address and 22–25 the scope id.
uint16_t portOf(const RawSockaddr& a) { return base::LoadBigEndian16(a.data.data()); }

// The major version the system itself reports; GetVersionEx answers what the
// program's manifest claims instead.
DWORD majorVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // A result of 0 means "unknown" and keeps availability() from printing its notice.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return 0;
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return 0;
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  return fn(&v) == 0 ? v.dwMajorVersion : 0;
}

// Result of the one-time probe; `table` is filled only when `available` is true.
struct Availability {
  bool available = false;
  winrio::RioFunctionTable table{};
};

// Runs the whole path on a throwaway socket: fetch the function table, create a completion queue
// tied to a completion port, and create a request queue. The socket and the port close by RAII on
// every return, and the request queue goes with the socket.
base::Error probe(winrio::RioFunctionTable& table) {
  if (const int e = base::StartWinsock()) return systemError(static_cast<uint32_t>(e));
  base::UniqueSocket s(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, socketFlags));
  if (!s.Valid()) return systemError(static_cast<uint32_t>(WSAGetLastError()));
  GUID id = winrio::wsaidMultipleRio;
  winrio::RioFunctionTable t{};
  // The table's size field is set before the query, which reads it.
  t.cbSize = sizeof t;
  DWORD returned = 0;
  if (::WSAIoctl(s.Get(), winrio::sioGetMultipleExtensionFunctionPointer, &id, sizeof id, &t, sizeof t, &returned,
                 nullptr, nullptr) != 0) {
    return systemError(static_cast<uint32_t>(WSAGetLastError()));
  }
  base::UniqueWinHandle iocp(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
  if (!iocp.Valid()) return systemError(GetLastError());
  OVERLAPPED overlapped{};
  winrio::RioNotificationCompletion n{};
  n.Type = winrio::RioIocpCompletion;
  n.Iocp.IocpHandle = iocp.Get();
  n.Iocp.CompletionKey = nullptr;
  n.Iocp.Overlapped = &overlapped;
  // Two entries are enough for the single receive and single send allowed by the request queue
  // below.
  const winrio::RioCq cq = t.RIOCreateCompletionQueue(2, &n);
  if (cq == winrio::invalidCq) return systemError(static_cast<uint32_t>(WSAGetLastError()));
  base::Error err;
  if (t.RIOCreateRequestQueue(s.Get(), 1, 1, 1, 1, cq, cq, nullptr) == winrio::invalidRq) {
    err = systemError(static_cast<uint32_t>(WSAGetLastError()));
  }
  // The completion queue is closed whether or not the request queue was made; the error is kept in
  // `err` so this close runs first.
  t.RIOCloseCompletionQueue(cq);
  // The caller's table is written only on full success.
  if (!err) table = t;
  return err;
}

// The function-local static runs the probe once, thread-safely; the object is never freed, so it
// stays valid during static destruction.
const Availability& availability() {
  static const Availability* const a = [] {
    auto* out = new Availability;
    const base::Error err = probe(out->table);
    out->available = !err;
    // A failure is reported only when the system reports a major version of 8 or more; on older or
    // unknown versions it stays silent.
    if (err && majorVersion() >= 8) {
      base::Noticef("Registered I/O is unavailable: %v", err);
    }
    return out;
  }();
  return *a;
}

}  // namespace

namespace winrio {

// The first call runs the probe; later calls only read the cached result.
bool Initialize() { return availability().available; }

// Stops the process rather than hand out an empty table, so callers check Initialize first.
const RioFunctionTable& SystemTable() {
  if (!Initialize()) base::Fatal("registered I/O is unavailable");
  return availability().table;
}

}  // namespace winrio

// For a family that is neither IPv4 nor IPv6, the result is an invalid Addr.
base::Addr WinRingEndpoint::DstIP() const {
  const auto& d = raw_.data;
  if (raw_.family == AF_INET) return base::Addr::From4({d[2], d[3], d[4], d[5]});
  if (raw_.family == AF_INET6) {
    std::array<uint8_t, 16> b{};
    std::copy(d.begin() + 6, d.begin() + 22, b.begin());
    return base::Addr::From16(b);
  }
  return {};
}

EndpointBytes WinRingEndpoint::DstToBytes() const {
  EndpointBytes out;
  if (raw_.family != AF_INET && raw_.family != AF_INET6) return out;
  const base::Addr ip = DstIP();
  const std::span<const uint8_t> b = ip.AsSlice();
  std::copy(b.begin(), b.end(), out.data.begin());
  size_t len = b.size();
  out.data[len++] = raw_.data[1];
  out.data[len++] = raw_.data[0];
  out.len = static_cast<uint8_t>(len);
  return out;
}

std::string WinRingEndpoint::DstToString() const {
  if (raw_.family == AF_INET) return base::Sprintf("%s:%d", DstIP().String(), portOf(raw_));
  if (raw_.family == AF_INET6) {
    uint32_t scope = 0;
    // The scope id is copied in host order; a nonzero one becomes a zone, e.g. [fe80::1%12]:258.
    std::memcpy(&scope, raw_.data.data() + 22, sizeof scope);
    const std::string zone = scope != 0 ? base::Sprintf("%%%d", scope) : std::string();
    return base::Sprintf("[%s%s]:%d", DstIP().String(), zone, portOf(raw_));
  }
  return {};
}

// `head` and `tail` only count up, and a slot is the count modulo packetsPerRing. `isFull` tells a
// full ring from an empty one, since both have head == tail modulo the size. Example: head 5, tail
// 9 gives 4 in flight.
uint32_t WinRingBind::ringBuffer::inFlight() const {
  if (isFull) return packetsPerRing;
  return (tail - head) % packetsPerRing;
}

// After handing out, the ring is full when tail has come round to head's slot.
WinRingBind::ringPacket& WinRingBind::ringBuffer::handOut() {
  if (isFull) base::Fatal("ring is full");
  ringPacket& slot = packets[tail % packetsPerRing];
  ++tail;
  isFull = tail % packetsPerRing == head % packetsPerRing;
  return slot;
}

// Undoes only the most recent handOut, before any other handOut. Callers use it while still
// holding the ring's lock when posting the request failed.
void WinRingBind::ringBuffer::takeBack() {
  --tail;
  isFull = false;
}

// The slot whose request was posted earliest, and so the next one due to complete.
WinRingBind::ringPacket& WinRingBind::ringBuffer::oldest() { return packets[head % packetsPerRing]; }

void WinRingBind::ringBuffer::checkCompleted(const RioResult* results, uint32_t k) {
  // More completions than requests in flight, or one for another slot: the
  // queue is lying, and a slot still in flight would be handed out again.
  if (k > inFlight()) base::Fatal("cq is corrupt");
  // Completion i must name slot head+i: results arrive in posting order, which is what lets retire
  // free slots from the head.
  for (uint32_t i = 0; i < k; ++i) {
    // RequestContext carries the slot address given as the last argument of RIOReceiveEx or
    // RIOSendEx.
    const ringPacket* named = reinterpret_cast<const ringPacket*>(static_cast<uintptr_t>(results[i].RequestContext));
    if (named != &packets[(head + i) % packetsPerRing]) base::Fatal("cq is corrupt");
  }
}

// Frees the k oldest slots; callers run checkCompleted on those k first.
void WinRingBind::ringBuffer::retire(uint32_t k) {
  head += k;
  isFull = false;
}

WinRingBind::WinRingBind(const winrio::RioFunctionTable& rio) : rio_(rio) {}

// Any close error is dropped; Close also returns nothing on a bind that is not open.
WinRingBind::~WinRingBind() { (void)Close(); }

// On failure, whatever was already made stays in `ring`, and closeRing releases it later, since it
// checks each member separately.
base::Error WinRingBind::openRing(ringBuffer& ring, const std::string& op) {
  base::MutexLock l(ring.mu);
  ring.packets = static_cast<ringPacket*>(::VirtualAlloc(nullptr, ringBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (ring.packets == nullptr) return SystemNetError(op + ": VirtualAlloc", static_cast<int>(GetLastError()));
  ring.id = rio_.RIORegisterBuffer(reinterpret_cast<PCHAR>(ring.packets), ringBytes);
  if (ring.id == winrio::invalidBufferId) return SystemNetError(op + ": RIORegisterBuffer", WSAGetLastError());
  ring.iocp = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (ring.iocp == nullptr) return SystemNetError(op + ": CreateIoCompletionPort", static_cast<int>(GetLastError()));
  winrio::RioNotificationCompletion n{};
  n.Type = winrio::RioIocpCompletion;
  n.Iocp.IocpHandle = ring.iocp;
  n.Iocp.CompletionKey = nullptr;
  n.Iocp.Overlapped = &ring.overlapped;
  // Capacity equals the most requests this ring can have in flight, so the queue cannot overflow.
  ring.cq = rio_.RIOCreateCompletionQueue(packetsPerRing, &n);
  if (ring.cq == winrio::invalidCq) return SystemNetError(op + ": RIOCreateCompletionQueue", WSAGetLastError());
  return {};
}

base::Error WinRingBind::openFamily(afWinRingBind& af, bool isV4, uint16_t port, uint16_t& bound) {
  const std::string op = base::Sprintf("listen %s :%d", isV4 ? "udp4" : "udp6", port);
  base::Result<base::UniqueSocket> s = newSocket(isV4, op);
  if (!s.ok()) return s.error();
  // Ownership moves into `af` at once, so closeSequence closes the socket if a later step fails.
  af.sock = s->Release();
  if (base::Error err = openRing(af.rx, op)) return err;
  if (base::Error err = openRing(af.tx, op)) return err;
  // Up to packetsPerRing receives and sends, one buffer each; receives complete to rx's queue and
  // sends to tx's.
  af.rq = rio_.RIOCreateRequestQueue(af.sock, packetsPerRing, 1, packetsPerRing, 1, af.rx.cq, af.tx.cq, nullptr);
  if (af.rq == winrio::invalidRq) return SystemNetError(op + ": RIOCreateRequestQueue", WSAGetLastError());

  // With port 0 the system picks a port, and getsockname reads back the one chosen.
  const WildcardAddr any(isV4, port);
  if (::bind(af.sock, any.Get(), any.length) != 0) {
    return SystemNetError(op + ": bind", WSAGetLastError());
  }
  sockaddr_storage local{};
  int localLen = sizeof local;
  if (::getsockname(af.sock, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return SystemNetError(op + ": getsockname", WSAGetLastError());
  }
  bound = ntohs(isV4 ? reinterpret_cast<const sockaddr_in&>(local).sin_port
                     : reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  return {};
}

// The caller holds `af.rx.mu`. A slot is a RawSockaddr followed by its data, and RIO buffers are
// given as offsets into the one registered block.
base::Error WinRingBind::insertReceiveRequest(afWinRingBind& af) {
  ringBuffer& rx = af.rx;
  // Exactly 1024 receives are outstanding, and one is posted again only after
  // one completed.
  ringPacket& slot = rx.handOut();
  const auto offset = static_cast<ULONG>(reinterpret_cast<uint8_t*>(&slot) - reinterpret_cast<uint8_t*>(rx.packets));
  RioBuf data{rx.id, offset + static_cast<ULONG>(sizeof(RawSockaddr)), bytesPerPacket};
  RioBuf addr{rx.id, offset, sizeof(RawSockaddr)};
  // `af.mu` serializes RIOReceiveEx and RIOSendEx on the request queue that receiving and sending
  // threads share.
  base::MutexLock l(af.mu);
  if (rio_.RIOReceiveEx(af.rq, &data, 1, nullptr, &addr, nullptr, nullptr, 0, &slot) == 0) {
    // The error is read before takeBack, so nothing in between can replace it.
    const int e = WSAGetLastError();
    rx.takeBack();
    return SystemNetError("RIOReceiveEx", e);
  }
  return {};
}

// Each member is reset after release, so closing twice or after a half-done openRing is harmless;
// zeroed indices make the next Open start at slot 0.
void WinRingBind::closeRing(ringBuffer& ring) {
  base::MutexLock l(ring.mu);
  if (ring.cq != winrio::invalidCq) {
    rio_.RIOCloseCompletionQueue(ring.cq);
    ring.cq = winrio::invalidCq;
  }
  if (ring.iocp != nullptr) {
    ::CloseHandle(ring.iocp);
    ring.iocp = nullptr;
  }
  if (ring.id != winrio::invalidBufferId) {
    rio_.RIODeregisterBuffer(ring.id);
    ring.id = winrio::invalidBufferId;
  }
  if (ring.packets != nullptr) {
    ::VirtualFree(ring.packets, 0, MEM_RELEASE);
    ring.packets = nullptr;
  }
  ring.head = 0;
  ring.tail = 0;
  ring.isFull = false;
}

// Runs under the exclusive hold on `mu`, from Open or Close; `isOpen` 0 lets a later Open proceed.
void WinRingBind::closeSequence() {
  isOpen.store(0);
  for (afWinRingBind* af : {&v4, &v6}) {
    // The socket first: closing it ends its request queue and aborts the
    // receives and sends still posted, which name the rings' memory. Closing
    // a completion queue would cancel nothing, and a buffer deregistered or
    // freed under a request is the system's to write into.
    if (af->sock != INVALID_SOCKET) {
      (void)base::UniqueSocket(af->sock);
      af->sock = INVALID_SOCKET;
    }
    af->rq = winrio::invalidRq;
    closeRing(af->rx);
    closeRing(af->tx);
    af->blackhole = false;
  }
}

base::Result<Bind::OpenResult> WinRingBind::Open(uint16_t port) {
  // The exclusive hold shuts out I/O, SetUnderlay and Close's teardown while the sockets are
  // built.
  base::WriteLock l(mu);
  // Also refuses while a Close is between its wake-up and its teardown (state 2).
  if (isOpen.load() != 0) return ErrBindAlreadyOpen;
  if (const int e = base::StartWinsock()) return SystemNetError("listen: WSAStartup", e);
  uint16_t port4 = 0;
  uint16_t port6 = 0;
  base::Error err;
  for (int tries = 0;; ++tries) {
    // IPv6 asks for the port IPv4 actually got. Example: port 0, IPv4 gets 50123, IPv6 must take
    // 50123; if it is in use, the whole pair is dropped and retried. A requested nonzero port is
    // never retried.
    err = openFamily(v4, true, port, port4);
    if (!err) err = openFamily(v6, false, port4, port6);
    // Any free IPv4 port may be taken for IPv6; try another pair.
    if (err && port == 0 && err.Is(ErrAddrInUse) && tries < maxPortRetries) {
      // Releases the failed pair before the next try, so retries leave nothing behind.
      closeSequence();
      continue;
    }
    break;
  }
  // Fills both receive rings one slot at a time, stopping at the first error.
  for (uint32_t i = 0; !err && i < packetsPerRing; ++i) {
    {
      // insertReceiveRequest does not take the ring lock itself.
      base::MutexLock rl(v4.rx.mu);
      err = insertReceiveRequest(v4);
    }
    if (!err) {
      base::MutexLock rl(v6.rx.mu);
      err = insertReceiveRequest(v6);
    }
  }
  if (err) {
    closeSequence();
    return err;
  }
  // Unpinned, the sockets still work; the next SetUnderlay tries again.
  if (underlay.load() != 0) (void)pinSockets();
  // Receive functions from an earlier Open hold an older `mine` and fail as closed. The generation
  // changes before `isOpen` turns 1.
  const uint64_t mine = ++opening;
  isOpen.store(1);
  OpenResult out;
  out.recvFns.push_back(ReceiveFunc{
      "WinRingBind::receiveIPv4",
      [this, mine](Buffers bufs, std::span<int> sizes, std::span<std::shared_ptr<Endpoint>> eps) {
        return receive(v4, mine, "read udp4", bufs, sizes, eps);
      }});
  out.recvFns.push_back(ReceiveFunc{
      "WinRingBind::receiveIPv6",
      [this, mine](Buffers bufs, std::span<int> sizes, std::span<std::shared_ptr<Endpoint>> eps) {
        return receive(v6, mine, "read udp6", bufs, sizes, eps);
      }});
  // Equal to the IPv4 port, since IPv6 was bound to it.
  out.selectedPort = port6;
  return out;
}

base::Error WinRingBind::Close() {
  mu.RLock();
  uint32_t open = 1;
  // Only one caller moves 1 to 2; later calls, and calls on a closed bind, return no error.
  if (!isOpen.compare_exchange_strong(open, 2)) {
    mu.RUnlock();
    return {};
  }
  // At most one caller waits on each port (the ring's `mu`); one wake each.
  for (afWinRingBind* af : {&v4, &v6}) {
    for (ringBuffer* ring : {&af->rx, &af->tx}) {
      ::PostQueuedCompletionStatus(ring->iocp, 0, 0, nullptr);
    }
  }
  mu.RUnlock();
  base::WriteLock l(mu);
  closeSequence();
  return {};
}

// A corrupt-queue result, or more results than asked for, stops the process.
ULONG WinRingBind::dequeue(ringBuffer& ring, RioResult* results, ULONG n) {
  const ULONG count = rio_.RIODequeueCompletion(ring.cq, results, n);
  if (count == winrio::corruptCq || count > n) base::Fatal("cq is corrupt");
  return count;
}

// RIONotify arms one notification for the queue's next completion, which wakes
// GetQueuedCompletionStatus. A wake posted by Close ends the same wait, and the `isOpen` check
// tells the two apart.
base::Error WinRingBind::awaitCompletion(ringBuffer& ring, const char* op) {
  if (const int e = rio_.RIONotify(ring.cq)) return SystemNetError(std::string(op) + ": RIONotify", e);
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  if (!::GetQueuedCompletionStatus(ring.iocp, &bytes, &key, &overlapped, INFINITE)) {
    return SystemNetError(std::string(op) + ": GetQueuedCompletionStatus", static_cast<int>(GetLastError()));
  }
  if (isOpen.load() != 1) return closedError(op);
  return {};
}

// Delivers at most one datagram, into bufs[0]. `mu` is held shared and the ring lock for the whole
// call, so one receiver per family runs at a time.
IOResult WinRingBind::receive(afWinRingBind& af, uint64_t mine, const char* op, Buffers bufs, std::span<int> sizes,
                              std::span<std::shared_ptr<Endpoint>> eps) {
  // Nothing to fill: 0 datagrams and no error, without locking.
  if (bufs.empty() || sizes.empty() || eps.empty()) return {};
  base::ReadLock l(mu);
  if (opening != mine || isOpen.load() != 1) return {0, closedError(op)};
  ringBuffer& rx = af.rx;
  base::MutexLock rl(rx.mu);
  for (;;) {
    if (isOpen.load() != 1) return {0, closedError(op)};
    RioResult result{};
    ULONG count = dequeue(rx, &result, 1);
    // Spins receiveSpins−1 more times, checking for Close, before paying for a sleep.
    for (int attempt = 1; count == 0 && attempt < receiveSpins; ++attempt) {
      if (isOpen.load() != 1) return {0, closedError(op)};
      YieldProcessor();
      count = dequeue(rx, &result, 1);
    }
    if (count == 0) {
      if (base::Error err = awaitCompletion(rx, op)) return {0, std::move(err)};
      count = dequeue(rx, &result, 1);
      // Woken with nothing to take; the caller may call again.
      if (count == 0) return {0, ErrNoProgress};
    }
    rx.checkCompleted(&result, 1);
    const ringPacket& slot = rx.oldest();
    // Copied out before the slot is posted again: a new datagram never
    // overwrites one not yet delivered, and never more than a slot holds.
    size_t n = 0;
    std::shared_ptr<Endpoint> from;
    if (result.Status == 0) {
      from = std::make_shared<WinRingEndpoint>(slot.addr);
      // Capped by the reported length, the caller's buffer and the slot. A reported length past
      // the slot never reaches memory beyond it; a smaller buffer truncates silently.
      n = std::min<size_t>({result.BytesTransferred, bufs[0].size(), bytesPerPacket});
      std::memcpy(bufs[0].data(), slot.data.data(), n);
    }
    rx.retire(1);
    if (base::Error err = insertReceiveRequest(af)) return {0, std::move(err)};
    // The datagram did not fit a slot and is dropped; its slot is already posted again, and the
    // loop waits for the next datagram.
    if (result.Status == WSAEMSGSIZE) continue;
    // Other failures are reported only after the slot is posted again, so the ring stays full of
    // receives.
    if (result.Status != 0) return {0, SystemNetError(op, result.Status)};
    sizes[0] = static_cast<int>(n);
    eps[0] = std::move(from);
    return {1, base::Error()};
  }
}

// Copies the datagram into a free tx slot and posts it without waiting for it to go. Finished
// slots are reclaimed lazily on each send, and the call waits only when every slot is still in
// flight.
base::Error WinRingBind::sendOne(afWinRingBind& af, const RawSockaddr& to, std::span<const uint8_t> datagram,
                                 const char* op) {
  if (isOpen.load() != 1) return closedError(op);
  // Refused before taking a slot; earlier buffers of the same Send are already posted.
  if (datagram.size() > bytesPerPacket) return NetError::Make(op, ErrShortBuffer, false);
  ringBuffer& tx = af.tx;
  base::MutexLock tl(tx.mu);
  // A sender that queued behind one woken by Close must not wait in its turn.
  if (isOpen.load() != 1) return closedError(op);
  // `sendResults` holds packetsPerRing results per family and is used only under `tx.mu`.
  ULONG count = dequeue(tx, af.sendResults.data(), packetsPerRing);
  if (count == 0 && tx.isFull) {
    if (base::Error err = awaitCompletion(tx, op)) return err;
    count = dequeue(tx, af.sendResults.data(), packetsPerRing);
    if (count == 0) return ErrNoProgress;
  }
  if (count != 0) {
    tx.checkCompleted(af.sendResults.data(), count);
    tx.retire(count);
  }
  if (tx.isFull) base::Fatal("ring is full");
  ringPacket& slot = tx.handOut();
  slot.addr = to;
  std::memcpy(slot.data.data(), datagram.data(), datagram.size());
  const auto offset = static_cast<ULONG>(reinterpret_cast<uint8_t*>(&slot) - reinterpret_cast<uint8_t*>(tx.packets));
  RioBuf data{tx.id, offset + static_cast<ULONG>(sizeof(RawSockaddr)), static_cast<ULONG>(datagram.size())};
  RioBuf addr{tx.id, offset, sizeof(RawSockaddr)};
  base::MutexLock l(af.mu);
  // The slot as request context, so that its completion shows which it is.
  if (!rio_.RIOSendEx(af.rq, &data, 1, nullptr, &addr, nullptr, nullptr, 0, &slot)) {
    const int e = WSAGetLastError();
    // No request names the slot, and `tx.mu` is still held, so it is the last one handed out.
    tx.takeBack();
    return SystemNetError(op, e);
  }
  return {};
}

// Picks the socket by the endpoint's family; an endpoint of neither family sends nothing and
// reports no error. Stops at the first failing buffer, leaving the ones before it sent.
base::Error WinRingBind::Send(std::span<const std::span<const uint8_t>> bufs, Endpoint& endpoint) {
  const auto* ep = dynamic_cast<const WinRingEndpoint*>(&endpoint);
  if (ep == nullptr) return ErrWrongEndpointType;
  base::ReadLock l(mu);
  afWinRingBind* af = nullptr;
  const char* op = nullptr;
  if (ep->Raw().family == AF_INET) {
    af = &v4;
    op = "write udp4";
  } else if (ep->Raw().family == AF_INET6) {
    af = &v6;
    op = "write udp6";
  } else {
    return {};
  }
  for (const std::span<const uint8_t>& buf : bufs) {
    if (base::Error err = sendOne(*af, ep->Raw(), buf, op)) return err;
  }
  return {};
}

base::Result<std::shared_ptr<Endpoint>> WinRingBind::ParseEndpoint(std::string_view s) {
  base::Result<base::HostPort> split = base::SplitHostPort(s);
  if (!split.ok()) return split.error();
  // Any other service text would be looked up by name.
  const base::ParsedUint port = base::ParseUint64(split->port, 65535);
  if (port.fault != base::NumFault::None) return base::Errorf("address %s: invalid port", s);
  if (const int e = base::StartWinsock()) return systemError(static_cast<uint32_t>(e));

  ADDRINFOW hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  ADDRINFOW* found = nullptr;
  const std::wstring host = base::Utf8ToWide(split->host);
  const std::wstring service = std::to_wstring(port.value);
  if (const int e = ::GetAddrInfoW(host.c_str(), service.c_str(), &hints, &found)) {
    return base::Errorf("address %s: %w", s, systemError(static_cast<uint32_t>(e)));
  }
  // Frees the result list on every return; only the first entry is used.
  const std::unique_ptr<ADDRINFOW, void(WSAAPI*)(ADDRINFOW*)> owned(found, ::FreeAddrInfoW);
  if (found == nullptr || (found->ai_family != AF_INET && found->ai_family != AF_INET6) ||
      found->ai_addrlen > sizeof(RawSockaddr)) {
    return systemError(ERROR_INVALID_ADDRESS);
  }
  RawSockaddr raw;
  std::memcpy(static_cast<void*>(&raw), found->ai_addr, found->ai_addrlen);
  const WinRingEndpoint parsed(raw);
  if (raw.family == AF_INET6 && parsed.DstIP().Is4In6()) {
    const std::array<uint8_t, 4> b = parsed.DstIP().Unmap().As4();
    RawSockaddr v4raw;
    v4raw.family = AF_INET;
    v4raw.data[0] = raw.data[0];
    v4raw.data[1] = raw.data[1];
    std::copy(b.begin(), b.end(), v4raw.data.begin() + 2);
    raw = v4raw;
  }
  return std::shared_ptr<Endpoint>(std::make_shared<WinRingEndpoint>(raw));
}

// Accepts any mark and does nothing.
base::Error WinRingBind::SetMark(uint32_t) { return {}; }

// The index is stored even while closed, so the next Open pins the new sockets; 0 lifts the pin.
base::Error WinRingBind::SetUnderlay(uint32_t ifIndex) {
  // Shared: the sockets close only under the exclusive hold.
  base::ReadLock l(mu);
  underlay.store(ifIndex);
  if (isOpen.load() != 1) return {};
  return pinSockets();
}

// Pins every open socket even after one fails, and returns the first error.
base::Error WinRingBind::pinSockets() {
  base::Error first;
  for (afWinRingBind* af : {&v4, &v6}) {
    if (af->sock == INVALID_SOCKET) continue;
    base::Error err = PinToInterface(static_cast<intptr_t>(af->sock),
                                     af == &v4 ? Family::IPv4 : Family::IPv6, underlay.load());
    if (err && !first) first = std::move(err);
  }
  return first;
}

}  // namespace orvane::conn
