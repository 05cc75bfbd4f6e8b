// Stub of a Windows system tool (built as netsh.exe, route.exe and
// powershell.exe) for tests of the host network plan: it records how it was
// run and prints scripted answers, like the POSIX stubs of
// apps/desktop/helper/hostnet/stub_programs_test_util.h.
//
// The directory named by ORVANE_STUB_DIR holds the record and the script:
//   calls     appended "<argc>\0<program>\0<arg>\0..." per run, where
//             <program> is the full path of this executable (which file
//             ran, not what the caller called it) and the arguments are
//             CommandLineToArgvW's, all UTF-8
//   gateway   printed when the arguments mention Get-NetRoute
//   ifindex   printed when they mention Get-NetAdapter
//   fail      a text; a run whose "<file name> <args>" contains it prints
//             "Element not found." (to standard error, padded with white
//             space) and exits 1
// Without ORVANE_STUB_DIR it does nothing and exits 0.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

bool readFile(const std::wstring& path, std::string& out) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return true;
}

void writeAll(HANDLE h, const std::string& data) {
  DWORD n = 0;
  if (!data.empty()) WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
}

}  // namespace

int main() {
  wchar_t dirBuf[MAX_PATH];
  const DWORD dirLen = GetEnvironmentVariableW(L"ORVANE_STUB_DIR", dirBuf, MAX_PATH);
  if (dirLen == 0 || dirLen >= MAX_PATH) return 0;
  const std::wstring dir(dirBuf, dirLen);

  wchar_t self[MAX_PATH];
  const DWORD selfLen = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring program(self, selfLen);
  const std::wstring fileName = program.substr(program.find_last_of(L'\\') + 1);

  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string record = std::to_string(argc > 0 ? argc - 1 : 0);
  record.push_back('\0');
  record += utf8(program.c_str());
  record.push_back('\0');
  std::string line = utf8(fileName.c_str());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = utf8(argv[i]);
    record += arg;
    record.push_back('\0');
    line += " " + arg;
  }
  LocalFree(argv);

  HANDLE calls = CreateFileW((dir + L"\\calls").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                             OPEN_ALWAYS, 0, nullptr);
  if (calls != INVALID_HANDLE_VALUE) {
    writeAll(calls, record);
    CloseHandle(calls);
  }

  std::string pattern;
  if (readFile(dir + L"\\fail", pattern) && line.find(pattern) != std::string::npos) {
    writeAll(GetStdHandle(STD_ERROR_HANDLE), "\r\n  Element not found.\r\n\r\n");
    return 1;
  }
  std::string answer;
  if (line.find("Get-NetRoute") != std::string::npos) {
    readFile(dir + L"\\gateway", answer);
  } else if (line.find("Get-NetAdapter") != std::string::npos) {
    readFile(dir + L"\\ifindex", answer);
  }
  writeAll(GetStdHandle(STD_OUTPUT_HANDLE), answer);
  return 0;
}
