// A test double of Windows Registered I/O: the function table of
// engine/conn/winrio/rio.h, in-process, over ordinary Winsock sockets, so
// that tests drive WinRingBind's ring code where the system offers no
// registered I/O (Wine). Registered buffers are the caller's memory; a
// completion queue is a list in memory that notifies through the completion
// port it was made with (PostQueuedCompletionStatus); a request queue
// receives on a thread of its own (its socket non-blocking, woken by a
// waker) and sends from the caller's thread.
//
// It checks what it is given as the system would (every descriptor inside a
// registered buffer, no more requests than the queue was made for) but
// records misuse instead of writing where it should not, and counts what is
// still made, so a test can assert that a bind used it cleanly and released
// everything. It follows the system's documented lifetimes: closing a
// completion queue drops its completions and cancels nothing (requests
// still complete, into nothing); closing the socket ends its request queue
// and aborts what is posted there (WSA_OPERATION_ABORTED); deregistering a
// buffer, or freeing its memory, while a posted request names it is misuse,
// and that request is dropped instead of written. The double notices a
// closed socket at its next call (the socket is the caller's, closed with
// closesocket); its request queue keeps a handle of its own to the socket,
// so it never touches a handle number the system has given to someone else.
//
// The table holds plain function pointers, so they reach the one double that
// exists: at most one at a time. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/conn/winrio/rio.h"

namespace orvane::testing {

class RioDouble {
 public:
  // Damage a test asks for; each is what a broken system might hand back.
  enum class Fault {
    None,
    // Every dequeue answers corruptCq.
    CorruptQueue,
    // A completion names memory that no request was posted for.
    StrayCompletion,
    // A send queue hands back one completion more than it has.
    ExtraSendCompletion,
    // A receive completion reports 4096 bytes, more than any buffer holds.
    OverlongReceive,
    // A queue holding two completions or more hands back the two oldest the
    // other way round.
    OutOfOrder,
  };

  RioDouble();
  ~RioDouble();
  RioDouble(const RioDouble&) = delete;
  RioDouble& operator=(const RioDouble&) = delete;

  [[nodiscard]] const conn::winrio::RioFunctionTable& Table() const;

  // From now on sends are accepted but neither sent nor completed, until
  // ReleaseSends sends all of them in order and then completes them.
  void HoldSends();
  void ReleaseSends();
  // Blocks until notifications have been armed `n` times in all.
  void AwaitNotifies(int n);
  // Blocks until requests have completed `n` times in all (aborts included).
  void AwaitCompletions(int n);
  void InjectFault(Fault fault);

  // Every datagram sent from now on, in order.
  void RecordSends();
  [[nodiscard]] std::vector<std::vector<uint8_t>> Sent();

  // Buffers, completion queues and request queues made and not yet released.
  [[nodiscard]] int Live();
  // The caller's sockets of the request queues not yet released, to read
  // their options; valid while the caller keeps them open.
  [[nodiscard]] std::vector<uintptr_t> Sockets();
  // What the caller did wrong, one line each.
  [[nodiscard]] std::vector<std::string> Misuses();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testing
