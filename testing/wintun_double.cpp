// A test double of the Wintun library: the ten entry points, enough to test
// the loader and adapter creation. Creating an adapter named "fail" fails
// with ERROR_ACCESS_DENIED; creation and closing are reported through the
// registered logger ("double: create <name>", "double: close <name>").
// Built without WintunSendPacket (WINTUN_DOUBLE_PARTIAL) it is a library
// missing one function. No C++ runtime: it is a DLL loaded into tests.
#include <windows.h>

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
  lstrcatW(line, L" ");
  lstrcpynW(line + lstrlenW(line), name, 128);
  logger(0, 0, line);
}

}  // namespace

extern "C" {

__declspec(dllexport) void WINAPI WintunSetLogger(LoggerCallback newLogger) { logger = newLogger; }

__declspec(dllexport) void* WINAPI
    WintunCreateAdapter(const wchar_t* name, const wchar_t*, const GUID*) {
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

__declspec(dllexport) void* WINAPI WintunStartSession(void*, DWORD) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}
__declspec(dllexport) void WINAPI WintunEndSession(void*) {}
__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void*) { return nullptr; }
__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void*, DWORD*) {
  SetLastError(ERROR_NO_MORE_ITEMS);
  return nullptr;
}
__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE*) {}
__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD) {
  SetLastError(ERROR_BUFFER_OVERFLOW);
  return nullptr;
}
#ifndef WINTUN_DOUBLE_PARTIAL
__declspec(dllexport) void WINAPI WintunSendPacket(void*, const BYTE*) {}
#endif

}  // extern "C"
