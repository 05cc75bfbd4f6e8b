/*
 * Checks ReceiveFunc::PrettyName for named and unnamed functions, and checks that the transport's
 * sentinel errors keep their text and are matched by identity.
 */
#include "engine/conn/conn.h"

#include <gtest/gtest.h>

namespace orvane::conn {
namespace {

TEST(ReceiveFuncTest, PrettyNameFollowsTheFunctionName) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"StdNetBind::receiveIPv4", "v4"},
      {"WinRingBind.receiveIPv6", "v6"},
      {"testing::MemoryBind::receive", "receive"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    ReceiveFunc f{c.name, nullptr};
    EXPECT_EQ(f.PrettyName(), c.want) << c.name;
  }
}

TEST(ReceiveFuncTest, UnnamedFunctionIsLabelledByAddress) {
  ReceiveFunc f{"", nullptr};
  // An empty name is labelled by the object's address as %p prints it, and the test expects that
  // to start with "0x".
  EXPECT_EQ(f.PrettyName().rfind("0x", 0), 0u);
}

TEST(ConnErrorsTest, SentinelsAreDistinctAndKeepTheirText) {
  EXPECT_EQ(ErrBindAlreadyOpen.Text(), "bind is already open");
  EXPECT_EQ(ErrWrongEndpointType.Text(), "endpoint type does not correspond with bind type");
  EXPECT_TRUE(base::Errorf("receive: %w", ErrNetClosed).Is(ErrNetClosed));
  // A new error with the same text does not match, because Is compares identity and not text.
  EXPECT_FALSE(base::Error::New("use of closed network connection").Is(ErrNetClosed));
}

}  // namespace
}  // namespace orvane::conn
