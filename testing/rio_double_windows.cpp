#include "testing/rio_double_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "engine/base/fatal.h"
#include "engine/base/format.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"
#include "engine/base/waker.h"

namespace orvane::testing {

using conn::winrio::RioBuf;
using conn::winrio::RioBufferId;
using conn::winrio::RioCq;
using conn::winrio::RioNotificationCompletion;
using conn::winrio::RioResult;
using conn::winrio::RioRq;
using Fault = RioDouble::Fault;

namespace {

// The completion queue's results are bounded by size. armed is set by notify when nothing is
// pending, so the next completion posts to the IOCP exactly once.
struct Cq {
  DWORD size = 0;
  HANDLE iocp = nullptr;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  std::deque<RioResult> results;
  bool armed = false;
};

// The buffer ids are kept so that deregistering a buffer can find the receives that still name it.
struct PendingReceive {
  char* data = nullptr;
  ULONG dataLength = 0;
  char* addr = nullptr;
  ULONG addrLength = 0;
  ULONGLONG context = 0;
  uintptr_t dataBuffer = 0;
  uintptr_t addrBuffer = 0;
};

struct Rq;

// Carries its request queue because held sends from every queue share one deque.
struct PendingSend {
  Rq* rq = nullptr;
  const char* data = nullptr;
  ULONG length = 0;
  const char* addr = nullptr;
  ULONGLONG context = 0;
  uintptr_t dataBuffer = 0;
  uintptr_t addrBuffer = 0;
};

struct Rq {
  // The caller's handle, which it closes when it is done with the socket.
  SOCKET sock = INVALID_SOCKET;
  // Ours, to the same socket: the receive thread and the sends use only
  // this one, which stays valid (and keeps the socket open) until the
  // queue is released.
  SOCKET own = INVALID_SOCKET;
  // Null once closed: what would complete into it is dropped.
  Cq* rx = nullptr;
  Cq* tx = nullptr;
  // maxReceives caps the posted receives; maxSends caps sendsInFlight.
  ULONG maxReceives = 0;
  ULONG maxSends = 0;
  ULONGLONG socketContext = 0;
  std::deque<PendingReceive> receives;
  // Posted and not yet completed (held, or being sent).
  ULONG sendsInFlight = 0;
  bool stopping = false;
  // Wakes the receive thread out of its wait on the socket when the queue stops.
  base::Waker waker;
  std::thread worker;
};

// The system's socket address as it sits in a slot, to a sockaddr for
// sendto.
int toSockaddr(const char* raw, sockaddr_storage& ss) {
  // The family is read from the first two bytes. Only an IPv4 or IPv6 address is copied, at its
  // own length; any other family yields 0, which sendNow turns into WSAEAFNOSUPPORT.
  uint16_t family = 0;
  std::memcpy(&family, raw, sizeof family);
  if (family == AF_INET) {
    std::memcpy(&ss, raw, sizeof(sockaddr_in));
    return sizeof(sockaddr_in);
  }
  if (family == AF_INET6) {
    std::memcpy(&ss, raw, sizeof(sockaddr_in6));
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// Whether two handles name one object (Windows 10 and Wine have it; the
// import libraries do not).
bool sameObject(HANDLE a, HANDLE b) {
  using CompareFn = BOOL(WINAPI*)(HANDLE, HANDLE);
  // Looked up once, on first use. A system without the function ends the test fatally the first
  // time any queue is reaped.
  static const CompareFn compare = [] {
    HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    FARPROC p = kernelbase != nullptr ? GetProcAddress(kernelbase, "CompareObjectHandles") : nullptr;
    if (p == nullptr) base::Fatal("RioDouble: CompareObjectHandles is missing");
    return reinterpret_cast<CompareFn>(reinterpret_cast<void*>(p));
  }();
  return compare(a, b) != FALSE;
}

bool writablePage(const void* p) {
  MEMORY_BASIC_INFORMATION m{};
  // Memory counts as writable only if it is committed and its page protection allows writing.
  if (::VirtualQuery(p, &m, sizeof m) != sizeof m || m.State != MEM_COMMIT) return false;
  return (m.Protect & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Whether `n` bytes at `p` are still memory one may write: a buffer's
// memory freed under a request is not.
bool writable(const char* p, ULONG n) { return n == 0 || (writablePage(p) && writablePage(p + n - 1)); }

}  // namespace

// A single mutex guards all state, and `changed` is broadcast on each change that the receive
// threads, AwaitNotifies or AwaitCompletions may be waiting for.
struct RioDouble::Impl {
  base::Mutex mu;
  base::CondVar changed;
  std::map<uintptr_t, std::pair<char*, DWORD>> buffers ORVANE_GUARDED_BY(mu);
  // Ids start at 1 and only grow, so no id is reused within one double.
  uintptr_t nextBuffer ORVANE_GUARDED_BY(mu) = 1;
  std::set<Cq*> cqs ORVANE_GUARDED_BY(mu);
  std::set<Rq*> rqs ORVANE_GUARDED_BY(mu);
  bool holding ORVANE_GUARDED_BY(mu) = false;
  std::deque<PendingSend> held ORVANE_GUARDED_BY(mu);
  Fault fault ORVANE_GUARDED_BY(mu) = Fault::None;
  // Lifetime counts of successful arms and queued completions, read by AwaitNotifies and
  // AwaitCompletions.
  int notifies ORVANE_GUARDED_BY(mu) = 0;
  int completions ORVANE_GUARDED_BY(mu) = 0;
  bool recording ORVANE_GUARDED_BY(mu) = false;
  std::vector<std::vector<uint8_t>> sent ORVANE_GUARDED_BY(mu);
  std::vector<std::string> misuses ORVANE_GUARDED_BY(mu);
  conn::winrio::RioFunctionTable table{};

  void misuse(std::string what) ORVANE_REQUIRES(mu) { misuses.push_back(std::move(what)); }

  // The memory a descriptor names, or null (and misuse) when it leaves its
  // buffer.
  char* resolve(const RioBuf* b, const char* what, uintptr_t& id) ORVANE_REQUIRES(mu) {
    if (b == nullptr) {
      misuse(base::Sprintf("%s: no descriptor", what));
      return nullptr;
    }
    id = reinterpret_cast<uintptr_t>(b->BufferId);
    auto it = buffers.find(id);
    if (it == buffers.end()) {
      misuse(base::Sprintf("%s: unknown buffer %d", what, id));
      return nullptr;
    }
    // The sum is taken in 64 bits so it cannot wrap; for example, offset 100 with length 50 in a
    // 128-byte buffer gives 150 > 128, which is a misuse.
    if (uint64_t{b->Offset} + b->Length > it->second.second) {
      misuse(base::Sprintf("%s: offset %d length %d outside a buffer of %d", what, b->Offset, b->Length,
                           it->second.second));
      return nullptr;
    }
    return it->second.first + b->Offset;
  }

  // Queues a result on `cq`; nothing when the queue is closed.
  void complete(Cq* cq, const RioResult& r) ORVANE_REQUIRES(mu) {
    if (cq == nullptr) return;
    // On overflow the result is dropped and recorded as a misuse, and it is not counted in
    // completions.
    if (cq->results.size() >= cq->size) {
      misuse("completion queue overflow");
      return;
    }
    cq->results.push_back(r);
    ++completions;
    changed.SignalAll();
    // Disarming before posting gives one IOCP post per notify.
    if (cq->armed) {
      cq->armed = false;
      ::PostQueuedCompletionStatus(cq->iocp, 0, cq->key, cq->overlapped);
    }
  }

  // Sends one datagram, waiting for room if the socket has none.
  static int sendNow(const PendingSend& s) {
    sockaddr_storage ss{};
    const int len = toSockaddr(s.addr, ss);
    if (len == 0) return WSAEAFNOSUPPORT;
    for (;;) {
      if (::sendto(s.rq->own, s.data, static_cast<int>(s.length), 0, reinterpret_cast<const sockaddr*>(&ss), len) >=
          0) {
        return 0;
      }
      const int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK) return e;
      WSAPOLLFD fd{s.rq->own, POLLWRNORM, 0};
      (void)::WSAPoll(&fd, 1, -1);
    }
  }

  void finishSend(const PendingSend& s, int status) ORVANE_REQUIRES(mu) {
    // With recording on, a copy of the payload is kept whatever the send's status.
    if (recording) sent.emplace_back(s.data, s.data + s.length);
    --s.rq->sendsInFlight;
    // Success reports the full length; a failure reports 0 bytes with the error as status.
    complete(s.rq->tx, RioResult{status, status == 0 ? s.length : 0, s.rq->socketContext, s.context});
  }

  void receiveLoop(Rq* rq) ORVANE_EXCLUDES(mu) {
    // Datagrams land here first and reach a request's memory only under
    // `mu`, once it is known to be still posted and still there.
    std::vector<char> scratch(65536);
    // The lock is held only to wait for a posted receive; recvfrom runs unlocked into scratch,
    // which is large enough for any UDP datagram.
    for (;;) {
      {
        base::MutexLock l(mu);
        while (!rq->stopping && rq->receives.empty()) changed.Wait(mu);
        if (rq->stopping) return;
      }
      sockaddr_storage from{};
      int fromLength = sizeof from;
      const int r = ::recvfrom(rq->own, scratch.data(), static_cast<int>(scratch.size()), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
      const int e = r < 0 ? WSAGetLastError() : 0;
      if (e == WSAEWOULDBLOCK) {
        // On a would-block, waits for the socket to become readable; Woken means the queue is
        // stopping.
        const base::WaitResult w = rq->waker.Wait(static_cast<base::NativeHandle>(rq->own), base::Interest::Read);
        if (w.status == base::WaitStatus::Woken) return;
        continue;
      }
      base::MutexLock l(mu);
      if (rq->stopping) return;
      // Its request was dropped meanwhile (misuse): so is the datagram.
      if (rq->receives.empty()) continue;
      // The oldest posted receive is consumed even if its memory turns out to be unwritable, in
      // which case the datagram is lost.
      const PendingReceive p = rq->receives.front();
      rq->receives.pop_front();
      if (!writable(p.data, p.dataLength) || !writable(p.addr, p.addrLength)) {
        misuse("buffer memory freed while requests name it");
        continue;
      }
      // A receive error other than would-block still completes the oldest request: it gets 0
      // bytes, the error as status, and the zeroed `from` as its address.
      std::memset(p.addr, 0, p.addrLength);
      std::memcpy(p.addr, &from, std::min<size_t>(static_cast<size_t>(fromLength), p.addrLength));
      // A datagram longer than the buffer fills it and says so.
      int status = e;
      ULONG bytes = 0;
      if (r >= 0) {
        bytes = std::min(static_cast<ULONG>(r), p.dataLength);
        std::memcpy(p.data, scratch.data(), bytes);
        // For example, a 3000-byte datagram into a 2048-byte slot completes with 2048 bytes and
        // WSAEMSGSIZE.
        if (static_cast<ULONG>(r) > p.dataLength) status = WSAEMSGSIZE;
      }
      complete(rq->rx, RioResult{status, bytes, rq->socketContext, p.context});
    }
  }

  // What closing the socket does: every request still posted completes
  // aborted (into nothing when its queue is closed).
  void abort(Rq* rq) ORVANE_REQUIRES(mu) {
    // Aborts both the posted receives and this queue's held sends; a send already inside sendNow
    // is left to finish on its own.
    for (const PendingReceive& p : rq->receives) {
      complete(rq->rx, RioResult{WSA_OPERATION_ABORTED, 0, rq->socketContext, p.context});
    }
    rq->receives.clear();
    for (auto it = held.begin(); it != held.end();) {
      if (it->rq != rq) {
        ++it;
        continue;
      }
      --rq->sendsInFlight;
      complete(rq->tx, RioResult{WSA_OPERATION_ABORTED, 0, rq->socketContext, it->context});
      it = held.erase(it);
    }
  }

  // Releases the request queues whose sockets the caller has closed, as the
  // system does at closesocket: their requests abort, their threads end.
  void reapClosed() ORVANE_EXCLUDES(mu) {
    // A queue counts as closed once the caller's handle no longer names the same object as the
    // duplicate. Threads are joined after mu is released, since receiveLoop needs mu to see
    // `stopping`; the duplicate is closed only after the join, then the record is freed.
    std::vector<Rq*> gone;
    {
      base::MutexLock l(mu);
      for (Rq* rq : rqs) {
        if (sameObject(reinterpret_cast<HANDLE>(rq->sock), reinterpret_cast<HANDLE>(rq->own))) continue;
        abort(rq);
        rq->stopping = true;
        rq->waker.Wake();
        gone.push_back(rq);
      }
      for (Rq* rq : gone) rqs.erase(rq);
      changed.SignalAll();
    }
    for (Rq* rq : gone) {
      rq->worker.join();
      ::closesocket(rq->own);
      delete rq;
    }
  }

  // Drops every posted request that names buffer `id`; whether there was
  // one.
  bool dropRequestsNaming(uintptr_t id) ORVANE_REQUIRES(mu) {
    // Dropped receives and held sends get no completion; each dropped send still gives back its
    // in-flight slot.
    const auto names = [id](uintptr_t data, uintptr_t addr) { return data == id || addr == id; };
    bool found = false;
    for (Rq* rq : rqs) {
      found |= std::erase_if(rq->receives,
                             [&](const PendingReceive& p) { return names(p.dataBuffer, p.addrBuffer); }) != 0;
    }
    for (auto it = held.begin(); it != held.end();) {
      if (!names(it->dataBuffer, it->addrBuffer)) {
        ++it;
        continue;
      }
      found = true;
      --it->rq->sendsInFlight;
      it = held.erase(it);
    }
    return found;
  }

  // Stops every request queue's thread and releases all; for the end.
  void stopAll() ORVANE_EXCLUDES(mu) {
    // Unlike reapClosed, nothing is aborted and no completion is queued: every queue is simply
    // stopped, joined and freed.
    std::vector<Rq*> all;
    {
      base::MutexLock l(mu);
      for (Rq* rq : rqs) {
        rq->stopping = true;
        rq->waker.Wake();
        all.push_back(rq);
      }
      rqs.clear();
      changed.SignalAll();
    }
    for (Rq* rq : all) {
      rq->worker.join();
      ::closesocket(rq->own);
      delete rq;
    }
  }
};

namespace {

// Set by the RioDouble constructor and cleared by its destructor; every table entry finds its
// state here.
std::atomic<RioDouble::Impl*> current{nullptr};

RioDouble::Impl& impl() {
  RioDouble::Impl* i = current.load();
  // An entry point called with no double alive ends the test fatally.
  if (i == nullptr) base::Fatal("RioDouble: called with no double");
  return *i;
}

RioBufferId WINAPI registerBuffer(PCHAR buffer, DWORD length) {
  RioDouble::Impl& d = impl();
  base::MutexLock l(d.mu);
  // Registration never fails and never checks the memory; the id is a plain counter disguised as a
  // buffer handle.
  const uintptr_t id = d.nextBuffer++;
  d.buffers[id] = {buffer, length};
  return reinterpret_cast<RioBufferId>(id);
}

void WINAPI deregisterBuffer(RioBufferId id) {
  RioDouble::Impl& d = impl();
  d.reapClosed();
  base::MutexLock l(d.mu);
  const auto key = reinterpret_cast<uintptr_t>(id);
  const auto it = d.buffers.find(key);
  if (it == d.buffers.end()) {
    d.misuse("deregistering an unknown buffer");
    return;
  }
  // Writability is checked before the entry is erased, so the misuse text can tell freed memory
  // from a plain early deregistration.
  const bool freed = !writable(it->second.first, it->second.second);
  d.buffers.erase(it);
  if (d.dropRequestsNaming(key)) {
    d.misuse(freed ? "buffer memory freed while requests name it" : "buffer deregistered while requests name it");
  }
}

RioCq WINAPI createCompletionQueue(DWORD size, RioNotificationCompletion* n) {
  // Only IOCP notification and a non-zero size are accepted; anything else fails with WSAEINVAL
  // and invalidCq.
  if (n == nullptr || n->Type != conn::winrio::RioIocpCompletion || size == 0) {
    WSASetLastError(WSAEINVAL);
    return conn::winrio::invalidCq;
  }
  RioDouble::Impl& d = impl();
  base::MutexLock l(d.mu);
  auto* cq = new Cq;
  cq->size = size;
  cq->iocp = n->Iocp.IocpHandle;
  cq->key = reinterpret_cast<ULONG_PTR>(n->Iocp.CompletionKey);
  cq->overlapped = static_cast<OVERLAPPED*>(n->Iocp.Overlapped);
  d.cqs.insert(cq);
  return reinterpret_cast<RioCq>(cq);
}

// Its completions are dropped, and so are later ones for it; no request is
// cancelled.
void WINAPI closeCompletionQueue(RioCq handle) {
  RioDouble::Impl& d = impl();
  auto* cq = reinterpret_cast<Cq*>(handle);
  d.reapClosed();
  base::MutexLock l(d.mu);
  if (d.cqs.count(cq) == 0) {
    d.misuse("closing an unknown completion queue");
    return;
  }
  // Clearing the queue pointers makes later complete calls for these queues drop their results.
  for (Rq* rq : d.rqs) {
    if (rq->rx == cq) rq->rx = nullptr;
    if (rq->tx == cq) rq->tx = nullptr;
  }
  d.cqs.erase(cq);
  delete cq;
}

RioRq WINAPI createRequestQueue(SOCKET sock, ULONG maxReceives, ULONG receiveBuffers, ULONG maxSends,
                                ULONG sendBuffers, RioCq rx, RioCq tx, PVOID context) {
  RioDouble::Impl& d = impl();
  d.reapClosed();
  // The waker and the duplicate socket are made before taking mu; on failure the duplicate is
  // closed and the waker is discarded.
  int wakeError = 0;
  base::Waker waker = base::Waker::Create(wakeError);
  WSAPROTOCOL_INFOW info{};
  SOCKET own = INVALID_SOCKET;
  if (::WSADuplicateSocketW(sock, GetCurrentProcessId(), &info) == 0) {
    own = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                       WSA_FLAG_NO_HANDLE_INHERIT);
  }
  u_long nonBlocking = 1;
  base::MutexLock l(d.mu);
  // Only one buffer per request is served, and both completion queues must be live ones from this
  // double.
  if (d.cqs.count(reinterpret_cast<Cq*>(rx)) == 0 || d.cqs.count(reinterpret_cast<Cq*>(tx)) == 0 ||
      receiveBuffers != 1 || sendBuffers != 1 || !waker.Valid() || own == INVALID_SOCKET ||
      ::ioctlsocket(own, FIONBIO, &nonBlocking) != 0) {
    if (own != INVALID_SOCKET) ::closesocket(own);
    WSASetLastError(WSAEINVAL);
    return conn::winrio::invalidRq;
  }
  // The system puts datagrams straight into the posted receives, so a burst
  // waits in them; this double reads them from the socket on a thread of its
  // own, so the socket must hold what the posted receives would.
  const int room = static_cast<int>(std::min<ULONG>(maxReceives, 1024)) * 4096;
  (void)::setsockopt(own, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&room), sizeof room);
  auto* rq = new Rq;
  rq->sock = sock;
  rq->own = own;
  rq->rx = reinterpret_cast<Cq*>(rx);
  rq->tx = reinterpret_cast<Cq*>(tx);
  rq->maxReceives = maxReceives;
  rq->maxSends = maxSends;
  rq->socketContext = reinterpret_cast<ULONGLONG>(context);
  rq->waker = std::move(waker);
  // The thread starts while mu is still held, and it needs mu before doing anything, so it only
  // sees the queue after insertion.
  rq->worker = std::thread([&d, rq] { d.receiveLoop(rq); });
  d.rqs.insert(rq);
  return reinterpret_cast<RioRq>(rq);
}

bool plainRequest(RioDouble::Impl& d, Rq* rq, ULONG count, const RioBuf* local, const RioBuf* control,
                  const RioBuf* flagsBuf, DWORD flags, const char* what) ORVANE_REQUIRES(d.mu) {
  if (d.rqs.count(rq) == 0) {
    d.misuse(base::Sprintf("%s: unknown request queue", what));
    return false;
  }
  // Only single-buffer requests with no local address, control or flags buffer, and zero flags are
  // served.
  if (count != 1 || local != nullptr || control != nullptr || flagsBuf != nullptr || flags != 0) {
    d.misuse(base::Sprintf("%s: a request this double does not serve", what));
    return false;
  }
  return true;
}

int WINAPI receiveEx(RioRq handle, RioBuf* data, ULONG count, RioBuf* local, RioBuf* remote, RioBuf* control,
                     RioBuf* flagsBuf, DWORD flags, PVOID context) {
  RioDouble::Impl& d = impl();
  auto* rq = reinterpret_cast<Rq*>(handle);
  base::MutexLock l(d.mu);
  PendingReceive p;
  // resolve fills in the buffer ids while checking each descriptor; the address descriptor is the
  // `remote` one.
  if (!plainRequest(d, rq, count, local, control, flagsBuf, flags, "RIOReceiveEx") ||
      (p.data = d.resolve(data, "RIOReceiveEx data", p.dataBuffer)) == nullptr ||
      (p.addr = d.resolve(remote, "RIOReceiveEx address", p.addrBuffer)) == nullptr) {
    WSASetLastError(WSAEINVAL);
    return FALSE;
  }
  // A full receive queue fails with WSAENOBUFS and is not recorded as misuse.
  if (rq->receives.size() >= rq->maxReceives) {
    WSASetLastError(WSAENOBUFS);
    return FALSE;
  }
  p.dataLength = data->Length;
  p.addrLength = remote->Length;
  p.context = reinterpret_cast<ULONGLONG>(context);
  rq->receives.push_back(p);
  // Wakes this queue's receive thread, which waits for a posted receive.
  d.changed.SignalAll();
  return TRUE;
}

BOOL WINAPI sendEx(RioRq handle, RioBuf* data, ULONG count, RioBuf* local, RioBuf* remote, RioBuf* control,
                   RioBuf* flagsBuf, DWORD flags, PVOID context) {
  RioDouble::Impl& d = impl();
  auto* rq = reinterpret_cast<Rq*>(handle);
  PendingSend s;
  {
    base::MutexLock l(d.mu);
    char* payload = nullptr;
    char* addr = nullptr;
    if (!plainRequest(d, rq, count, local, control, flagsBuf, flags, "RIOSendEx") ||
        (payload = d.resolve(data, "RIOSendEx data", s.dataBuffer)) == nullptr ||
        (addr = d.resolve(remote, "RIOSendEx address", s.addrBuffer)) == nullptr) {
      WSASetLastError(WSAEINVAL);
      return FALSE;
    }
    // sendsInFlight covers both held sends and those in progress, so held sends use up maxSends.
    if (rq->sendsInFlight >= rq->maxSends) {
      WSASetLastError(WSAENOBUFS);
      return FALSE;
    }
    ++rq->sendsInFlight;
    s = PendingSend{rq, payload, data->Length, addr, reinterpret_cast<ULONGLONG>(context), s.dataBuffer,
                    s.addrBuffer};
    // A held send reports success now; its completion comes at ReleaseSends, or as aborted if the
    // socket closes first.
    if (d.holding) {
      d.held.push_back(s);
      return TRUE;
    }
  }
  // The caller holds its send ring and its socket, so the memory and the
  // queue stay put while this runs.
  const int status = RioDouble::Impl::sendNow(s);
  base::MutexLock l(d.mu);
  d.finishSend(s, status);
  return TRUE;
}

ULONG WINAPI dequeueCompletion(RioCq handle, RioResult* results, ULONG size) {
  RioDouble::Impl& d = impl();
  auto* cq = reinterpret_cast<Cq*>(handle);
  d.reapClosed();
  base::MutexLock l(d.mu);
  if (d.cqs.count(cq) == 0) {
    d.misuse("dequeue from an unknown completion queue");
    return 0;
  }
  // Corruption is reported without taking any result.
  if (d.fault == Fault::CorruptQueue) return conn::winrio::corruptCq;
  // Swaps the first two results before dequeuing, so they arrive in reverse order.
  if (d.fault == Fault::OutOfOrder && cq->results.size() >= 2) std::swap(cq->results[0], cq->results[1]);
  ULONG n = 0;
  for (; n < size && !cq->results.empty(); ++n) {
    results[n] = cq->results.front();
    cq->results.pop_front();
  }
  // Only the first result's request context is overwritten, with a fixed value.
  if (n > 0 && d.fault == Fault::StrayCompletion) results[0].RequestContext = 0x1000;
  // A queue counts as a send queue if any live request queue uses it for sends.
  const bool sendQueue = std::any_of(d.rqs.begin(), d.rqs.end(), [cq](const Rq* rq) { return rq->tx == cq; });
  if (!sendQueue && d.fault == Fault::OverlongReceive) {
    for (ULONG i = 0; i < n; ++i) results[i].BytesTransferred = 4096;
  }
  // Duplicates the last result only if the caller's array has room for one more.
  if (n > 0 && n < size && sendQueue && d.fault == Fault::ExtraSendCompletion) {
    results[n] = results[n - 1];
    ++n;
  }
  return n;
}

int WINAPI notify(RioCq handle) {
  RioDouble::Impl& d = impl();
  auto* cq = reinterpret_cast<Cq*>(handle);
  d.reapClosed();
  base::MutexLock l(d.mu);
  if (d.cqs.count(cq) == 0) {
    d.misuse("notify on an unknown completion queue");
    return WSAEINVAL;
  }
  // A second notify while armed fails with WSAEALREADY and is not counted.
  if (cq->armed) return WSAEALREADY;
  ++d.notifies;
  d.changed.SignalAll();
  // With results already pending, this posts at once instead of arming, so the caller is woken
  // right away.
  if (!cq->results.empty()) {
    ::PostQueuedCompletionStatus(cq->iocp, 0, cq->key, cq->overlapped);
  } else {
    cq->armed = true;
  }
  return 0;
}

// Entry points this double does not serve end the test fatally if called.
BOOL WINAPI unsupportedReceive(RioRq, RioBuf*, ULONG, DWORD, PVOID) {
  base::Fatal("RioDouble: RIOReceive is not served");
}
BOOL WINAPI unsupportedSend(RioRq, RioBuf*, ULONG, DWORD, PVOID) { base::Fatal("RioDouble: RIOSend is not served"); }
BOOL WINAPI unsupportedResizeCq(RioCq, DWORD) { base::Fatal("RioDouble: RIOResizeCompletionQueue is not served"); }
BOOL WINAPI unsupportedResizeRq(RioRq, DWORD, DWORD) {
  base::Fatal("RioDouble: RIOResizeRequestQueue is not served");
}

}  // namespace

RioDouble::RioDouble() : impl_(std::make_unique<Impl>()) {
  conn::winrio::RioFunctionTable& t = impl_->table;
  t.cbSize = sizeof t;
  t.RIOReceive = unsupportedReceive;
  t.RIOReceiveEx = receiveEx;
  t.RIOSend = unsupportedSend;
  t.RIOSendEx = sendEx;
  t.RIOCloseCompletionQueue = closeCompletionQueue;
  t.RIOCreateCompletionQueue = createCompletionQueue;
  t.RIOCreateRequestQueue = createRequestQueue;
  t.RIODequeueCompletion = dequeueCompletion;
  t.RIODeregisterBuffer = deregisterBuffer;
  t.RIONotify = notify;
  t.RIORegisterBuffer = registerBuffer;
  t.RIOResizeCompletionQueue = unsupportedResizeCq;
  t.RIOResizeRequestQueue = unsupportedResizeRq;
  Impl* none = nullptr;
  // Claims the single global slot; a second live double is fatal.
  if (!current.compare_exchange_strong(none, impl_.get())) base::Fatal("RioDouble: one double at a time");
}

RioDouble::~RioDouble() {
  // Whatever a failed test left made is stopped here, so no thread outlives
  // the double.
  impl_->stopAll();
  {
    base::MutexLock l(impl_->mu);
    for (Cq* cq : impl_->cqs) delete cq;
  }
  current.store(nullptr);
}

const conn::winrio::RioFunctionTable& RioDouble::Table() const { return impl_->table; }

// Sends made from now on are parked in `held` rather than sent, until ReleaseSends.
void RioDouble::HoldSends() {
  base::MutexLock l(impl_->mu);
  impl_->holding = true;
}

void RioDouble::ReleaseSends() {
  base::MutexLock l(impl_->mu);
  impl_->holding = false;
  // The sendto calls run while mu is held, so other entry points wait until every held send has
  // gone out.
  const std::deque<PendingSend> sends = std::exchange(impl_->held, {});
  // All go out before any completes, so a sender woken by the first
  // completion cannot overtake the rest.
  std::vector<int> statuses;
  for (const PendingSend& s : sends) statuses.push_back(Impl::sendNow(s));
  for (size_t i = 0; i < sends.size(); ++i) impl_->finishSend(sends[i], statuses[i]);
}

// No timeout: this blocks until the lifetime count of successful arms reaches `n`.
void RioDouble::AwaitNotifies(int n) {
  base::MutexLock l(impl_->mu);
  while (impl_->notifies < n) impl_->changed.Wait(impl_->mu);
}

// Blocks with no timeout until `n` results have been queued over the double's life.
void RioDouble::AwaitCompletions(int n) {
  base::MutexLock l(impl_->mu);
  while (impl_->completions < n) impl_->changed.Wait(impl_->mu);
}

// A single fault is active at a time; a new call replaces it.
void RioDouble::InjectFault(Fault fault) {
  base::MutexLock l(impl_->mu);
  impl_->fault = fault;
}

void RioDouble::RecordSends() {
  base::MutexLock l(impl_->mu);
  // Only sends finished from now on are recorded, and recording stays on.
  impl_->recording = true;
}

std::vector<std::vector<uint8_t>> RioDouble::Sent() {
  base::MutexLock l(impl_->mu);
  return impl_->sent;
}

// Reaps first, so the queue of a socket the caller closed no longer counts.
int RioDouble::Live() {
  impl_->reapClosed();
  base::MutexLock l(impl_->mu);
  return static_cast<int>(impl_->buffers.size() + impl_->cqs.size() + impl_->rqs.size());
}

std::vector<uintptr_t> RioDouble::Sockets() {
  impl_->reapClosed();
  base::MutexLock l(impl_->mu);
  std::vector<uintptr_t> out;
  // Reports the caller's socket handles, not the duplicates.
  for (const Rq* rq : impl_->rqs) out.push_back(static_cast<uintptr_t>(rq->sock));
  return out;
}

std::vector<std::string> RioDouble::Misuses() {
  base::MutexLock l(impl_->mu);
  // Returns a copy; recorded misuses are never cleared.
  return impl_->misuses;
}

}  // namespace orvane::testing
