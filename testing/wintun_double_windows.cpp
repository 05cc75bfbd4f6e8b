// A test double of the Wintun library: the ten entry points over in-memory
// rings, driven by tests through a few exports of its own (WintunDouble*).
//
// - Adapters: creating one named "fail" fails with ERROR_ACCESS_DENIED;
//   creation, closing and the end of a session are reported through the
//   registered logger ("double: create <name>", "double: close <name>",
//   "double: end session").
// - One session at a time. Packets a test injects are what the host sent
//   into the adapter (WintunReceivePacket hands them out in order; the
//   read-wait event is signalled for each); packets sent through the
//   session are kept for the test to take. The send ring holds a number of
//   packets a test may limit (ERROR_BUFFER_OVERFLOW beyond it); a test may
//   make receiving or allocating fail with any error code, which signals
//   nothing. A test may remove the adapter: from then on receiving and
//   allocating fail with ERROR_HANDLE_EOF, and the event is signalled only
//   if the test says so (whether the library does is not documented). A
//   test may wait until a receive has found the ring empty.
// - Bridge: with ORVANE_WINTUN_BRIDGE=LISTEN:SEND in the environment when
//   the session starts, every UDP datagram arriving at 127.0.0.1:LISTEN is
//   injected as a packet, and every packet sent through the session goes to
//   127.0.0.1:SEND instead of being kept, so that a test outside Wine drives
//   a real program's adapter.
//
// Built without WintunSendPacket (WINTUN_DOUBLE_PARTIAL) it is a library
// missing one function. No C++ runtime beyond what -static links: it is a
// DLL loaded into tests and into orvane-tunnel.exe.
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using LoggerCallback = void(WINAPI*)(int level, DWORD64 timestamp, const wchar_t* message);

LoggerCallback logger = nullptr;

struct Adapter {
  wchar_t name[128];
};

void log(const wchar_t* verb, const wchar_t* name) {
  if (logger == nullptr) return;
  wchar_t line[160] = L"double: ";
  lstrcatW(line, verb);
  if (name != nullptr) {
    lstrcatW(line, L" ");
    lstrcpynW(line + lstrlenW(line), name, 128);
  }
  logger(0, 0, line);
}

// A packet on its way; `data` follows the header.
struct Packet {
  Packet* next;
  DWORD size;
  BYTE* data() { return reinterpret_cast<BYTE*>(this + 1); }
  static Packet* From(const BYTE* data) {
    return reinterpret_cast<Packet*>(const_cast<BYTE*>(data)) - 1;
  }
};

Packet* newPacket(DWORD size) {
  auto* p = static_cast<Packet*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Packet) + size));
  if (p == nullptr) return nullptr;
  p->next = nullptr;
  p->size = size;
  return p;
}

void freePacket(Packet* p) { HeapFree(GetProcessHeap(), 0, p); }

struct List {
  Packet* head = nullptr;
  Packet* tail = nullptr;
  void push(Packet* p) {
    p->next = nullptr;
    if (tail != nullptr) {
      tail->next = p;
    } else {
      head = p;
    }
    tail = p;
  }
  Packet* pop() {
    Packet* p = head;
    if (p == nullptr) return nullptr;
    head = p->next;
    if (head == nullptr) tail = nullptr;
    return p;
  }
  void clear() {
    while (Packet* p = pop()) freePacket(p);
  }
};

struct Session {
  CRITICAL_SECTION mu;
  HANDLE readWait = nullptr;
  List received;  // injected, not yet handed out
  List sent;      // sent, not yet taken
  // Slots allocated or sent but not yet taken; the ring's limit (< 0: none).
  LONG sendRingUsed = 0;
  LONG sendRingRoom = -1;
  DWORD receiveError = 0;
  DWORD allocateError = 0;
  // Signalled each time a receive finds the ring empty.
  HANDLE emptied = nullptr;
  // Bridge.
  SOCKET bridge = INVALID_SOCKET;
  sockaddr_in sendTo{};
  HANDLE bridgeThread = nullptr;
  volatile LONG ending = 0;
};

Session* session = nullptr;

