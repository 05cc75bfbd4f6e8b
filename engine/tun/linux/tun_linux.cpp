// Linux only: /dev/net/tun, interface ioctls and rtnetlink.
//
// Waking: the TUN descriptor is non-blocking and Read waits on its epoll set
// (the descriptor and the kick) and on the waker together (base/waker.h);
// Close raises the waker, so a blocked Read and the netlink listener return
// at once. The descriptors are closed only after
// every call has left, so no call can reach a descriptor number the kernel has
// handed to someone else.
#include "engine/tun/linux/tun_linux.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/base/posix/io.h"
#include "engine/base/posix/unique_fd.h"

namespace orvane::tun {

namespace {

base::Error sysError(std::string_view what, int e) {
  return base::Error::New(base::Sprintf("%s: %s", what, std::error_code(e, std::system_category()).message()));
}

bool isUp(unsigned flags) { return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0; }

using offload::VirtioNetHdr;

// UDP segmentation offload, newer than the C library's kernel headers.
constexpr unsigned tunFUSO4 = 0x20;
constexpr unsigned tunFUSO6 = 0x40;

// The largest packet the host hands over at once, after its header.
constexpr size_t superPacketRoom = VirtioNetHdr::Size + 65535;

// Whether interface `name` exists; if so, its driver and bus as ethtool
// reports them ("tun", and "tun" or "tap", for the TUN driver's; empty when
// it says nothing).
bool describe(std::string_view name, std::string& driver, std::string& bus) {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
  if (::ioctl(fd.Get(), SIOCGIFINDEX, &ifr) != 0) return false;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(fd.Get(), SIOCETHTOOL, &ifr) == 0) {
    driver.assign(info.driver, ::strnlen(info.driver, sizeof info.driver));
    bus.assign(info.bus_info, ::strnlen(info.bus_info, sizeof info.bus_info));
  }
  return true;
}

// TUNSETIFF's error `e` for `name`, with its cause said first where it can
// be known; the system's error stays wrapped.
base::Error setIffError(std::string_view name, int e) {
  const base::Error sys = sysError("ioctl TUNSETIFF", e);
  switch (e) {
    case EPERM:
    case EACCES:
      return base::Errorf("interface %q needs root or CAP_NET_ADMIN (or, if it persists, to be its owner): %w", name,
                          sys);
    case EBUSY:
      return base::Errorf("the TUN interface %q is in use by another process: %w", name, sys);
    case EINVAL: {
      std::string driver, bus;
      if (!describe(name, driver, bus)) break;
      if (driver != "tun") {
        return base::Errorf("an interface named %q exists and is not a TUN%s: %w", name,
                            driver.empty() ? std::string() : " (driver " + driver + ")", sys);
      }
      if (bus == "tap") return base::Errorf("an interface named %q exists and is a TAP, not a TUN: %w", name, sys);
      return base::Errorf("the TUN interface %q exists with settings that differ from ours: %w", name, sys);
    }
    default:
      break;
  }
  return sys;
}

}  // namespace

base::Error CheckInterfaceName(std::string_view name) {
  const auto invalid = [name](std::string_view why) {
    return base::Errorf("invalid interface name %q: %s", name, why);
  };
  if (name.empty()) return invalid("empty");
  if (name.size() >= IFNAMSIZ) return invalid(base::Sprintf("longer than %d bytes", IFNAMSIZ - 1));
  if (name == "." || name == "..") return invalid("a directory name");
  for (const char c : name) {
    // The kernel's white space: ASCII's and the no-break space of Latin-1.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == ':' || c == '\0' || c == ' ' || (u >= '\t' && u <= '\r') || u == 0xa0) {
      return invalid("it holds \"/\", \":\", a NUL byte or white space");
    }
  }
  return {};
}

NativeTun::NativeTun(int tunFd, int ctlFd, int netlinkFd, int epollFd, int kickFd, base::Waker waker, int index,
                     bool vnetHdr)
    : tunFd(tunFd),
      ctlFd(ctlFd),
      netlinkFd(netlinkFd),
      epollFd(epollFd),
      kickFd(kickFd),
      waker(std::move(waker)),
      index(index),
      vnetHdr(vnetHdr),
      readBuf(vnetHdr ? superPacketRoom : 0) {}

