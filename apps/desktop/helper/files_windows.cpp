// Windows side of the runtime-directory file operations: UTF-8 paths become
// UTF-16 at each call.
//
// "Owner only" is a protected DACL (nothing inherited from the directory)
// granting full access to the user the helper runs as (the token's user:
// the desktop application's user, elevated or not), SYSTEM and the
// Administrators group; nobody else gets in, not even to read. It is set
// when a file is created; an existing file keeps its DACL, as an existing
// file keeps its mode on POSIX.
//
// Every file is opened with FILE_FLAG_OPEN_REPARSE_POINT and refused, before
// a byte moves, when it is a reparse point (symbolic link, junction, mount
// point), a directory, not on a disk (GetFileType) or has other hard links,
// so a link planted at one of its names is never read or written through.
#include <windows.h>

#include <sddl.h>

#include <algorithm>

#include "apps/desktop/helper/files.h"
#include "engine/base/windows/system_error.h"
#include "engine/base/windows/unique_win_handle.h"
#include "engine/base/windows/utf16.h"

namespace orvane::helper {
namespace {

base::Error osError(std::string_view op, const std::string& p, DWORD err) {
  return base::Errorf("%s %s: %s", op, p, base::SystemErrorText(err));
}

// The owner-only descriptor for new files, made once for the process.
SECURITY_ATTRIBUTES* ownerOnly() {
  static SECURITY_ATTRIBUTES* const attrs = []() -> SECURITY_ATTRIBUTES* {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    const base::UniqueWinHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    wchar_t* sid = nullptr;
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      return nullptr;
    }
    // P: protected (no inherited entries); FA: all access; SY: SYSTEM;
    // BA: Administrators.
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
      return nullptr;
    }
    return new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  }();
  return attrs;
}

// Refuses anything but a regular file of its own (see the banner).
base::Error checkRegular(HANDLE h, const std::string& p, BY_HANDLE_FILE_INFORMATION& info) {
  if (!GetFileInformationByHandle(h, &info)) return osError("open", p, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return base::Errorf("open %s: a link, not followed", p);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK) {
    return base::Errorf("open %s: not a regular file", p);
  }
  if (info.nNumberOfLinks != 1) return base::Errorf("open %s: has other hard links", p);
  return {};
}

// Opens (creating owner-only if missing) a file the helper writes. Never
// truncates: an open that could follow a link must not have changed
// anything before the check. The check reads attributes, which neither
// FILE_APPEND_DATA nor GENERIC_WRITE allows by itself.
base::Result<base::UniqueWinHandle> openForWriting(const std::string& p, DWORD access,
                                                   DWORD share = FILE_SHARE_READ |
                                                                 FILE_SHARE_DELETE) {
  SECURITY_ATTRIBUTES* sa = ownerOnly();
  if (sa == nullptr) return base::Errorf("open %s: no owner-only security descriptor", p);
  base::UniqueWinHandle h(CreateFileW(base::Utf8ToWide(p).c_str(), access | FILE_READ_ATTRIBUTES,
                                      share, sa, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
  if (!h.Valid()) return osError("open", p, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (base::Error err = checkRegular(h.Get(), p, info)) return err;
  return h;
}

// 0, or the error of the write that failed.
DWORD writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return GetLastError();
    data.remove_prefix(n);
  }
  return 0;
}

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t epochDifference = 116444736000000000LL;

}  // namespace

bool fileExists(const std::string& p) {
  return GetFileAttributesW(base::Utf8ToWide(p).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string confStamp(const std::string& p) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(base::Utf8ToWide(p).c_str(), GetFileExInfoStandard, &data)) return "";
  const int64_t ticks = (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                        data.ftLastWriteTime.dwLowDateTime;
  const int64_t size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return base::Sprintf("%d:%d", (ticks - epochDifference) * 100, size);
}

base::Error WriteFileOwnerOnly(const std::string& p, std::string_view data) {
  base::Result<base::UniqueWinHandle> h = openForWriting(p, GENERIC_WRITE);
  if (!h.ok()) return h.error();
  if (!SetEndOfFile(h->Get())) return osError("truncate", p, GetLastError());
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const size_t left = data.size() - done;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    if (!WriteFile(h->Get(), data.data() + done, chunk, &n, nullptr)) {
      return osError("write", p, GetLastError());
    }
    done += n;
  }
  if (const int err = h->Close()) return osError("close", p, static_cast<DWORD>(err));
  return {};
}

