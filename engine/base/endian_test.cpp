#include "engine/base/endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace orvane::base {
namespace {

// Every byte has its top bit set, so a sign-extending load shows, and all
// differ, so a swapped or shifted byte shows.
constexpr std::array<uint8_t, 8> wire = {0xf1, 0xe2, 0xd3, 0xc4, 0xb5, 0xa6, 0x97, 0x88};

struct Case {
  const char* name;
  size_t width;
  uint64_t value;
  uint64_t (*load)(const uint8_t*);
  void (*store)(uint8_t*, uint64_t);
};

const Case cases[] = {
    {"Big16", 2, 0xf1e2, [](const uint8_t* p) -> uint64_t { return LoadBigEndian16(p); },
     [](uint8_t* p, uint64_t v) { StoreBigEndian16(p, static_cast<uint16_t>(v)); }},
    {"Big32", 4, 0xf1e2d3c4, [](const uint8_t* p) -> uint64_t { return LoadBigEndian32(p); },
     [](uint8_t* p, uint64_t v) { StoreBigEndian32(p, static_cast<uint32_t>(v)); }},
    {"Big64", 8, 0xf1e2d3c4b5a69788, [](const uint8_t* p) { return LoadBigEndian64(p); },
     [](uint8_t* p, uint64_t v) { StoreBigEndian64(p, v); }},
    {"Little16", 2, 0xe2f1, [](const uint8_t* p) -> uint64_t { return LoadLittleEndian16(p); },
     [](uint8_t* p, uint64_t v) { StoreLittleEndian16(p, static_cast<uint16_t>(v)); }},
    {"Little32", 4, 0xc4d3e2f1, [](const uint8_t* p) -> uint64_t { return LoadLittleEndian32(p); },
     [](uint8_t* p, uint64_t v) { StoreLittleEndian32(p, static_cast<uint32_t>(v)); }},
    {"Little64", 8, 0x8897a6b5c4d3e2f1, [](const uint8_t* p) { return LoadLittleEndian64(p); },
     [](uint8_t* p, uint64_t v) { StoreLittleEndian64(p, v); }},
};

TEST(EndianTest, LoadsAndStoresKnownBytesInEachOrderAndWidth) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.load(wire.data()), c.value);
    // The store writes exactly its width and nothing past it.
    std::array<uint8_t, 9> out{};
    out.fill(0x5a);
    c.store(out.data(), c.value);
    EXPECT_EQ(std::memcmp(out.data(), wire.data(), c.width), 0);
    for (size_t i = c.width; i < out.size(); ++i) EXPECT_EQ(out[i], 0x5a) << "byte " << i;
  }
}

// Usable where a constant is needed, e.g. in a table built at compile time.
static_assert(LoadBigEndian32(wire.data()) == 0xf1e2d3c4);

}  // namespace
}  // namespace orvane::base