NativeTun::~NativeTun() { (void)Close(); }

base::Error NativeTun::Close() {
  if (!gate.BeginClose()) {
    return {};
  }
  waker.Wake();
  // Closing the queue first frees a listener waiting for room in it.
  events.Close();
  if (listener.joinable()) {
    listener.join();
  }
  gate.AwaitIdle();
  ::close(epollFd);
  ::close(kickFd);
  ::close(tunFd);
  ::close(netlinkFd);
  ::close(ctlFd);
  waker.Close();
  return {};
}

base::Error NativeTun::waitReady(std::string_view op, base::Interest interest) const {
  const base::WaitResult r = waker.Wait(tunFd, interest);
  switch (r.status) {
    case base::WaitStatus::Woken:
      return ErrClosed;
    case base::WaitStatus::Failed:
      return base::Errorf("%s failed: %w", op, sysError("poll", r.error));
    case base::WaitStatus::Ready:
    case base::WaitStatus::TimedOut:
      break;
  }
  return {};
}

base::Result<std::string> NativeTun::nameByIndex() const {
  ifreq ifr{};
  ifr.ifr_ifindex = index;
  if (::ioctl(ctlFd, SIOCGIFNAME, &ifr) != 0) {
    return sysError("ioctl SIOCGIFNAME", errno);
  }
  return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

base::Error NativeTun::linkState(bool& up, int& mtu) const {
  auto name = nameByIndex();
  if (!name.ok()) {
    return name.error();
  }
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name->data(), name->size());
  if (::ioctl(ctlFd, SIOCGIFFLAGS, &ifr) != 0) {
    return sysError("ioctl SIOCGIFFLAGS", errno);
  }
  up = isUp(static_cast<unsigned short>(ifr.ifr_flags));
  if (::ioctl(ctlFd, SIOCGIFMTU, &ifr) != 0) {
    return sysError("ioctl SIOCGIFMTU", errno);
  }
  mtu = ifr.ifr_mtu;
  return {};
}

base::Result<int> NativeTun::MTU() {
  if (!gate.Enter()) {
    return ErrClosed;
  }
  bool up = false;
  int mtu = 0;
  base::Error err = linkState(up, mtu);
  gate.Leave();
  if (err) {
    return err;
  }
  return mtu;
}

