/*
 * Adapts UdpSocket to the Bind interface: Open listens on one IPv4 and one IPv6 socket sharing a
 * port, and hands each out wrapped in a receive function that owns a shared reference to its
 * socket. Receiving fills caller slots through per-thread scratch arrays and reuses endpoint
 * objects while the sender stays the same. Send picks the socket by the endpoint's address family
 * under `mu`, then sends outside the lock. Close, SetUnderlay and Open all take `mu`, which is
 * also what keeps socket handles live while pinLocked uses them.
 */
#include "engine/conn/std_net_bind.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/base/endian.h"
#include "engine/conn/underlay.h"

namespace orvane::conn {

namespace {

// With port 0, up to 100 retries follow the first attempt, so at most 101 IPv6 listens before Open
// gives up.
constexpr int maxPortRetries = 100;

// Slots are the smallest of the three caller spans and the socket's batch size; with 128 buffers
// on Winsock, where BatchSize is 1, one slot is used. Zero slots returns a default IOResult
// without touching the socket.
IOResult receiveBatch(UdpSocket& sock, Buffers bufs, std::span<int> sizes, std::span<std::shared_ptr<Endpoint>> eps) {
  const size_t slots = std::min({bufs.size(), sizes.size(), eps.size(), UdpSocket::BatchSize()});
  if (slots == 0) {
    return {};
  }
  // Each receiving thread sizes these once.
  thread_local std::vector<size_t> lengths;
  thread_local std::vector<base::AddrPort> senders;
  // The per-thread arrays only grow; a later call with fewer slots uses their first `slots`
  // entries.
  if (lengths.size() < slots) {
    lengths.resize(slots);
    senders.resize(slots);
  }
  size_t n = 0;
  if (base::Error err =
          sock.RecvBatch(bufs.first(slots), std::span(lengths).first(slots), std::span(senders).first(slots), n)) {
    // A failed receive reports zero datagrams, so the caller reads no slot.
    return {0, std::move(err)};
  }
  for (size_t i = 0; i < n; ++i) {
    sizes[i] = static_cast<int>(lengths[i]);
    // An empty datagram leaves the endpoint slot alone: nothing will read it.
    if (lengths[i] == 0) {
      continue;
    }
    // Endpoints are immutable, so the slot's last one serves again for the
    // same sender: a steady flow allocates none.
    const auto* last = dynamic_cast<const StdNetEndpoint*>(eps[i].get());
    // The cast is null for an empty slot or one holding another Endpoint type; either case, or a
    // different sender, gets a fresh endpoint.
    if (last == nullptr || !(last->Dst() == senders[i])) {
      eps[i] = std::make_shared<StdNetEndpoint>(senders[i]);
    }
  }
  return {static_cast<int>(n), base::Error()};
}

// The lambda holds a shared reference, so the socket object outlives the bind's own reference
// after Close; calls then reach a closed socket and return its error.
ReceiveFunc makeReceiveFunc(std::string name, std::shared_ptr<UdpSocket> sock) {
  return ReceiveFunc{std::move(name),
                     [sock = std::move(sock)](Buffers bufs, std::span<int> sizes,
                                              std::span<std::shared_ptr<Endpoint>> eps) {
                       return receiveBatch(*sock, bufs, sizes, eps);
                     }};
}

}  // namespace

EndpointBytes StdNetEndpoint::DstToBytes() const {
  EndpointBytes out;
  size_t len = 0;
  const std::span<const uint8_t> ip = dst_.Addr().AsSlice();
  std::copy(ip.begin(), ip.end(), out.data.begin());
  len += ip.size();
  const std::string_view zone = dst_.Addr().Zone().substr(0, EndpointBytes::MaxZoneBytes);
  std::copy(zone.begin(), zone.end(), out.data.begin() + static_cast<std::ptrdiff_t>(len));
  len += zone.size();
  base::StoreLittleEndian16(out.data.data() + len, dst_.Port());
  out.len = static_cast<uint8_t>(len + 2);
  return out;
}

StdNetBind::StdNetBind()
    : StdNetBind([](Family family, uint16_t port) { return UdpSocket::Listen(family, port, socketBufferSize); }) {}

StdNetBind::StdNetBind(ListenFunc listenNet) : listenNet(std::move(listenNet)) {}

StdNetBind::~StdNetBind() { (void)Close(); }

// The already-open check sits inside the loop but can only trip on the first round, since sockets
// are stored only on success.
base::Result<Bind::OpenResult> StdNetBind::Open(uint16_t port) {
  base::MutexLock l(mu);
  for (int tries = 0;; ++tries) {
    if (ipv4 || ipv6) {
      return ErrBindAlreadyOpen;
    }
    std::shared_ptr<UdpSocket> v4;
    std::shared_ptr<UdpSocket> v6;
    auto r4 = listenNet(Family::IPv4, port);
    if (r4.ok()) {
      v4 = std::move(*r4);
    } else if (!r4.error().Is(ErrAddrFamilyNotSupported)) {
      return r4.error();
    }
    // IPv6 asks for the port the IPv4 socket actually got, so both families share one port;
    // without IPv4 it asks for any port.
    auto r6 = listenNet(Family::IPv6, v4 ? v4->LocalPort() : 0);
    if (r6.ok()) {
      v6 = std::move(*r6);
    } else {
      // Any free IPv4 port may be taken for IPv6; try another pair.
      if (port == 0 && r6.error().Is(ErrAddrInUse) && tries < maxPortRetries) {
        if (v4) (void)v4->Close();
        continue;
      }
      if (!r6.error().Is(ErrAddrFamilyNotSupported)) {
        if (v4) (void)v4->Close();
        return r6.error();
      }
    }
    if (!v4 && !v6) {
      return ErrAddrFamilyNotSupported;
    }
    OpenResult out;
    if (v4) out.recvFns.push_back(makeReceiveFunc("StdNetBind::receiveIPv4", v4));
    if (v6) out.recvFns.push_back(makeReceiveFunc("StdNetBind::receiveIPv6", v6));
    // The reported port is 0 whenever IPv6 did not open, even with IPv4 open.
    out.selectedPort = v6 ? v6->LocalPort() : 0;
    ipv4 = std::move(v4);
    ipv6 = std::move(v6);
    // Unpinned, the sockets still work; the next SetUnderlay tries again.
    if (underlay != 0) (void)pinLocked();
    return out;
  }
}

// Both sockets are closed even if the first fails, and both references are dropped so Open can
// succeed again and Send reports ErrNetClosed.
base::Error StdNetBind::Close() {
  base::MutexLock l(mu);
  base::Error err4;
  base::Error err6;
  if (ipv4) {
    err4 = ipv4->Close();
    ipv4.reset();
  }
  if (ipv6) {
    err6 = ipv6->Close();
    ipv6.reset();
  }
  return err4 ? err4 : err6;
}

base::Result<std::shared_ptr<Endpoint>> StdNetBind::ParseEndpoint(std::string_view s) {
  auto ap = base::AddrPort::Parse(s);
  if (!ap.ok()) {
    return ap.error();
  }
  // An IPv4-mapped address goes out on the IPv4 socket: the IPv6 socket is
  // IPv6-only, so a datagram sent there to a mapped address never arrives.
  if (ap->Addr().Is4In6()) {
    return std::shared_ptr<Endpoint>(
        std::make_shared<StdNetEndpoint>(base::AddrPort(ap->Addr().Unmap(), ap->Port())));
  }
  return std::shared_ptr<Endpoint>(std::make_shared<StdNetEndpoint>(*ap));
}

base::Error StdNetBind::Send(std::span<const std::span<const uint8_t>> bufs, Endpoint& endpoint) {
  const auto* ep = dynamic_cast<const StdNetEndpoint*>(&endpoint);
  if (ep == nullptr) {
    return ErrWrongEndpointType;
  }
  // The socket is copied under `mu` and used outside it, so a concurrent Close does not wait for a
  // slow send and cannot free the object mid-send.
  std::shared_ptr<UdpSocket> sock;
  {
    base::MutexLock l(mu);
    if (!ipv4 && !ipv6) {
      return ErrNetClosed;
    }
    sock = ep->DstIP().Is6() ? ipv6 : ipv4;
  }
  if (!sock) {
    return ErrAddrFamilyNotSupported;
  }
  size_t sent = 0;
  // The count of datagrams sent is discarded; only the first failure's error reaches the caller.
  return sock->SendBatch(bufs, ep->Dst(), sent);
}

base::Error StdNetBind::SetMark(uint32_t) { return {}; }

base::Error StdNetBind::SetUnderlay(uint32_t ifIndex) {
  base::MutexLock l(mu);
  underlay = ifIndex;
  return pinLocked();
}

// Both sockets are tried even if the first refuses, and only the first error is kept.
base::Error StdNetBind::pinLocked() {
  // The sockets close only under `mu`, so their handles are live here.
  base::Error first;
  for (const std::shared_ptr<UdpSocket>& sock : {ipv4, ipv6}) {
    if (!sock) continue;
    base::Error err = PinToInterface(sock->NativeHandle(), sock->GetFamily(), underlay);
    if (err && !first) first = std::move(err);
  }
  return first;
}

}  // namespace orvane::conn
