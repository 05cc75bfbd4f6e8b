// Tells a process that the user's session ends, as Windows does at log-off:
// sends WM_QUERYENDSESSION and then WM_ENDSESSION to each top-level window
// of class CLASS that process PID owns, and returns once they are handled.
//   end_session PID CLASS [cancel]
// With "cancel" WM_ENDSESSION says the session goes on (wParam FALSE), as
// when another program refused. Prints "query N" with each window's answer,
// then "ended". Exit status 1 when there is no such window, 2 when one does
// not answer within a minute.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Search {
  DWORD pid;
  std::wstring className;
  std::vector<HWND> found;
};

BOOL CALLBACK visit(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  wchar_t name[256];
  const int n = GetClassNameW(hwnd, name, 256);
  if (pid == search->pid && n > 0 && search->className == std::wstring(name, n)) {
    search->found.push_back(hwnd);
  }
  return TRUE;
}

void print(const std::string& text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
            nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc != 3 && argc != 4) return 100;
  Search search{static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10)), argv[2], {}};
  const bool cancel = argc == 4 && std::wstring(argv[3]) == L"cancel";
  LocalFree(argv);
  EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
  if (search.found.empty()) return 1;
  constexpr UINT limitMs = 60000;
  for (HWND hwnd : search.found) {
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, limitMs,
                             &answer)) {
      return 2;
    }
    print("query " + std::to_string(answer) + "\n");
  }
  for (HWND hwnd : search.found) {
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(hwnd, WM_ENDSESSION, cancel ? FALSE : TRUE, ENDSESSION_LOGOFF,
                             SMTO_BLOCK, limitMs, &ignored)) {
      return 2;
    }
  }
  print("ended\n");
  return 0;
}
