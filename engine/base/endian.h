// Fixed-width integers read from and written to bytes in a stated order,
// whatever the host's. Written as shifts, which compilers turn into one load
// or store (with a byte swap where the orders differ), so hot paths can use
// them freely; the pointer must have room for the width.
#pragma once

#include <cstdint>

namespace orvane::base {

constexpr uint16_t LoadBigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

constexpr uint32_t LoadBigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

constexpr uint64_t LoadBigEndian64(const uint8_t* p) {
  return uint64_t{LoadBigEndian32(p)} << 32 | LoadBigEndian32(p + 4);
}

constexpr uint16_t LoadLittleEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr uint32_t LoadLittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr uint64_t LoadLittleEndian64(const uint8_t* p) {
  return uint64_t{LoadLittleEndian32(p)} | uint64_t{LoadLittleEndian32(p + 4)} << 32;
}

constexpr void StoreBigEndian16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

constexpr void StoreBigEndian32(uint8_t* p, uint32_t v) {
  StoreBigEndian16(p, static_cast<uint16_t>(v >> 16));
  StoreBigEndian16(p + 2, static_cast<uint16_t>(v));
}

constexpr void StoreBigEndian64(uint8_t* p, uint64_t v) {
  StoreBigEndian32(p, static_cast<uint32_t>(v >> 32));
  StoreBigEndian32(p + 4, static_cast<uint32_t>(v));
}

constexpr void StoreLittleEndian16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr void StoreLittleEndian32(uint8_t* p, uint32_t v) {
  StoreLittleEndian16(p, static_cast<uint16_t>(v));
  StoreLittleEndian16(p + 2, static_cast<uint16_t>(v >> 16));
}

constexpr void StoreLittleEndian64(uint8_t* p, uint64_t v) {
  StoreLittleEndian32(p, static_cast<uint32_t>(v));
  StoreLittleEndian32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace orvane::base
