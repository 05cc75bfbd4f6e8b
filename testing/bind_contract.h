// The Bind contract suite: the cases every transport (conn.h) passes, so
// that a new transport or platform proves itself by passing the same ones.
// A transport joins by linking orvane_testing_bind_contract and naming a
// BindTarget:
//   INSTANTIATE_TEST_SUITE_P(Memory, BindContract, ::testing::Values(target),
//                            BindTargetName);
// Cases that only one transport has stay in that transport's own tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/netip.h"
#include "engine/conn/conn.h"

namespace orvane::testing {

// Binds of one transport that reach one another.
class BindNetwork {
 public:
  virtual ~BindNetwork() = default;
  // Why the suite cannot run on this host, or "" when it can.
  [[nodiscard]] virtual std::string Unavailable() { return ""; }
  // A new bind, not open.
  [[nodiscard]] virtual std::unique_ptr<conn::Bind> NewBind() = 0;
  // Where `bind`, open, receives: one address per receive function, in the
  // order Open returned them, each at the port Open selected.
  [[nodiscard]] virtual std::vector<base::Addr> ReceivesAt(conn::Bind& bind) = 0;
};

struct BindTarget {
  std::string name;
  std::function<std::unique_ptr<BindNetwork>()> makeNetwork;
};

inline void PrintTo(const BindTarget& t, std::ostream* os) { *os << t.name; }
inline std::string BindTargetName(const ::testing::TestParamInfo<BindTarget>& info) { return info.param.name; }

class BindContract : public ::testing::TestWithParam<BindTarget> {
 protected:
  void SetUp() override;

  std::unique_ptr<BindNetwork> net_;
};

}  // namespace orvane::testing
