// Longest-prefix map from IP prefixes to their owners (peers).
//
// The outbound path asks which owner a destination address belongs to, the
// inbound path whether a source address belongs to the owner that sent it.
// One binary radix trie per family with path compression: a node exists only
// for a prefix that has an owner or to join two branches. Each owner's nodes
// are also threaded on an intrusive list, in the order the prefixes were
// given, so that an owner's prefixes are listed and removed without walking
// the trie.
//
// Thread-safety: one read-write lock guards both tries and every owner's
// list. Lookup and EntriesForPeer take it shared and may run concurrently;
// Insert and RemoveByPeer take it exclusively. The EntriesForPeer callback
// runs under the shared lock and must not call Insert or RemoveByPeer.
//
// Ownership: nodes hold std::shared_ptr<Owner>, so an owner stays alive, and
// its pointer (the key of its list) unique, while it has prefixes here. The
// table may drop an owner's last reference under its write lock (Insert
// taking a prefix away), so an Owner's destructor must not use the table.
// Internal faults that no input can cause (a prefix of neither family, an
// address of another length) abort.

#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>

#include "engine/base/endian.h"
#include "engine/base/fatal.h"
#include "engine/base/mutex.h"
#include "engine/base/netip.h"
#include "engine/base/thread_annotations.h"

namespace orvane::allowed_ips {

// The one way tests reach a table's internals.
template <class Owner>
class AllowedIPsTestAccess;

template <class Owner>
class AllowedIPs {
 public:
  AllowedIPs() = default;
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;
  ~AllowedIPs();

  // Gives `prefix` to `peer`, replacing any earlier owner of exactly that
  // prefix. Host bits of the prefix are cleared. IPv4-mapped and zoned IPv6
  // addresses go to the IPv6 trie. Precondition: prefix valid, peer non-null.
  void Insert(const base::Prefix& prefix, std::shared_ptr<Owner> peer) ORVANE_EXCLUDES(mutex);

  // The owner of the longest prefix containing `ip` (4 bytes: IPv4, 16 bytes:
  // IPv6), or null. Allocates nothing.
  [[nodiscard]] std::shared_ptr<Owner> Lookup(std::span<const uint8_t> ip) const ORVANE_EXCLUDES(mutex);

  // Removes every prefix owned by `peer`.
  void RemoveByPeer(const Owner* peer) ORVANE_EXCLUDES(mutex);

  // Calls `callback(const base::Prefix&) -> bool` for each of `peer`'s
  // prefixes, in the order they were given, until it returns false.
  template <class Callback>
  void EntriesForPeer(const Owner* peer, Callback&& callback) const ORVANE_EXCLUDES(mutex);

 private:
  friend class AllowedIPsTestAccess<Owner>;

  struct trieEntry;

  // The child slots come first in a standard-layout base, so that a slot's
  // address leads back to the node that contains it (see parentNode).
  struct trieLinks {
    trieEntry* child[2] = {nullptr, nullptr};
  };

  // Names the slot that refers to a node: a root slot (parentBitType 2) or
  // child 0 / 1 of the parent node.
  struct parentIndirection {
    trieEntry** parentBit = nullptr;
    uint8_t parentBitType = 0;
  };

  struct trieEntry : trieLinks {
    std::shared_ptr<Owner> peer;
    parentIndirection parent;
    uint8_t cidr = 0;
    uint8_t bitAtByte = 0;
    uint8_t bitAtShift = 0;
    uint8_t bitsLen = 0;  // 4 or 16
    std::array<uint8_t, 16> bits{};
    // perPeerElem: links of the owner's list; inPeerList marks membership.
    trieEntry* perPeerPrev = nullptr;
    trieEntry* perPeerNext = nullptr;
    bool inPeerList = false;
  };

  struct peerEntries {
    trieEntry* head = nullptr;
    trieEntry* tail = nullptr;
  };

  static trieEntry* parentNode(const parentIndirection& p) {
    trieEntry** slot0 = p.parentBit - p.parentBitType;
    return static_cast<trieEntry*>(reinterpret_cast<trieLinks*>(slot0));
  }

  static int commonBits(const uint8_t* a, const uint8_t* b, size_t len);
  static uint8_t choose(const trieEntry* node, const uint8_t* ip) {
    return (ip[node->bitAtByte] >> node->bitAtShift) & 1;
  }
  static void maskSelf(trieEntry* node);
  static void zeroizePointers(trieEntry* node);
  static trieEntry* newNode(const uint8_t* ip, size_t len, uint8_t cidr);
  // Stores `node` in `slot` and records the slot as the node's parent.
  static void place(trieEntry* node, trieEntry** slot, uint8_t type) {
    node->parent = {slot, type};
    *slot = node;
  }
  // Hangs `node` under `under` at the index its bits choose.
  static void hangUnder(trieEntry* node, trieEntry* under) {
    uint8_t bit = choose(under, node->bits.data());
    place(node, &under->child[bit], bit);
  }
  static std::pair<trieEntry*, bool> nodePlacement(trieEntry* root, const uint8_t* ip, uint8_t cidr);
  static void freeTrie(trieEntry* node);