base::Error RemoveFile(const std::string& p) {
  if (!DeleteFileW(base::Utf8ToWide(p).c_str())) return osError("remove", p, GetLastError());
  return {};
}

base::Result<std::string> ReadFile(const std::string& p, size_t maxBytes) {
  const base::UniqueWinHandle h(CreateFileW(base::Utf8ToWide(p).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                            nullptr));
  if (!h.Valid()) return osError("open", p, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (base::Error err = checkRegular(h.Get(), p, info)) return err;
  const base::Error tooLarge = base::Errorf("read %s: larger than %d bytes", p, maxBytes);
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return tooLarge;
  // The file may grow meanwhile: one byte more than allowed tells.
  std::string out;
  char buf[8192];
  while (out.size() <= maxBytes) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, maxBytes + 1 - out.size()));
    if (!::ReadFile(h.Get(), buf, want, &n, nullptr)) return osError("read", p, GetLastError());
    if (n == 0) return out;
    out.append(buf, n);
  }
  return tooLarge;
}

// MoveFileEx renames the name itself: a link at either name is moved or
// replaced, never followed.
base::Error RenameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(base::Utf8ToWide(from).c_str(), base::Utf8ToWide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    return base::Errorf("rename %s %s: %s", from, to, base::SystemErrorText(GetLastError()));
  }
  return {};
}

int64_t ProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end, so
// lines never overwrite each other. Sharing writes costs nothing here (one
// helper per directory) and spares a reader that asks for write access, or
// shares it, a refusal.
base::Error AppendFile::Open(const std::string& p) {
  base::Result<base::UniqueWinHandle> h = openForWriting(
      p, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!h.ok()) return h.error();
  Close();
  handle_ = reinterpret_cast<intptr_t>(h->Release());
  return {};
}

base::Error AppendFile::Write(std::string_view data) {
  if (!IsOpen()) return base::Error::New("write: file not open");
  if (const DWORD err = writeAll(reinterpret_cast<HANDLE>(handle_), data)) {
    return base::Errorf("write: %s", base::SystemErrorText(err));
  }
  return {};
}

uint64_t AppendFile::Size() const {
  LARGE_INTEGER size{};
  if (!IsOpen() || !GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return 0;
  return static_cast<uint64_t>(size.QuadPart);
}

void AppendFile::Close() {
  if (IsOpen()) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
  }
}

// Sharing nothing, the open fails for any other opener, this process
// included; deleted on close, it goes with the process however that ends.
// The directory path is the caller's own choice, so it may be reached
// through links; what lies inside is what is distrusted.
base::Result<DirectoryLock> DirectoryLock::Acquire(const std::string& dir) {
  const DWORD attrs = GetFileAttributesW(base::Utf8ToWide(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::Error::New(base::SystemErrorText(GetLastError()));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::Error::New("not a directory");
  SECURITY_ATTRIBUTES* sa = ownerOnly();
  if (sa == nullptr) return base::Error::New("no owner-only security descriptor");
  base::UniqueWinHandle h(CreateFileW(
      base::Utf8ToWide(JoinPath(dir, "orvane-tunnel.lock")).c_str(),
      GENERIC_READ | GENERIC_WRITE | DELETE, 0, sa, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.Valid()) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return ErrDirectoryInUse;
    return base::Errorf("not writable: %s", base::SystemErrorText(err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (base::Error err = checkRegular(h.Get(), "orvane-tunnel.lock", info)) return err;
  return DirectoryLock(reinterpret_cast<intptr_t>(h.Release()));
}

void DirectoryLock::Release() {
  if (handle_ != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
  }
}

void WriteStderr(std::string_view data) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) (void)writeAll(h, data);
}

bool WriteStdout(std::string_view data) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && writeAll(h, data) == 0;
}

}  // namespace orvane::helper
