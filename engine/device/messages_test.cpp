/*
 * Checks that each wire record's marshal puts every field at its byte offset and that unmarshal
 * reads the fields back.
 */
#include "engine/device/messages.h"

#include <gtest/gtest.h>

#include <numeric>

namespace orvane::device {
namespace {

// Filling every field with distinct bytes and reading them back at their wire
// offsets catches a field written at the wrong place or in the wrong order.
TEST(MessagesTest, InitiationFieldsSitAtTheirOffsets) {
  MessageInitiation m;
  // Stored little-endian, 0x04030201 becomes bytes 1, 2, 3, 4, so byte i holds i + 1 from the
  // start. Each iota starts at its field's offset plus one; Static, at offset 40, starts at 41.
  m.Type = 0x04030201;
  m.Sender = 0x08070605;
  std::iota(m.Ephemeral.begin(), m.Ephemeral.end(), 9);
  std::iota(m.Static.begin(), m.Static.end(), 41);
  std::iota(m.Timestamp.begin(), m.Timestamp.end(), 89);
  std::iota(m.MAC1.begin(), m.MAC1.end(), 117);
  std::iota(m.MAC2.begin(), m.MAC2.end(), 133);
  std::array<uint8_t, MessageInitiationSize> wire{};
  m.marshal(wire);
  // All values stay below 256: the last byte, which belongs to MAC2, holds 148.
  for (size_t i = 0; i < wire.size(); i++) EXPECT_EQ(wire[i], i + 1) << "byte " << i;
  auto back = MessageInitiation::unmarshal(wire);
  EXPECT_EQ(back.Type, m.Type);
  EXPECT_EQ(back.Sender, m.Sender);
  EXPECT_EQ(back.Static, m.Static);
  EXPECT_EQ(back.MAC2, m.MAC2);
}

TEST(MessagesTest, ResponseFieldsSitAtTheirOffsets) {
  MessageResponse m;
  m.Type = 0x04030201;
  m.Sender = 0x08070605;
  // Receiver fills bytes 9 to 12, so Ephemeral at offset 12 starts at 13.
  m.Receiver = 0x0c0b0a09;
  std::iota(m.Ephemeral.begin(), m.Ephemeral.end(), 13);
  std::iota(m.Empty.begin(), m.Empty.end(), 45);
  std::iota(m.MAC1.begin(), m.MAC1.end(), 61);
  std::iota(m.MAC2.begin(), m.MAC2.end(), 77);
  std::array<uint8_t, MessageResponseSize> wire{};
  m.marshal(wire);
  for (size_t i = 0; i < wire.size(); i++) EXPECT_EQ(wire[i], i + 1) << "byte " << i;
  auto back = MessageResponse::unmarshal(wire);
  EXPECT_EQ(back.Receiver, m.Receiver);
  EXPECT_EQ(back.Empty, m.Empty);
}

TEST(MessagesTest, CookieReplyFieldsSitAtTheirOffsets) {
  MessageCookieReply m;
  m.Type = 0x04030201;
  m.Receiver = 0x08070605;
  // Nonce at offset 8 starts at 9, and Cookie at offset 32 starts at 33.
  std::iota(m.Nonce.begin(), m.Nonce.end(), 9);
  std::iota(m.Cookie.begin(), m.Cookie.end(), 33);
  std::array<uint8_t, MessageCookieReplySize> wire{};
  m.marshal(wire);
  for (size_t i = 0; i < wire.size(); i++) EXPECT_EQ(wire[i], i + 1) << "byte " << i;
  auto back = MessageCookieReply::unmarshal(wire);
  EXPECT_EQ(back.Nonce, m.Nonce);
  EXPECT_EQ(back.Cookie, m.Cookie);
}

}  // namespace
}  // namespace orvane::device
