// Windows process runner: CreateProcessW on a program named by its absolute
// path (no search: an elevated helper must not run a program planted in its
// own or the current directory), with no console window and a hidden one.
//
// The child inherits exactly two handles, named in
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST: the write end of one pipe (its standard
// output, and its standard error when combined) and NUL (its standard input,
// and its standard error when discarded). Other threads' inheritable handles
// never leak into it, and ours never into theirs, so the read below ends
// when this child and its own children are done with the pipe. With one
// pipe, reading it to the end cannot deadlock however much the child writes.
#include <windows.h>

#include <utility>

#include "apps/desktop/helper/command_line.h"
#include "apps/desktop/helper/process.h"
#include "engine/base/windows/system_error.h"
#include "engine/base/windows/unique_win_handle.h"
#include "engine/base/windows/utf16.h"

namespace orvane::helper {
namespace {

bool isAbsolute(const std::string& p) {
  const bool drive = p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
  const bool unc = p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
  return drive || unc;
}

class windowsRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const std::string& name, const std::vector<std::string>& args,
                    Capture capture) override {
    ProcessResult result;
    auto fail = [&](std::string_view what, DWORD code) {
      result.err = base::Errorf("exec: %q: %s%s", name, what, base::SystemErrorText(code));
      return result;
    };
    if (!isAbsolute(name)) {
      result.err = base::Errorf("exec: %q: not an absolute path", name);
      return result;
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &inheritable, 0)) return fail("pipe: ", GetLastError());
    base::UniqueWinHandle readEnd(r);
    base::UniqueWinHandle writeEnd(w);
    SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0);
    base::UniqueWinHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                          OPEN_EXISTING, 0, nullptr));
    if (!nul.Valid()) return fail("NUL: ", GetLastError());

    HANDLE inherited[2] = {writeEnd.Get(), nul.Get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string listBuf(size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return fail("attributes: ", GetLastError());
    }
    struct ListGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST l;
      ~ListGuard() { DeleteProcThreadAttributeList(l); }
    } guard{list};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
      return fail("attributes: ", GetLastError());
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.Get();
    si.StartupInfo.hStdOutput = writeEnd.Get();
    si.StartupInfo.hStdError = capture == Capture::Combined ? writeEnd.Get() : nul.Get();
    si.lpAttributeList = list;

    const std::wstring app = base::Utf8ToWide(name);
    std::wstring cmd = base::Utf8ToWide(CommandLine(name, args));
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(
            app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
            nullptr, &si.StartupInfo, &pi)) {
      return fail("", GetLastError());
    }
    const base::UniqueWinHandle process(pi.hProcess);
    const base::UniqueWinHandle thread(pi.hThread);
    // Ours closed, the read below ends when the child's copies close.
    writeEnd.Close();
    nul.Close();

    char buf[4096];
    while (true) {
      DWORD n = 0;
      if (!ReadFile(readEnd.Get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
      result.output.append(buf, n);
    }
    readEnd.Close();

    DWORD status = 0;
    if (WaitForSingleObject(process.Get(), INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.Get(), &status)) {
      result.err = base::Errorf("wait: %s", base::SystemErrorText(GetLastError()));
      return result;
    }
    if (status != 0) result.err = base::Errorf("exit status %d", status);
    return result;
  }

  bool Found(const std::string& name) override {
    if (!isAbsolute(name)) return false;
    const DWORD attrs = GetFileAttributesW(base::Utf8ToWide(name).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> NewProcessRunner() { return std::make_unique<windowsRunner>(); }

}  // namespace orvane::helper