  void insert(trieEntry** root, const uint8_t* ip, size_t len, uint8_t cidr, std::shared_ptr<Owner> peer)
      ORVANE_REQUIRES(mutex);
  void addToPeerEntries(trieEntry* node) ORVANE_REQUIRES(mutex);
  void removeFromPeerEntries(trieEntry* node) ORVANE_REQUIRES(mutex);

  trieEntry* IPv4 ORVANE_GUARDED_BY(mutex) = nullptr;
  trieEntry* IPv6 ORVANE_GUARDED_BY(mutex) = nullptr;
  mutable base::RWMutex mutex;
  std::unordered_map<const Owner*, peerEntries> trieEntries ORVANE_GUARDED_BY(mutex);
};

template <class Owner>
AllowedIPs<Owner>::~AllowedIPs() {
  // No other thread may use a table that is being destroyed.
  base::WriteLock lock(mutex);
  freeTrie(IPv4);
  freeTrie(IPv6);
}

template <class Owner>
void AllowedIPs<Owner>::freeTrie(trieEntry* node) {
  // Depth is bounded by the address length (cidr grows along every path).
  if (node == nullptr) {
    return;
  }
  freeTrie(node->child[0]);
  freeTrie(node->child[1]);
  delete node;
}

template <class Owner>
int AllowedIPs<Owner>::commonBits(const uint8_t* a, const uint8_t* b, size_t len) {
  using base::LoadBigEndian32;
  using base::LoadBigEndian64;
  if (len == 4) {
    return std::countl_zero(LoadBigEndian32(a) ^ LoadBigEndian32(b));
  }
  if (len == 16) {
    uint64_t x = LoadBigEndian64(a) ^ LoadBigEndian64(b);
    if (x != 0) {
      return std::countl_zero(x);
    }
    return 64 + std::countl_zero(LoadBigEndian64(a + 8) ^ LoadBigEndian64(b + 8));
  }
  base::Fatal("Wrong size bit string");
}

template <class Owner>
void AllowedIPs<Owner>::maskSelf(trieEntry* node) {
  for (size_t i = 0; i < node->bitsLen; i++) {
    int keep = static_cast<int>(node->cidr) - 8 * static_cast<int>(i);
    keep = keep < 0 ? 0 : (keep > 8 ? 8 : keep);
    node->bits[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
}

template <class Owner>
void AllowedIPs<Owner>::zeroizePointers(trieEntry* node) {
  node->peer.reset();
  node->child[0] = nullptr;
  node->child[1] = nullptr;
  node->parent.parentBit = nullptr;
}

template <class Owner>
typename AllowedIPs<Owner>::trieEntry* AllowedIPs<Owner>::newNode(const uint8_t* ip, size_t len, uint8_t cidr) {
  auto* node = new trieEntry;
  node->cidr = cidr;
  node->bitAtByte = cidr / 8;
  node->bitAtShift = 7 - (cidr % 8);
  node->bitsLen = static_cast<uint8_t>(len);
  std::copy(ip, ip + len, node->bits.begin());
  maskSelf(node);
  return node;
}

template <class Owner>
std::pair<typename AllowedIPs<Owner>::trieEntry*, bool> AllowedIPs<Owner>::nodePlacement(trieEntry* root,
                                                                                         const uint8_t* ip,
                                                                                         uint8_t cidr) {
  trieEntry* parent = nullptr;
  for (trieEntry* node = root;
       node != nullptr && node->cidr <= cidr && commonBits(node->bits.data(), ip, node->bitsLen) >= node->cidr;
       node = node->child[choose(node, ip)]) {
    parent = node;
    if (node->cidr == cidr) {
      return {parent, true};
    }
  }
  return {parent, false};
}

template <class Owner>
void AllowedIPs<Owner>::addToPeerEntries(trieEntry* node) {
  peerEntries& list = trieEntries[node->peer.get()];
  node->perPeerPrev = list.tail;
  node->perPeerNext = nullptr;
  if (list.tail != nullptr) {
    list.tail->perPeerNext = node;
  } else {
    list.head = node;
  }
  list.tail = node;
  node->inPeerList = true;
}

template <class Owner>
void AllowedIPs<Owner>::removeFromPeerEntries(trieEntry* node) {
  if (!node->inPeerList) {
    return;
  }
  auto it = trieEntries.find(node->peer.get());
  peerEntries& list = it->second;
  (node->perPeerPrev != nullptr ? node->perPeerPrev->perPeerNext : list.head) = node->perPeerNext;
  (node->perPeerNext != nullptr ? node->perPeerNext->perPeerPrev : list.tail) = node->perPeerPrev;
  node->perPeerPrev = nullptr;
  node->perPeerNext = nullptr;
  node->inPeerList = false;
  if (list.head == nullptr) {
    trieEntries.erase(it);
  }
}

template <class Owner>
void AllowedIPs<Owner>::insert(trieEntry** root, const uint8_t* ip, size_t len, uint8_t cidr,
                               std::shared_ptr<Owner> peer) {
  if (*root == nullptr) {
    trieEntry* node = newNode(ip, len, cidr);
    node->peer = std::move(peer);
    addToPeerEntries(node);
    place(node, root, 2);
    return;
  }
  std::pair<trieEntry*, bool> placement = nodePlacement(*root, ip, cidr);
  trieEntry* parent = placement.first;
  if (placement.second) {
    removeFromPeerEntries(parent);
    parent->peer = std::move(peer);
    addToPeerEntries(parent);
    return;
  }

  trieEntry* node = newNode(ip, len, cidr);
  node->peer = std::move(peer);
  addToPeerEntries(node);

  trieEntry* down;
  if (parent == nullptr) {
    down = *root;
  } else {
    down = parent->child[choose(parent, ip)];
    if (down == nullptr) {
      hangUnder(node, parent);
      return;
    }
  }
  // Puts `n` where `down` was.
  auto replaceDown = [&](trieEntry* n) {
    if (parent == nullptr) {
      place(n, root, 2);
    } else {
      hangUnder(n, parent);
    }
  };

  int common = commonBits(down->bits.data(), ip, len);
  if (common > cidr) {
    common = cidr;
  }
  if (common == cidr) {
    hangUnder(down, node);
    replaceDown(node);
    return;
  }

  trieEntry* joint = newNode(node->bits.data(), len, static_cast<uint8_t>(common));
  hangUnder(down, joint);
  hangUnder(node, joint);
  replaceDown(joint);
}

template <class Owner>
void AllowedIPs<Owner>::Insert(const base::Prefix& prefix, std::shared_ptr<Owner> peer) {
  if (peer == nullptr) {
    base::Fatal("inserting nil peer");
  }
  base::Addr addr = prefix.Addr();
  base::WriteLock lock(mutex);
  if (addr.Is6()) {
    std::array<uint8_t, 16> ip = addr.As16();
    insert(&IPv6, ip.data(), ip.size(), static_cast<uint8_t>(prefix.Bits()), std::move(peer));
  } else if (addr.Is4()) {
    std::array<uint8_t, 4> ip = addr.As4();
    insert(&IPv4, ip.data(), ip.size(), static_cast<uint8_t>(prefix.Bits()), std::move(peer));
  } else {
    base::Fatal("inserting unknown address type");
  }
}

template <class Owner>
std::shared_ptr<Owner> AllowedIPs<Owner>::Lookup(std::span<const uint8_t> ip) const {
  base::ReadLock lock(mutex);
  const trieEntry* node;
  if (ip.size() == 4) {
    node = IPv4;
  } else if (ip.size() == 16) {
    node = IPv6;
  } else {
    base::Fatal("looking up unknown address type");
  }
  const trieEntry* found = nullptr;
  while (node != nullptr && commonBits(node->bits.data(), ip.data(), ip.size()) >= node->cidr) {
    if (node->peer != nullptr) {
      found = node;
    }
    if (node->bitAtByte == ip.size()) {
      break;
    }
    node = node->child[choose(node, ip.data())];
  }
  return found != nullptr ? found->peer : nullptr;
}

template <class Owner>
void AllowedIPs<Owner>::RemoveByPeer(const Owner* peer) {
  base::WriteLock lock(mutex);
  auto it = trieEntries.find(peer);
  if (it == trieEntries.end()) {
    return;
  }
  trieEntry* next = it->second.head;
  while (next != nullptr) {
    trieEntry* node = next;
    next = node->perPeerNext;

    removeFromPeerEntries(node);
    node->peer.reset();
    if (node->child[0] != nullptr && node->child[1] != nullptr) {
      continue;
    }
    trieEntry* child = node->child[0] != nullptr ? node->child[0] : node->child[1];
    if (child != nullptr) {
      child->parent = node->parent;
    }
    *node->parent.parentBit = child;
    if (child != nullptr || node->parent.parentBitType == 2) {
      zeroizePointers(node);
      delete node;
      continue;
    }
    trieEntry* parent = parentNode(node->parent);
    if (parent->peer != nullptr) {
      zeroizePointers(node);
      delete node;
      continue;
    }
    // The parent only joined this leaf to its sibling: the sibling takes the
    // parent's place.
    trieEntry* sibling = parent->child[node->parent.parentBitType ^ 1];
    if (sibling != nullptr) {
      sibling->parent = parent->parent;
    }
    *parent->parent.parentBit = sibling;
    zeroizePointers(node);
    zeroizePointers(parent);
    delete node;
    delete parent;
  }
}

template <class Owner>
template <class Callback>
void AllowedIPs<Owner>::EntriesForPeer(const Owner* peer, Callback&& callback) const {
  base::ReadLock lock(mutex);
  auto it = trieEntries.find(peer);
  if (it == trieEntries.end()) {
    return;
  }
  for (const trieEntry* node = it->second.head; node != nullptr; node = node->perPeerNext) {
    auto addr = base::Addr::FromSlice(std::span<const uint8_t>(node->bits.data(), node->bitsLen));
    if (!callback(base::Prefix(*addr, node->cidr))) {
      return;
    }
  }
}

}  // namespace orvane::allowed_ips
