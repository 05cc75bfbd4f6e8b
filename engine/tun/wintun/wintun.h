// The Wintun adapter library, loaded at run time, and its adapters.
//
// The ten functions are declared here from what we pass and rely on; no
// vendor header is used. A Library loads its DLL on first use, searching
// only the application's directory and the system directory (never the
// current directory or PATH: the helper runs elevated), and resolves all ten
// functions at once, so a library missing one is never half used. A failed
// load is not kept: the next call tries again (the user may have put the DLL
// in place since). Once loaded, the library's log messages go to the
// process's notice sink (base/notice.h), one notice each, level ignored.
//
// Errors (texts are fixed):
//   "Error loading wintun DLL: Unable to load library: <system text>"
//   "Error getting <function> address: <system text>"
//   CreateAdapter wraps either, or the library's own failure, as
//   "Error creating interface: %w".
//
// Thread-safety: Library and Adapter may be used from any thread; an Adapter
// is closed by its owner once. Windows only.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "engine/base/error.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::tun::wintun {

struct AdapterObject;
struct SessionObject;
using AdapterHandle = AdapterObject*;
using SessionHandle = SessionObject*;

enum LoggerLevel : int { LogInfo = 0, LogWarn = 1, LogErr = 2 };
using LoggerCallback = void(WINAPI*)(LoggerLevel level, DWORD64 timestamp, const wchar_t* message);

// The library's entry points, every one resolved.
struct Api {
  AdapterHandle(WINAPI* WintunCreateAdapter)(const wchar_t* name, const wchar_t* tunnelType,
                                             const GUID* requestedGUID);
  void(WINAPI* WintunCloseAdapter)(AdapterHandle adapter);
  SessionHandle(WINAPI* WintunStartSession)(AdapterHandle adapter, DWORD capacity);
  void(WINAPI* WintunEndSession)(SessionHandle session);
  HANDLE(WINAPI* WintunGetReadWaitEvent)(SessionHandle session);
  BYTE*(WINAPI* WintunReceivePacket)(SessionHandle session, DWORD* packetSize);
  void(WINAPI* WintunReleaseReceivePacket)(SessionHandle session, const BYTE* packet);
  BYTE*(WINAPI* WintunAllocateSendPacket)(SessionHandle session, DWORD packetSize);
  void(WINAPI* WintunSendPacket)(SessionHandle session, const BYTE* packet);
  void(WINAPI* WintunSetLogger)(LoggerCallback newLogger);
};

class Library {
 public:
  // `name` is what errors call it ("wintun"); `file` the DLL's file name.
  Library(std::string name, std::wstring file) : name_(std::move(name)), file_(std::move(file)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The resolved functions, valid for the life of the process (a loaded
  // library is never unloaded: adapters and callbacks may still be in it).
  [[nodiscard]] base::Result<const Api*> Load() ORVANE_EXCLUDES(mu_);

 private:
  const std::string name_;
  const std::wstring file_;
  base::Mutex mu_;
  bool loaded_ ORVANE_GUARDED_BY(mu_) = false;
  Api api_ ORVANE_GUARDED_BY(mu_){};
};

// The process's "wintun.dll".
[[nodiscard]] Library& System();

// One adapter; WintunCloseAdapter when it goes.
class Adapter {
 public:
  Adapter(const Api& api, AdapterHandle handle) : api_(api), handle_(handle) {}
  ~Adapter() { api_.WintunCloseAdapter(handle_); }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  [[nodiscard]] const Api& api() const { return api_; }
  [[nodiscard]] AdapterHandle handle() const { return handle_; }

 private:
  const Api& api_;
  const AdapterHandle handle_;
};

// A new adapter called `name` (UTF-8) of tunnel type `tunnelType`, with
// the GUID asked for, or one Windows picks when it is null.
[[nodiscard]] base::Result<std::unique_ptr<Adapter>> CreateAdapter(Library& library,
                                                                   const std::string& name,
                                                                   const std::string& tunnelType,
                                                                   const GUID* requestedGUID = nullptr);

}  // namespace orvane::tun::wintun
