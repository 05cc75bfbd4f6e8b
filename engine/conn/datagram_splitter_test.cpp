/*
 * Feeds a DatagramSplitter messages as a receive would, then checks that joined runs come out in
 * order, carry over between takes and are cut to short slots.
 */
#include "engine/conn/datagram_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace orvane::conn {
namespace {

using Bytes = std::vector<uint8_t>;

// Slot buffers of `room` bytes each, 2016 by default, with the sizes and senders Take fills in.
struct Slots {
  explicit Slots(size_t n, size_t room = 2016) : storage(n, Bytes(room)), sizes(n), from(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  size_t Take(DatagramSplitter& d) { return d.Take(bufs, sizes, from); }
  Bytes Got(size_t i) const { return Bytes(storage[i].begin(), storage[i].begin() + static_cast<long>(sizes[i])); }

  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  std::vector<base::AddrPort> from;
};

// Puts `data` into message i as a receive would.
void receive(DatagramSplitter& d, size_t i, const Bytes& data, size_t segment, const base::AddrPort& from) {
  std::copy(data.begin(), data.end(), d.Room(i).begin());
  d.Received(i, data.size(), segment, from);
}

// Bytes start, start+1 and so on, wrapping at 256, so each byte shows where in the message it came
// from.
Bytes counting(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

TEST(DatagramSplitterTest, CutsJoinedRunsApartAcrossTakes) {
  DatagramSplitter d(4);
  ASSERT_TRUE(d.Empty());
  const auto a = base::AddrPort::Parse("10.0.0.1:1").value();
  const auto b = base::AddrPort::Parse("[fd00::2]:2").value();
  const Bytes joined = counting(3 * 100 + 40, 0);  // three of 100 and one of 40
  const Bytes single = counting(7, 200);
  const Bytes empty;
  receive(d, 0, joined, 100, a);
  receive(d, 1, single, 0, b);
  // An empty datagram still takes a slot, with size 0.
  receive(d, 2, empty, 0, b);

  // Three slots, then three more: the run is carried over, in order.
  Slots s(3);
  // 340 bytes with segment 100: the first take fills its three slots with bytes 0 to 299 of the
  // run.
  ASSERT_EQ(s.Take(d), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.Got(i), Bytes(joined.begin() + static_cast<long>(i * 100), joined.begin() + static_cast<long>(i * 100 + 100)));
    EXPECT_EQ(s.from[i], a);
  }
  EXPECT_FALSE(d.Empty());
  // The second take gets the 40-byte tail, the 7-byte single datagram and the empty one, which
  // leaves the splitter empty.
  ASSERT_EQ(s.Take(d), 3u);
  EXPECT_EQ(s.Got(0), Bytes(joined.begin() + 300, joined.end()));
  EXPECT_EQ(s.from[0], a);
  EXPECT_EQ(s.Got(1), single);
  EXPECT_EQ(s.from[1], b);
  EXPECT_EQ(s.sizes[2], 0u);
  EXPECT_TRUE(d.Empty());
  EXPECT_EQ(s.Take(d), 0u);
}

TEST(DatagramSplitterTest, CutsADatagramLongerThanItsSlot) {
  DatagramSplitter d(1);
  receive(d, 0, counting(2 * 1500, 0), 1500, base::AddrPort());
  Slots s(2, 1000);
  ASSERT_EQ(s.Take(d), 2u);
  EXPECT_EQ(s.Got(0), counting(1000, 0));
  // Segment 1500 with 1000-byte slots cuts each datagram to 1000 bytes; the second starts at byte
  // 1500 of the message, hence its start value.
  EXPECT_EQ(s.Got(1), counting(1000, static_cast<uint8_t>(1500)));
  EXPECT_TRUE(d.Empty());
}

}  // namespace
}  // namespace orvane::conn