base::Result<std::string> NativeTun::Name() {
  if (!gate.Enter()) {
    return ErrClosed;
  }
  ifreq ifr{};
  const int rc = ::ioctl(tunFd, TUNGETIFF, &ifr);
  const int e = errno;
  gate.Leave();
  if (rc != 0) {
    return sysError("ioctl TUNGETIFF", e);
  }
  return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

// The length the kernel reports is never used beyond the buffer it read
// into.
ssize_t NativeTun::readPacket(std::span<uint8_t> room) {
  if (!vnetHdr) {
    const ssize_t n = ::read(tunFd, room.data(), room.size());
    return n < 0 ? n : std::min(n, static_cast<ssize_t>(room.size()));
  }
  const ssize_t n = ::read(tunFd, readBuf.data(), readBuf.size());
  // A super-packet cut short cannot be segmented: dropped.
  if (n < static_cast<ssize_t>(VirtioNetHdr::Size) || n > static_cast<ssize_t>(readBuf.size())) {
    return n < 0 ? n : 0;
  }
  const auto hdr = VirtioNetHdr::Decode(std::span(readBuf).first<VirtioNetHdr::Size>());
  const auto packet = std::span(readBuf).subspan(VirtioNetHdr::Size, static_cast<size_t>(n) - VirtioNetHdr::Size);
  // A packet its header does not describe is dropped, as a corrupt frame.
  if (pending.Start(hdr, packet)) {
    return 0;
  }
  return static_cast<ssize_t>(pending.Next(room));
}

IOResult NativeTun::Read(Buffers bufs, std::span<int> sizes, int offset) {
  return readInto(bufs, sizes, offset, true);
}

IOResult NativeTun::ReadHeld(Buffers bufs, std::span<int> sizes, int offset) {
  return readInto(bufs, sizes, offset, false);
}

IOResult NativeTun::readInto(Buffers bufs, std::span<int> sizes, int offset, bool wait) {
  const size_t slots = std::min(bufs.size(), sizes.size());
  if (slots == 0) {
    return {};
  }
  for (size_t i = 0; i < slots; i++) {
    if (offset < 0 || static_cast<size_t>(offset) > bufs[i].size()) {
      return {0, base::Errorf("Read failed: %w", base::Error::New("offset outside the buffer"))};
    }
  }
  if (!gate.Enter()) {
    return {0, ErrClosed};
  }
  IOResult out;
  while (static_cast<size_t>(out.n) < slots) {
    const std::span<uint8_t> room = bufs[static_cast<size_t>(out.n)].subspan(static_cast<size_t>(offset));
    // A kick after a hold leaves segments here while the reader waits.
    const auto read = [&] {
      return pending.Done() ? readPacket(room) : static_cast<ssize_t>(pending.Next(room));
    };
    ssize_t n = 0;
    if (out.n > 0 || !wait) {
      // What was read is returned rather than waited on; an error will come
      // again on the next call.
      n = base::RetryOnEintr(read);
      if (n < 0) {
        if (out.n == 0 && !base::WouldBlock(errno)) {
          out.err = base::Errorf("Read failed: %w", sysError("read", errno));
        }
        break;
      }
    } else {
      const base::WaitedCall r = base::WaitWhileWouldBlock(read, [&] { return park(); });
      if (r.stopped) {
        out.err = r.stopped;
        break;
      }
      if (r.error != 0) {
        out.err = base::Errorf("Read failed: %w", sysError("read", r.error));
        break;
      }
      n = r.value;
    }
    // 0: a dropped frame.
    if (n > 0) {
      sizes[static_cast<size_t>(out.n)] = static_cast<int>(n);
      out.n++;
    }
  }
  gate.Leave();
  return out;
}

base::Error NativeTun::park() {
  // Release: a holder uses the reader's super-packet buffer and segmenter.
  readerState.store(readerParked, std::memory_order_release);
  const base::WaitResult r = waker.Wait(epollFd, base::Interest::Read);
  if (r.status == base::WaitStatus::Woken) {
    return ErrClosed;
  }
  // A holder that took the descriptor after it woke this wait keeps it
  // until its release.
  for (int s = readerParked;
       !readerState.compare_exchange_weak(s, readerBusy, std::memory_order_acquire, std::memory_order_relaxed);
       s = readerParked) {
    if (s == readerHeld) {
      readerState.wait(readerHeld, std::memory_order_acquire);
    }
  }
  if (kicked.exchange(false, std::memory_order_acquire)) {
    uint64_t drained = 0;
    (void)!::read(kickFd, &drained, sizeof drained);
  }
  if (r.status == base::WaitStatus::Failed) {
    return base::Errorf("Read failed: %w", sysError("poll", r.error));
  }
  return {};
}

void NativeTun::arm(uint32_t events) const {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = tunFd;
  // For a descriptor that is in the set this fails only when the kernel is
  // out of memory.
  (void)::epoll_ctl(epollFd, EPOLL_CTL_MOD, tunFd, &ev);
}

bool NativeTun::HoldRead() {
  if (readerState.load(std::memory_order_relaxed) != readerParked) {
    return false;
  }
  if (!gate.Enter()) {
    return false;
  }
  int s = readerParked;
  if (!readerState.compare_exchange_strong(s, readerHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
    gate.Leave();
    return false;
  }
  // No interest: the host's packets no longer wake the reader's wait.
  arm(0);
  return true;
}

void NativeTun::ReleaseRead() {
  if (!pending.Done()) {
    const uint64_t one = 1;
    (void)!::write(kickFd, &one, sizeof one);
    kicked.store(true, std::memory_order_release);
  }
  // Wakes the reader if packets are still queued.
  arm(EPOLLIN);
  readerState.store(readerParked, std::memory_order_release);
  readerState.notify_one();
  gate.Leave();
}

base::Error NativeTun::writeFull(const iovec* iov, int count) {
  const base::WaitedCall r = base::WaitWhileWouldBlock([&] { return ::writev(tunFd, iov, count); },
                                                       [&] { return waitReady("Write", base::Interest::Write); });
  if (r.stopped) {
    return r.stopped;
  }
  if (r.error != 0) {
    return base::Errorf("Write failed: %w", sysError("write", r.error));
  }
  return {};
}

size_t NativeTun::writeSome(std::span<const std::span<const uint8_t>> packets, base::Error& err) {
  const auto asIovec = [](std::span<const uint8_t> b) {
    // writev only reads through the iovec.
    return iovec{const_cast<uint8_t*>(b.data()), b.size()};
  };
  uint8_t zero[VirtioNetHdr::Size] = {};
  if (!vnetHdr || packets.size() == 1) {
    const iovec iov[2] = {{zero, sizeof zero}, asIovec(packets[0])};
    err = vnetHdr ? writeFull(iov, 2) : writeFull(iov + 1, 1);
    return err ? 0 : 1;
  }
  const offload::Coalesced c = offload::Coalesce(packets);
  if (c.count == 1) {
    return writeSome(packets.first(1), err);
  }
  uint8_t hdr[VirtioNetHdr::Size];
  c.hdr.Encode(hdr);
  std::array<iovec, 2 + offload::MaxCoalesced> iov;
  iov[0] = {hdr, sizeof hdr};
  iov[1] = {const_cast<uint8_t*>(c.headers), c.headersLen};
  for (size_t i = 0; i < c.count; i++) {
    iov[2 + i] = asIovec(packets[i].subspan(c.headersLen));
  }
  err = writeFull(iov.data(), static_cast<int>(2 + c.count));
  return err ? 0 : c.count;
}

IOResult NativeTun::Write(Buffers bufs, int offset) {
  if (!gate.Enter()) {
    return {0, ErrClosed};
  }
  IOResult out;
  std::array<std::span<const uint8_t>, batchSize> packets;
  size_t next = 0;
  while (next < bufs.size() && !out.err) {
    // A window of packets, so that a run of segments can be seen whole.
    size_t count = 0;
    for (; count < packets.size() && next + count < bufs.size(); count++) {
      const std::span<uint8_t> buf = bufs[next + count];
      if (offset < 0 || static_cast<size_t>(offset) > buf.size()) {
        out.err = base::Errorf("Write failed: %w", base::Error::New("offset outside the buffer"));
        break;
      }
      packets[count] = buf.subspan(static_cast<size_t>(offset));
    }
    next += count;
    for (size_t i = 0; i < count;) {
      base::Error err;
      const size_t wrote = writeSome(std::span(packets).subspan(i, count - i), err);
      if (err) {
        out.err = std::move(err);
        break;
      }
      i += wrote;
      out.n += static_cast<int>(wrote);
    }
  }
  gate.Leave();
  return out;
}

bool NativeTun::announce(bool up, int mtu) {
  Event e = 0;
  if (up != announcedUp) {
    e |= up ? EventUp : EventDown;
    announcedUp = up;
  }
  if (mtu > 0 && mtu != announcedMTU) {
    e |= EventMTUUpdate;
    announcedMTU = mtu;
  }
  return e == 0 || events.Send(e);
}

void NativeTun::routineNetlinkListener() {
  // Large enough for any link message; netlink never splits one.
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    // Events end with the adapter, or if the kernel stops answering.
    if (waker.Wait(netlinkFd, base::Interest::Read).status != base::WaitStatus::Ready) {
      return;
    }
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(netlinkFd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) {
        continue;
      }
      if (e == ENOBUFS) {
        // Notifications were lost; ask for the state instead.
        bool up = false;
        int mtu = 0;
        if (!linkState(up, mtu) && !announce(up, mtu)) {
          return;
        }
        continue;
      }
      return;
    }
    if (from.nl_pid != 0) {
      continue;  // only the kernel speaks for the interface
    }
    size_t left = static_cast<size_t>(n);
    const uint8_t* p = buf.data();
    while (left >= sizeof(nlmsghdr)) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(p);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) {
        break;
      }
      if (!handleLinkMessage(*h)) {
        return;
      }
      const size_t step = NLMSG_ALIGN(h->nlmsg_len);
      if (step >= left) {
        break;
      }
      p += step;
      left -= step;
    }
  }
}

