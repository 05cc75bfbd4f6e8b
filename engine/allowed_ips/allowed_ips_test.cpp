/*
 * Tests AllowedIPs, a longest-prefix table with one trie per address family that maps prefixes to
 * shared owners and keeps an insertion-ordered list of prefixes per owner. A test-access
 * specialisation walks the tries and the per-owner lists under the read lock and reports the first
 * broken structural invariant. Scenario tests cover prefix precedence, masking, per-family default
 * routes, IPv4-mapped prefixes, reassignment order, early-stopping enumeration, removal by owner
 * including ownerless join nodes, and fatal checks. A seeded randomised test compares every result
 * against a naive linear table, and a threaded test runs readers against a writer.
 */
#include "engine/allowed_ips/allowed_ips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/latch.h"

namespace orvane::allowed_ips {

struct TestOwner {
  int id;
};

// Walks the trie to check the structural invariants the algorithms promise.
template <>
class AllowedIPsTestAccess<TestOwner> {
 public:
  using Table = AllowedIPs<TestOwner>;
  using Node = Table::trieEntry;

  // Returns "" when every invariant holds, else the first violation.
  static std::string Check(const Table& t) {
    base::ReadLock lock(t.mutex);
    std::string why;
    size_t owned = 0;
    // Roots are checked with type 2, an index no child slot uses, so a root's recorded parent slot
    // is told apart from a child's; owned accumulates across both tries.
    checkSubtree(t.IPv4, const_cast<Node**>(&t.IPv4), 2, nullptr, 4, owned, why);
    checkSubtree(t.IPv6, const_cast<Node**>(&t.IPv6), 2, nullptr, 16, owned, why);
    size_t listed = 0;
    // Each kept list must be non-empty, its back links must match the forward walk, its tail must
    // be the last node, and every entry must name this owner.
    for (const auto& [owner, list] : t.trieEntries) {
      if (list.head == nullptr) {
        add(why, "empty list kept in the map");
      }
      const Node* prev = nullptr;
      for (const Node* n = list.head; n != nullptr; n = n->perPeerNext) {
        listed++;
        if (n->peer.get() != owner || !n->inPeerList || n->perPeerPrev != prev) {
          add(why, "list entry inconsistent with its node");
        }
        prev = n;
      }
      if (list.tail != prev) {
        add(why, "list tail is not the last entry");
      }
    }
    // A mismatch means some owned node is in no list, or some list entry is not counted among the
    // trie nodes.
    if (listed != owned) {
      add(why, "owned nodes and listed nodes differ: " + std::to_string(owned) + " vs " + std::to_string(listed));
    }
    return why;
  }

  static size_t NodeCount(const Table& t) {
    base::ReadLock lock(t.mutex);
    return count(t.IPv4) + count(t.IPv6);
  }

 private:
  // Only the first message is kept, so the result names the earliest violation in walk order.
  static void add(std::string& why, const std::string& text) {
    if (why.empty()) {
      why = text;
    }
  }

  // Counts every node, including ownerless joins, so it can exceed the number of stored prefixes.
  static size_t count(const Node* n) { return n == nullptr ? 0 : 1 + count(n->child[0]) + count(n->child[1]); }

