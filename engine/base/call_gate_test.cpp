#include "engine/base/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/base/notification.h"

namespace orvane::base {
namespace {

TEST(CallGateTest, CloseRefusesNewCallsAndWaitsForAdmittedOnes) {
  CallGate gate;
  ASSERT_TRUE(gate.Enter());
  ASSERT_TRUE(gate.Enter());
  gate.Leave();

  Notification closing;
  std::atomic<bool> idle{false};
  std::thread closer([&] {
    EXPECT_TRUE(gate.BeginClose());
    closing.Notify();
    gate.AwaitIdle();
    idle = true;
  });
  closing.WaitForNotification();
  EXPECT_FALSE(gate.Enter());
  EXPECT_FALSE(gate.BeginClose());
  // One call is still inside, so the closer cannot have got past AwaitIdle.
  EXPECT_FALSE(idle);
  gate.Leave();
  closer.join();
  EXPECT_TRUE(idle);
  // Idle stays idle.
  gate.AwaitIdle();
}

}  // namespace
}  // namespace orvane::base