bool NativeTun::handleLinkMessage(const nlmsghdr& h) {
  if (h.nlmsg_type != RTM_NEWLINK && h.nlmsg_type != RTM_DELLINK) {
    return true;
  }
  if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
    return true;
  }
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
  if (ifi->ifi_index != index) {
    return true;
  }
  bool up = false;
  int mtu = 0;
  if (h.nlmsg_type == RTM_NEWLINK) {
    up = isUp(ifi->ifi_flags);
    int attrLeft = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (const auto* a = IFLA_RTA(ifi); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
      if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        uint32_t v = 0;
        std::memcpy(&v, RTA_DATA(a), sizeof v);
        mtu = static_cast<int>(v);
      }
    }
  }
  return announce(up, mtu);
}

base::Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu, Offload offload) {
  auto fail = [](base::Error err) { return base::Errorf("Error creating interface: %w", err); };
  if (base::Error err = CheckInterfaceName(name)) {
    return fail(err);
  }
  base::UniqueFd tunFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tunFd.Get() < 0) {
    const int e = errno;
    const base::Error sys = sysError("open /dev/net/tun", e);
    if (e == ENOENT || e == ENODEV || e == ENXIO) {
      return fail(base::Errorf("no TUN driver (is the tun module loaded?): %w", sys));
    }
    if (e == EACCES || e == EPERM) {
      return fail(base::Errorf("interface %q needs root or CAP_NET_ADMIN: %w", name, sys));
    }
    return fail(sys);
  }
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload == Offload::On ? IFF_VNET_HDR : 0);
  if (::ioctl(tunFd.Get(), TUNSETIFF, &ifr) != 0) {
    return fail(setIffError(name, errno));
  }
  const bool vnetHdr = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  if (vnetHdr) {
    // Checksums and TCP segmentation, and UDP segmentation where the kernel
    // has it (6.2 on); with none of them the header stays, unused.
    constexpr unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (::ioctl(tunFd.Get(), TUNSETOFFLOAD, tcp | tunFUSO4 | tunFUSO6) != 0) {
      (void)::ioctl(tunFd.Get(), TUNSETOFFLOAD, tcp);
    }
  }
  base::UniqueFd ctlFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (ctlFd.Get() < 0) {
    return fail(sysError("socket", errno));
  }
  // ifr_name now holds the name the kernel gave.
  if (::ioctl(ctlFd.Get(), SIOCGIFINDEX, &ifr) != 0) {
    return fail(sysError("ioctl SIOCGIFINDEX", errno));
  }
  const int index = ifr.ifr_ifindex;

  // Subscribe before reading the state, so that no change falls in between.
  base::UniqueFd netlinkFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (netlinkFd.Get() < 0) {
    return fail(sysError("socket AF_NETLINK", errno));
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (::bind(netlinkFd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return fail(sysError("bind AF_NETLINK", errno));
  }

  ifr.ifr_mtu = mtu > 0 ? mtu : DefaultMTU;
  if (::ioctl(ctlFd.Get(), SIOCSIFMTU, &ifr) != 0) {
    return fail(sysError("ioctl SIOCSIFMTU", errno));
  }
  base::UniqueFd epollFd(::epoll_create1(EPOLL_CLOEXEC));
  if (epollFd.Get() < 0) {
    return fail(sysError("epoll_create1", errno));
  }
  base::UniqueFd kickFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (kickFd.Get() < 0) {
    return fail(sysError("eventfd", errno));
  }
  for (const int fd : {tunFd.Get(), kickFd.Get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      return fail(sysError("epoll_ctl", errno));
    }
  }
  int wakeErr = 0;
  base::Waker waker = base::Waker::Create(wakeErr);
  if (!waker.Valid()) {
    return fail(sysError("pipe", wakeErr));
  }

  std::unique_ptr<NativeTun> tun(
      new NativeTun(tunFd.Release(), ctlFd.Release(), netlinkFd.Release(), epollFd.Release(), kickFd.Release(),
                    std::move(waker), index, vnetHdr));
  bool up = false;
  int current = 0;
  if (base::Error err = tun->linkState(up, current)) {
    (void)tun->Close();
    return fail(err);
  }
  // The MTU was just set; only a change from here on is news. Being up
  // already is announced like coming up.
  tun->announcedMTU = current;
  (void)tun->announce(up, current);
  tun->listener = std::thread([t = tun.get()] { t->routineNetlinkListener(); });
  pthread_setname_np(tun->listener.native_handle(), "tun-events");
  return std::unique_ptr<Device>(std::move(tun));
}

}  // namespace orvane::tun