  static void checkSubtree(const Node* n, Node** slot, uint8_t type, const Node* parent, size_t len, size_t& owned,
                           std::string& why) {
    if (n == nullptr) {
      return;
    }
    std::string where = base::Addr::FromSlice(std::span<const uint8_t>(n->bits.data(), n->bitsLen))->String() +
                        "/" + std::to_string(n->cidr) + ": ";
    if (n->parent.parentBit != slot || n->parent.parentBitType != type) {
      add(why, where + "parent slot does not name the slot holding the node");
    }
    // bitAtByte and bitAtShift locate bit number cidr; for cidr 12 that is byte 1, shift 7 - 4 =
    // 3.
    if (n->bitsLen != len || n->cidr > len * 8 || n->bitAtByte != n->cidr / 8 || n->bitAtShift != 7 - n->cidr % 8) {
      add(why, where + "length fields inconsistent");
    }
    base::Prefix p(*base::Addr::FromSlice(std::span<const uint8_t>(n->bits.data(), len)), n->cidr);
    // Bits past cidr must be zero, otherwise equal prefixes could be stored as different nodes.
    if (p.Masked() != p) {
      add(why, where + "bits not masked");
    }
    if (parent != nullptr) {
      // Down the tree cidr strictly grows, the child agrees with the parent on the parent's cidr
      // leading bits, and choose must pick the very slot the child sits in.
      if (n->cidr <= parent->cidr) {
        add(why, where + "cidr does not increase");
      }
      if (Table::commonBits(n->bits.data(), parent->bits.data(), len) < parent->cidr) {
        add(why, where + "bits disagree with parent");
      }
      if (Table::choose(parent, n->bits.data()) != type) {
        add(why, where + "hangs at the wrong index");
      }
    }
    if (n->peer == nullptr) {
      // An ownerless node is kept only to join two subtrees; with fewer children it should have
      // been removed.
      if (n->child[0] == nullptr || n->child[1] == nullptr) {
        add(why, where + "ownerless node with fewer than two children");
      }
      if (n->inPeerList) {
        add(why, where + "ownerless node in a list");
      }
    } else {
      owned++;
      if (!n->inPeerList) {
        add(why, where + "owned node missing from its list");
      }
    }
    for (uint8_t i = 0; i < 2; i++) {
      checkSubtree(n->child[i], const_cast<Node**>(&n->child[i]), i, n, len, owned, why);
    }
  }
};

namespace {

using Table = AllowedIPs<TestOwner>;
using Access = AllowedIPsTestAccess<TestOwner>;

std::shared_ptr<TestOwner> newOwner(int id) { return std::make_shared<TestOwner>(TestOwner{id}); }

base::Prefix prefix(std::string_view s) {
  // A parse failure records a test failure but returns a default value, so the test keeps running.
  auto r = base::Prefix::Parse(s);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? r.value() : base::Prefix();
}

base::Addr addr(std::string_view s) {
  auto r = base::Addr::Parse(s);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? r.value() : base::Addr();
}

// The id of the owner found for `ip`, or 0.
int lookup(const Table& t, std::string_view ip) {
  base::Addr a = addr(ip);
  std::shared_ptr<TestOwner> o = t.Lookup(a.AsSlice());
  return o == nullptr ? 0 : o->id;
}

std::vector<std::string> entries(const Table& t, const TestOwner* owner) {
  std::vector<std::string> out;
  // Returning true asks for every prefix, collected as text in the table's order.
  t.EntriesForPeer(owner, [&](const base::Prefix& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

using Strings = std::vector<std::string>;

struct LookupCase {
  std::string ip;
  int want;
};

TEST(AllowedIPsTest, LongestPrefixWins) {
  Table t;
  auto a = newOwner(1);
  auto b = newOwner(2);
  auto c = newOwner(3);
  t.Insert(prefix("10.0.0.0/8"), a);
  t.Insert(prefix("10.1.0.0/16"), b);
  t.Insert(prefix("10.1.2.0/24"), c);
  t.Insert(prefix("192.168.0.0/16"), a);
  t.Insert(prefix("192.168.128.0/17"), b);
  t.Insert(prefix("2001:db8::/32"), a);
  t.Insert(prefix("2001:db8:1::/48"), b);
  t.Insert(prefix("2001:db8:1::1/128"), c);
  const LookupCase cases[] = {
      {"10.1.2.3", 3},       {"10.1.3.3", 2},       {"10.2.0.1", 1},         {"11.0.0.1", 0},
      {"9.255.255.255", 0},  {"192.168.127.1", 1},  {"192.168.128.1", 2},    {"192.169.0.0", 0},
      {"2001:db8::5", 1},    {"2001:db8:1::5", 2},  {"2001:db8:1::1", 3},    {"2001:db9::", 0},
      {"::ffff:10.1.2.3", 0},
  };
  for (const LookupCase& lc : cases) {
    EXPECT_EQ(lookup(t, lc.ip), lc.want) << lc.ip;
  }
  EXPECT_EQ(Access::Check(t), "");
}

TEST(AllowedIPsTest, StoresMaskedPrefix) {
  Table t;
  auto a = newOwner(1);
  t.Insert(prefix("10.1.2.3/8"), a);
  t.Insert(prefix("2001:db8:ffff::1/33"), a);
  // Bit 33 is the top bit of the third group, so 0xffff keeps only 0x8000.
  EXPECT_EQ(entries(t, a.get()), (Strings{"10.0.0.0/8", "2001:db8:8000::/33"}));
  EXPECT_EQ(lookup(t, "10.200.0.1"), 1);
  EXPECT_EQ(Access::Check(t), "");
}

TEST(AllowedIPsTest, DefaultRoutesPerFamily) {
  Table t;
  auto a = newOwner(1);
  auto b = newOwner(2);
  t.Insert(prefix("0.0.0.0/0"), a);
  for (const char* ip : {"0.0.0.0", "1.2.3.4", "255.255.255.255", "128.0.0.0"}) {
    EXPECT_EQ(lookup(t, ip), 1) << ip;
  }
  // The IPv4 default route does not reach the IPv6 trie, not even for mapped addresses.
  for (const char* ip : {"::", "::1", "::ffff:1.2.3.4", "ffff::"}) {
    EXPECT_EQ(lookup(t, ip), 0) << ip;
  }
  t.Insert(prefix("::/0"), b);
  for (const char* ip : {"::", "::1", "::ffff:1.2.3.4", "ffff::"}) {
    EXPECT_EQ(lookup(t, ip), 2) << ip;
  }
  EXPECT_EQ(lookup(t, "1.2.3.4"), 1);
}

TEST(AllowedIPsTest, MappedPrefixStaysInIPv6Trie) {
  Table t;
  auto a = newOwner(1);
  t.Insert(prefix("::ffff:10.0.0.0/104"), a);
  EXPECT_EQ(lookup(t, "::ffff:10.9.8.7"), 1);
  // The bare IPv4 form goes to the IPv4 trie, which holds nothing.
  EXPECT_EQ(lookup(t, "10.9.8.7"), 0);
  EXPECT_EQ(entries(t, a.get()), (Strings{"::ffff:10.0.0.0/104"}));
}

TEST(AllowedIPsTest, ZonedAddressGoesToIPv6Trie) {
  Table t;
  auto a = newOwner(1);
  // The prefix is built from a parsed Addr rather than parsed from text.
  t.Insert(base::Prefix(addr("fe80::"), 64), a);
  EXPECT_EQ(lookup(t, "fe80::1"), 1);
}

TEST(AllowedIPsTest, ReassigningPrefixMovesIt) {
  Table t;
  auto a = newOwner(1);
  auto b = newOwner(2);
  t.Insert(prefix("10.0.0.0/8"), a);
  t.Insert(prefix("10.1.0.0/16"), a);
  // Giving the /16 to b takes it out of a's list.
  t.Insert(prefix("10.1.0.0/16"), b);
  EXPECT_EQ(lookup(t, "10.1.0.1"), 2);
  EXPECT_EQ(entries(t, a.get()), (Strings{"10.0.0.0/8"}));
  EXPECT_EQ(entries(t, b.get()), (Strings{"10.1.0.0/16"}));
  // Giving a prefix again to the same owner moves it to the end of its list.
  t.Insert(prefix("10.2.0.0/16"), a);
  t.Insert(prefix("10.0.0.0/8"), a);
  EXPECT_EQ(entries(t, a.get()), (Strings{"10.2.0.0/16", "10.0.0.0/8"}));
  EXPECT_EQ(Access::Check(t), "");
}

TEST(AllowedIPsTest, FullLengthNodeEndsWalk) {
  Table t;
  auto a = newOwner(1);
  auto b = newOwner(2);
  t.Insert(prefix("10.0.0.0/8"), a);
  // The /32 and /128 entries use every address bit; neighbouring addresses must fall back to the
  // shorter prefix.
  t.Insert(prefix("10.0.0.1/32"), b);
  t.Insert(prefix("2001:db8::/32"), a);
  t.Insert(prefix("2001:db8::1/128"), b);
  EXPECT_EQ(lookup(t, "10.0.0.1"), 2);
  EXPECT_EQ(lookup(t, "10.0.0.2"), 1);
  EXPECT_EQ(lookup(t, "10.0.0.0"), 1);
  EXPECT_EQ(lookup(t, "2001:db8::1"), 2);
  EXPECT_EQ(lookup(t, "2001:db8::"), 1);
  EXPECT_EQ(lookup(t, "2001:db8::3"), 1);
  EXPECT_EQ(Access::Check(t), "");
}

TEST(AllowedIPsTest, EntriesInGivenOrderAndStopEarly) {
  Table t;
  auto a = newOwner(1);
  auto b = newOwner(2);
  const Strings given = {"192.168.0.0/24", "10.0.0.0/8", "2001:db8::/32", "10.1.0.0/16", "0.0.0.0/0", "::/0"};
  for (const std::string& p : given) {
    t.Insert(prefix(p), a);
    // Re-giving b the same prefix between a's inserts must not disturb a's order.
    t.Insert(prefix("172.16.0.0/12"), b);
  }
  EXPECT_EQ(entries(t, a.get()), given);
  Strings firstTwo;
  t.EntriesForPeer(a.get(), [&](const base::Prefix& p) {
    firstTwo.push_back(p.String());
    // Returning false once two are collected stops the walk after the second prefix.
    return firstTwo.size() < 2;
  });
  EXPECT_EQ(firstTwo, (Strings{"192.168.0.0/24", "10.0.0.0/8"}));
  auto unknown = newOwner(3);
  EXPECT_TRUE(entries(t, unknown.get()).empty());
}

TEST(AllowedIPsTest, RemoveByPeerKeepsOtherOwners) {
  Table t;
  auto a = newOwner(1);
  auto b = newOwner(2);
  t.Insert(prefix("10.0.0.0/8"), a);
  t.Insert(prefix("10.1.0.0/16"), b);
  t.Insert(prefix("10.1.1.0/24"), a);
  t.Insert(prefix("10.1.2.0/24"), b);
  t.Insert(prefix("10.128.0.0/9"), a);
  t.Insert(prefix("2001:db8::/32"), b);
  t.Insert(prefix("2001:db8:1::/48"), a);
  t.RemoveByPeer(a.get());
  const LookupCase cases[] = {
      {"10.1.1.1", 2}, {"10.1.2.1", 2}, {"10.1.3.1", 2},      {"10.2.0.0", 0},
      {"10.200.0.1", 0}, {"2001:db8::1", 2}, {"2001:db8:1::1", 2},
  };
  for (const LookupCase& lc : cases) {
    EXPECT_EQ(lookup(t, lc.ip), lc.want) << lc.ip;
  }
  EXPECT_TRUE(entries(t, a.get()).empty());
  EXPECT_EQ(entries(t, b.get()), (Strings{"10.1.0.0/16", "10.1.2.0/24", "2001:db8::/32"}));
  EXPECT_EQ(Access::Check(t), "");
  // The table holds no reference to a removed owner.
  EXPECT_EQ(a.use_count(), 1);
  t.RemoveByPeer(b.get());
  // With both owners removed, no join nodes remain in either trie.
  EXPECT_EQ(Access::NodeCount(t), 0u);
  EXPECT_EQ(b.use_count(), 1);
}

TEST(AllowedIPsTest, RemovingSplitNodeLeavesJoinUntilChildGoes) {
  Table t;
  auto a = newOwner(1);
  auto b = newOwner(2);
  auto c = newOwner(3);
  t.Insert(prefix("10.0.0.0/8"), a);
  t.Insert(prefix("10.0.0.0/16"), b);
  t.Insert(prefix("10.128.0.0/16"), c);
  // The /16s differ at bit 8, so they hang under 10/8 at index 0 and index 1.
  ASSERT_EQ(Access::NodeCount(t), 3u);
  t.RemoveByPeer(a.get());
  // 10/8 had two children: it stays, ownerless, joining them.
  EXPECT_EQ(Access::NodeCount(t), 3u);
  EXPECT_EQ(lookup(t, "10.1.0.0"), 0);
  EXPECT_EQ(lookup(t, "10.0.1.0"), 2);
  EXPECT_EQ(Access::Check(t), "");
  t.RemoveByPeer(b.get());
  // The join lost a child, so it goes too; the sibling takes the root slot.
  EXPECT_EQ(Access::NodeCount(t), 1u);
  EXPECT_EQ(lookup(t, "10.128.1.1"), 3);
  EXPECT_EQ(Access::Check(t), "");
}

TEST(AllowedIPsTest, RemovingOnePeerInSameCall) {
  // The owner's node with two children stays as a join during the pass and
  // goes when the same pass removes one of its children.
  Table t;
  auto a = newOwner(1);
  auto b = newOwner(2);
  t.Insert(prefix("10.0.0.0/8"), a);
  t.Insert(prefix("10.0.0.0/16"), a);
  t.Insert(prefix("10.128.0.0/16"), b);
  t.RemoveByPeer(a.get());
  EXPECT_EQ(Access::NodeCount(t), 1u);
  EXPECT_EQ(lookup(t, "10.128.0.1"), 2);
  EXPECT_EQ(lookup(t, "10.0.0.1"), 0);
  EXPECT_EQ(Access::Check(t), "");
}

TEST(AllowedIPsTest, RemoveLeafUnderOwnedParent) {
  Table t;
  auto a = newOwner(1);
  auto b = newOwner(2);
  t.Insert(prefix("10.0.0.0/8"), a);
  t.Insert(prefix("10.1.0.0/16"), b);
  t.RemoveByPeer(b.get());
  // The leaf goes and the owned parent stays without a child.
  EXPECT_EQ(Access::NodeCount(t), 1u);
  EXPECT_EQ(lookup(t, "10.1.0.1"), 1);
  // Removing an unknown owner changes nothing.
  t.RemoveByPeer(b.get());
  EXPECT_EQ(Access::NodeCount(t), 1u);
  EXPECT_EQ(Access::Check(t), "");
}

TEST(AllowedIPsDeathTest, InternalFaults) {
  // The threadsafe style re-runs the test binary for each death check, which is needed once other
  // threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Table t;
  const uint8_t five[5] = {};
  // A 5-byte key is neither family, and a default Prefix has no address family; both must abort
  // with these messages.
  EXPECT_DEATH((void)t.Lookup(std::span<const uint8_t>(five, 5)), "looking up unknown address type");
  EXPECT_DEATH(t.Insert(base::Prefix(), newOwner(1)), "inserting unknown address type");
}

// A naive longest-prefix table to check the trie against.
struct Naive {
  struct Entry {
    base::Prefix prefix;  // masked
    int owner;
  };
  std::vector<Entry> list;  // in the order given; order per owner is the list order

  // Replacing any entry with the same masked prefix and appending mirrors the table's
  // reassignment, which moves the prefix to the end of its new owner's list.
  void insert(const base::Prefix& p, int owner) {
    base::Prefix m = p.Masked();
    std::erase_if(list, [&](const Entry& e) { return e.prefix == m; });
    list.push_back({m, owner});
  }
  void remove(int owner) {
    std::erase_if(list, [&](const Entry& e) { return e.owner == owner; });
  }
  int lookup(const base::Addr& a) const {
    // Starting below zero lets a /0 entry win; 0 is returned when nothing matches, matching
    // lookup's no-owner result.
    int best = -1;
    int owner = 0;
    for (const Entry& e : list) {
      if (e.prefix.Contains(a) && e.prefix.Bits() > best) {
        best = e.prefix.Bits();
        owner = e.owner;
      }
    }
    return owner;
  }
  Strings entries(int owner) const {
    Strings out;
    for (const Entry& e : list) {
      if (e.owner == owner) {
        out.push_back(e.prefix.String());
      }
    }
    return out;
  }
};

// Addresses drawn from a few clusters so that prefixes nest and split often.
base::Addr randomAddr(std::mt19937_64& rng, bool v6) {
  // The first byte comes from six values and, half the time, the second byte from 0..3, so
  // prefixes nest and share paths often.
  static const uint8_t heads[] = {0x00, 0x0a, 0x0b, 0x80, 0xc0, 0xff};
  std::array<uint8_t, 16> b{};
  size_t len = v6 ? 16 : 4;
  for (size_t i = 0; i < len; i++) {
    b[i] = static_cast<uint8_t>(rng());
  }
  b[0] = heads[rng() % std::size(heads)];
  if (rng() % 2 == 0) {
    b[1] = static_cast<uint8_t>(rng() % 4);
  }
  return *base::Addr::FromSlice(std::span<const uint8_t>(b.data(), len));
}

base::Addr randomNear(std::mt19937_64& rng, const base::Prefix& p) {
  // Keep the prefix bits, randomise the rest.
  base::Addr r = randomAddr(rng, p.Addr().Is6());
  std::array<uint8_t, 16> b{};
  auto src = p.Addr().AsSlice();
  auto rnd = r.AsSlice();
  for (size_t i = 0; i < src.size(); i++) {
    // Same masking as the benchmark: prefix bits come from p, the rest from a random address of
    // the same family.
    int keep = std::clamp(p.Bits() - 8 * static_cast<int>(i), 0, 8);
    uint8_t mask = static_cast<uint8_t>(0xff00 >> keep);
    b[i] = static_cast<uint8_t>((src[i] & mask) | (rnd[i] & ~mask));
  }
  return *base::Addr::FromSlice(std::span<const uint8_t>(b.data(), src.size()));
}

TEST(AllowedIPsTest, MatchesNaiveTable) {
  std::mt19937_64 rng(20240601);
  constexpr int owners = 24;
  std::vector<std::shared_ptr<TestOwner>> peers;
  for (int i = 1; i <= owners; i++) {
    peers.push_back(newOwner(i));
  }
  Table t;
  Naive naive;
  std::vector<base::Prefix> given;

  // Checks invariants, then each owner's list against the naive order, then that nodes are at
  // least as many as entries (joins add more), then 1000 lookups.
  auto check = [&](int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Access::Check(t), "");
    size_t total = 0;
    for (const auto& p : peers) {
      Strings want = naive.entries(p->id);
      ASSERT_EQ(entries(t, p.get()), want) << "owner " << p->id;
      total += want.size();
    }
    ASSERT_GE(Access::NodeCount(t), total);
    for (int i = 0; i < 1000; i++) {
      base::Addr a;
      // Even i probe near a given prefix when there is one; odd i are random, with i % 4 == 1
      // taking IPv6.
      if (i % 2 == 0 && !given.empty()) {
        a = randomNear(rng, given[rng() % given.size()]);
      } else {
        a = randomAddr(rng, i % 4 == 1);
      }
      std::shared_ptr<TestOwner> got = t.Lookup(a.AsSlice());
      ASSERT_EQ(got == nullptr ? 0 : got->id, naive.lookup(a)) << a.String();
    }
  };

  for (int round = 0; round < 8; round++) {
    for (int i = 0; i < 300; i++) {
      bool v6 = rng() % 2 == 0;
      int maxBits = v6 ? 128 : 32;
      int bits = static_cast<int>(rng() % (maxBits + 1));
      base::Prefix p;
      if (!given.empty() && rng() % 4 == 0) {
        // Re-give or refine an existing prefix.
        const base::Prefix& old = given[rng() % given.size()];
        // Refines by 0 to 2 bits, capped at the address length so /32 and /128 stay valid.
        int b2 = std::min(old.Addr().BitLen(), old.Bits() + static_cast<int>(rng() % 3));
        p = base::Prefix(randomNear(rng, old), b2);
      } else {
        p = base::Prefix(randomAddr(rng, v6), bits);
      }
      int owner = static_cast<int>(rng() % owners);
      t.Insert(p, peers[owner]);
      // Naive ids run 1..24 because 0 means no owner.
      naive.insert(p, owner + 1);
      given.push_back(p);
    }
    check(round);
    for (int k = 0; k < 4; k++) {
      int owner = static_cast<int>(rng() % owners);
      t.RemoveByPeer(peers[owner].get());
      naive.remove(owner + 1);
    }
    check(round);
  }
  for (const auto& p : peers) {
    t.RemoveByPeer(p.get());
    // A count of 1 shows the table released every reference it held.
    EXPECT_EQ(p.use_count(), 1);
  }
  EXPECT_EQ(Access::NodeCount(t), 0u);
}

TEST(AllowedIPsTest, ConcurrentReadersAndWriter) {
  Table t;
  auto stable = newOwner(1);
  std::vector<std::shared_ptr<TestOwner>> churn = {newOwner(2), newOwner(3), newOwner(4)};
  // Readers always find `stable` for 10.0.0.0/16 and 2001:db8::/48, whatever
  // the writer does elsewhere.
  t.Insert(prefix("10.0.0.0/16"), stable);
  t.Insert(prefix("2001:db8::/48"), stable);
  const base::Addr stable4 = addr("10.0.77.1");
  const base::Addr stable6 = addr("2001:db8::77");

  // Readers run a fixed number of iterations rather than until the writer
  // ends: the lock may prefer readers, and spinning readers would starve it.
  orvane::testing::Latch start(4);
  // Three readers and the writer wait at the latch so they all start together.
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(static_cast<uint64_t>(r));
      start.ArriveAndWait();
      for (int i = 0; i < 20000; i++) {
        if (t.Lookup(stable4.AsSlice()) != stable || t.Lookup(stable6.AsSlice()) != stable) {
          failures++;
        }
        base::Addr other = randomAddr(rng, rng() % 2 == 0);
        (void)t.Lookup(other.AsSlice());
        size_t n = 0;
        // The callback would stop at 10, so n counts stable's entries, which must stay at exactly
        // two.
        t.EntriesForPeer(stable.get(), [&](const base::Prefix&) { return ++n < 10; });
        if (n != 2) {
          failures++;
        }
      }
    });
  }
  std::mt19937_64 rng(7);
  start.ArriveAndWait();
  for (int round = 0; round < 200; round++) {
    for (auto& owner : churn) {
      for (int i = 0; i < 10; i++) {
        base::Addr a = randomAddr(rng, i % 2 == 0);
        int bits = static_cast<int>(rng() % (a.BitLen() + 1));
        // Never cover the stable addresses.
        base::Prefix p(a, bits);
        // Skipping every prefix that contains a stable address keeps stable's prefixes as the
        // only, hence longest, match for those addresses.
        if (p.Contains(stable4) || p.Contains(stable6)) {
          continue;
        }
        t.Insert(p, owner);
      }
    }
    // One churn owner is removed per round, in turn, so the writer both adds and removes nodes.
    t.RemoveByPeer(churn[round % churn.size()].get());
  }
  for (auto& th : readers) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Access::Check(t), "");
}

}  // namespace
}  // namespace orvane::allowed_ips
