// Windows Registered I/O as we call it: the handle and record types, the
// function table in the layout WSAIoctl fills, and the constants we pass.
// Declared from the published interface (mswsock.h of the Windows SDK; the
// mingw-w64 headers lack it), and only as far as we use it. The names carry
// our own prefix so that a header that one day declares the originals does
// not clash.
//
// WinRingBind takes a table rather than calling the system directly, so that
// tests can drive the ring code through a double of these functions.
// Windows only.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

namespace orvane::conn::winrio {

struct RioBufferIdObject;
struct RioCqObject;
struct RioRqObject;
using RioBufferId = RioBufferIdObject*;
using RioCq = RioCqObject*;
using RioRq = RioRqObject*;

inline const RioBufferId invalidBufferId = reinterpret_cast<RioBufferId>(uintptr_t{0xFFFFFFFF});
inline const RioCq invalidCq = nullptr;
inline const RioRq invalidRq = nullptr;
// What a dequeue returns once the completion queue is damaged.
inline constexpr ULONG corruptCq = 0xFFFFFFFF;

inline constexpr DWORD wsaFlagRegisteredIo = 0x100;
inline constexpr DWORD sioGetMultipleExtensionFunctionPointer = 0xC8000024;
inline constexpr GUID wsaidMultipleRio = {0x8509e081, 0x96dd, 0x4005, {0xb1, 0x65, 0x9e, 0x2e, 0xe8, 0xc7, 0x9e, 0x3f}};

// A span of a registered buffer.
struct RioBuf {
  RioBufferId BufferId;
  ULONG Offset;
  ULONG Length;
};

struct RioResult {
  LONG Status;
  ULONG BytesTransferred;
  ULONGLONG SocketContext;
  ULONGLONG RequestContext;
};

enum RioNotificationCompletionType : int { RioEventCompletion = 1, RioIocpCompletion = 2 };

struct RioNotificationCompletion {
  RioNotificationCompletionType Type;
  union {
    struct {
      HANDLE EventHandle;
      BOOL NotifyReset;
    } Event;
    struct {
      HANDLE IocpHandle;
      PVOID CompletionKey;
      PVOID Overlapped;
    } Iocp;
  };
};

// The published order; cbSize is the size of the whole table.
struct RioFunctionTable {
  DWORD cbSize;
  BOOL(WINAPI* RIOReceive)(RioRq rq, RioBuf* data, ULONG dataCount, DWORD flags, PVOID requestContext);
  int(WINAPI* RIOReceiveEx)(RioRq rq, RioBuf* data, ULONG dataCount, RioBuf* localAddress, RioBuf* remoteAddress,
                            RioBuf* controlContext, RioBuf* flagsBuf, DWORD flags, PVOID requestContext);
  BOOL(WINAPI* RIOSend)(RioRq rq, RioBuf* data, ULONG dataCount, DWORD flags, PVOID requestContext);
  BOOL(WINAPI* RIOSendEx)(RioRq rq, RioBuf* data, ULONG dataCount, RioBuf* localAddress, RioBuf* remoteAddress,
                          RioBuf* controlContext, RioBuf* flagsBuf, DWORD flags, PVOID requestContext);
  void(WINAPI* RIOCloseCompletionQueue)(RioCq cq);
  RioCq(WINAPI* RIOCreateCompletionQueue)(DWORD queueSize, RioNotificationCompletion* notification);
  RioRq(WINAPI* RIOCreateRequestQueue)(SOCKET socket, ULONG maxOutstandingReceive, ULONG maxReceiveDataBuffers,
                                      ULONG maxOutstandingSend, ULONG maxSendDataBuffers, RioCq receiveCq,
                                      RioCq sendCq, PVOID socketContext);
  ULONG(WINAPI* RIODequeueCompletion)(RioCq cq, RioResult* results, ULONG resultCount);
  void(WINAPI* RIODeregisterBuffer)(RioBufferId id);
  int(WINAPI* RIONotify)(RioCq cq);
  RioBufferId(WINAPI* RIORegisterBuffer)(PCHAR buffer, DWORD length);
  BOOL(WINAPI* RIOResizeCompletionQueue)(RioCq cq, DWORD queueSize);
  BOOL(WINAPI* RIOResizeRequestQueue)(RioRq rq, DWORD maxOutstandingReceive, DWORD maxOutstandingSend);
};

static_assert(sizeof(RioBuf) == 16);
static_assert(sizeof(RioResult) == 24);
static_assert(sizeof(RioFunctionTable) == 112);

}  // namespace orvane::conn::winrio
