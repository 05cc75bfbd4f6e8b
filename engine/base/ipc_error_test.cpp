/*
 * Tests IPCError's text for each code constant, that the code and cause stay reachable through an
 * Errorf %w wrap, and that Join lists errors one per line.
 */
#include "engine/base/ipc_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::base {
namespace {

TEST(IPCErrorTest, TextCarriesCodeAndCause) {
  struct Case {
    Error err;
    std::string want;
  };
  // Covers %v, %w and %q in the cause's format, and an empty cause, which prints "<nil>".
  const std::vector<Case> cases = {
      {ipcErrorf(IpcErrorInvalid, "failed to set endpoint %v", "x:1"),
       "IPC error -22: failed to set endpoint x:1"},
      {ipcErrorf(IpcErrorIO, "failed to write output: %w", Error::New("broken pipe")),
       "IPC error -5: failed to write output: broken pipe"},
      {ipcErrorf(IpcErrorProtocol, "invalid UAPI line: %q", "key"),
       "IPC error -71: invalid UAPI line: \"key\""},
      {NewIPCError(IpcErrorPortInUse, Error::New("address in use")),
       "IPC error -98: address in use"},
      {NewIPCError(IpcErrorInvalid, Error()), "IPC error -22: <nil>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want);
  }
}

TEST(IPCErrorTest, CodeAndCauseReachableThroughWrapping) {
  const Error cause = Error::New("port taken");
  const Error err = Errorf("IpcSet: %w", NewIPCError(IpcErrorPortInUse, cause));
  EXPECT_EQ(err.Text(), "IpcSet: IPC error -98: port taken");
  // As<IPCError> reaches below the outer Errorf wrap, and Is(cause) succeeds because the chain
  // continues through IPCError::Unwrap.
  const IPCError* ipc = err.As<IPCError>();
  ASSERT_NE(ipc, nullptr);
  EXPECT_EQ(ipc->code, IpcErrorPortInUse);
  EXPECT_TRUE(ipc->Unwrap() == cause);
  EXPECT_TRUE(err.Is(cause));
}

TEST(IPCErrorTest, JoinedIPCErrorsOnePerLine) {
  const Error joined =
      Join({ipcErrorf(IpcErrorInvalid, "bad jc"), ipcErrorf(IpcErrorInvalid, "bad h1")});
  EXPECT_EQ(joined.Text(), "IPC error -22: bad jc\nIPC error -22: bad h1");
  // As also searches inside a Join. Both members carry -22, so the code check holds whichever one
  // is found.
  ASSERT_NE(joined.As<IPCError>(), nullptr);
  EXPECT_EQ(joined.As<IPCError>()->code, IpcErrorInvalid);
}

}  // namespace
}  // namespace orvane::base