void inject(Session* s, const BYTE* data, DWORD size) {
  Packet* p = newPacket(size);
  if (p == nullptr) return;
  memcpy(p->data(), data, size);
  EnterCriticalSection(&s->mu);
  s->received.push(p);
  LeaveCriticalSection(&s->mu);
  SetEvent(s->readWait);
}

DWORD WINAPI bridgeRoutine(void* arg) {
  auto* s = static_cast<Session*>(arg);
  static char buf[65536];
  while (InterlockedCompareExchange(&s->ending, 0, 0) == 0) {
    const int n = recv(s->bridge, buf, sizeof buf, 0);
    if (n > 0) inject(s, reinterpret_cast<BYTE*>(buf), static_cast<DWORD>(n));
    if (n == SOCKET_ERROR && WSAGetLastError() != WSAEMSGSIZE && WSAGetLastError() != WSAECONNRESET) break;
  }
  return 0;
}

// "LISTEN:SEND" from the environment, or false.
bool bridgePorts(unsigned short* listen, unsigned short* send) {
  char text[64];
  const DWORD n = GetEnvironmentVariableA("ORVANE_WINTUN_BRIDGE", text, sizeof text);
  if (n == 0 || n >= sizeof text) return false;
  char* colon = strchr(text, ':');
  if (colon == nullptr) return false;
  *colon = '\0';
  *listen = static_cast<unsigned short>(atoi(text));
  *send = static_cast<unsigned short>(atoi(colon + 1));
  return *listen != 0 && *send != 0;
}

void startBridge(Session* s) {
  unsigned short listenPort = 0;
  unsigned short sendPort = 0;
  if (!bridgePorts(&listenPort, &sendPort)) return;
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  s->bridge = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(listenPort);
  bind(s->bridge, reinterpret_cast<sockaddr*>(&local), sizeof local);
  s->sendTo = local;
  s->sendTo.sin_port = htons(sendPort);
  s->bridgeThread = CreateThread(nullptr, 0, bridgeRoutine, s, 0, nullptr);
}

void stopBridge(Session* s) {
  if (s->bridge == INVALID_SOCKET) return;
  InterlockedExchange(&s->ending, 1);
  closesocket(s->bridge);
  WaitForSingleObject(s->bridgeThread, INFINITE);
  CloseHandle(s->bridgeThread);
  WSACleanup();
}

}  // namespace

extern "C" {

__declspec(dllexport) void WINAPI WintunSetLogger(LoggerCallback newLogger) { logger = newLogger; }

__declspec(dllexport) void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t*, const GUID*) {
  log(L"create", name);
  if (lstrcmpW(name, L"fail") == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto* a = static_cast<Adapter*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Adapter)));
  lstrcpynW(a->name, name, 128);
  return a;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* adapter) {
  auto* a = static_cast<Adapter*>(adapter);
  log(L"close", a->name);
  HeapFree(GetProcessHeap(), 0, a);
}

__declspec(dllexport) void* WINAPI WintunStartSession(void* adapter, DWORD) {
  // An adapter named "nosession" has no session to give.
  if (lstrcmpW(static_cast<Adapter*>(adapter)->name, L"nosession") == 0 || session != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto* s = new (HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Session))) Session;
  InitializeCriticalSection(&s->mu);
  s->readWait = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  s->emptied = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  startBridge(s);
  session = s;
  return s;
}

__declspec(dllexport) void WINAPI WintunEndSession(void* handle) {
  auto* s = static_cast<Session*>(handle);
  stopBridge(s);
  s->received.clear();
  s->sent.clear();
  CloseHandle(s->readWait);
  CloseHandle(s->emptied);
  DeleteCriticalSection(&s->mu);
  session = nullptr;
  s->~Session();
  HeapFree(GetProcessHeap(), 0, s);
  log(L"end session", nullptr);
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* handle) {
  return static_cast<Session*>(handle)->readWait;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* handle, DWORD* packetSize) {
  auto* s = static_cast<Session*>(handle);
  EnterCriticalSection(&s->mu);
  const DWORD err = s->receiveError;
  Packet* p = err == 0 ? s->received.pop() : nullptr;
  LeaveCriticalSection(&s->mu);
  if (p == nullptr) {
    if (err == 0) SetEvent(s->emptied);
    SetLastError(err != 0 ? err : ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  *packetSize = p->size;
  return p->data();
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE* packet) {
  freePacket(Packet::From(packet));
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* handle, DWORD packetSize) {
  auto* s = static_cast<Session*>(handle);
  EnterCriticalSection(&s->mu);
  DWORD err = s->allocateError;
  if (err == 0 && s->sendRingRoom >= 0 && s->sendRingUsed >= s->sendRingRoom) err = ERROR_BUFFER_OVERFLOW;
  if (err == 0) s->sendRingUsed++;
  LeaveCriticalSection(&s->mu);
  Packet* p = err == 0 ? newPacket(packetSize) : nullptr;
  if (p == nullptr) {
    SetLastError(err != 0 ? err : ERROR_OUTOFMEMORY);
    return nullptr;
  }
  return p->data();
}

#ifndef WINTUN_DOUBLE_PARTIAL
__declspec(dllexport) void WINAPI WintunSendPacket(void* handle, const BYTE* packet) {
  auto* s = static_cast<Session*>(handle);
  Packet* p = Packet::From(packet);
  if (s->bridge != INVALID_SOCKET) {
    sendto(s->bridge, reinterpret_cast<const char*>(p->data()), static_cast<int>(p->size), 0,
           reinterpret_cast<const sockaddr*>(&s->sendTo), sizeof s->sendTo);
    freePacket(p);
    EnterCriticalSection(&s->mu);
    s->sendRingUsed--;
    LeaveCriticalSection(&s->mu);
    return;
  }
  EnterCriticalSection(&s->mu);
  s->sent.push(p);
  LeaveCriticalSection(&s->mu);
}
#endif

// --- for tests --------------------------------------------------------------

// A packet the host sends into the adapter. False without a session.
__declspec(dllexport) BOOL WINAPI WintunDoubleInject(const BYTE* data, DWORD size) {
  if (session == nullptr) return FALSE;
  inject(session, data, size);
  return TRUE;
}

// The oldest packet sent through the session, copied into `out` (at most
// `room` bytes); its full size in *size. False when there is none.
__declspec(dllexport) BOOL WINAPI WintunDoubleTakeSent(BYTE* out, DWORD room, DWORD* size) {
  if (session == nullptr) return FALSE;
  EnterCriticalSection(&session->mu);
  Packet* p = session->sent.pop();
  if (p != nullptr) session->sendRingUsed--;
  LeaveCriticalSection(&session->mu);
  if (p == nullptr) return FALSE;
  *size = p->size;
  memcpy(out, p->data(), p->size < room ? p->size : room);
  freePacket(p);
  return TRUE;
}

// The send ring's room in packets (< 0: no limit), and the errors receiving
// and allocating fail with (0: none).
__declspec(dllexport) BOOL WINAPI WintunDoubleSet(LONG sendRingRoom, DWORD receiveError, DWORD allocateError) {
  if (session == nullptr) return FALSE;
  EnterCriticalSection(&session->mu);
  session->sendRingRoom = sendRingRoom;
  session->receiveError = receiveError;
  session->allocateError = allocateError;
  LeaveCriticalSection(&session->mu);
  return TRUE;
}

// The adapter goes away: receiving and allocating fail with
// ERROR_HANDLE_EOF from now on; the read-wait event is signalled only when
// `signal` is true.
__declspec(dllexport) BOOL WINAPI WintunDoubleRemove(BOOL signal) {
  if (session == nullptr) return FALSE;
  EnterCriticalSection(&session->mu);
  session->receiveError = ERROR_HANDLE_EOF;
  session->allocateError = ERROR_HANDLE_EOF;
  LeaveCriticalSection(&session->mu);
  if (signal) SetEvent(session->readWait);
  return TRUE;
}

// Blocks until a receive has found the ring empty since the last call.
__declspec(dllexport) BOOL WINAPI WintunDoubleAwaitEmptyReceive() {
  if (session == nullptr) return FALSE;
  return WaitForSingleObject(session->emptied, INFINITE) == WAIT_OBJECT_0;
}

}  // extern "C"
