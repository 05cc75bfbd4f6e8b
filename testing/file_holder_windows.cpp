// A reader of a file, for the tests of the helper's logs: opens FILE as
// another program (the desktop application) might, holds it until its own
// standard input ends, then closes it.
//   file_holder FILE ACCESS SHARE
// ACCESS is "r" (GENERIC_READ) or "rw" (GENERIC_READ | GENERIC_WRITE); SHARE
// the letters of what others may do meanwhile, r, w and d (FILE_SHARE_READ,
// _WRITE, _DELETE), or "-" for nothing. Prints "held\n" once the file is
// open, or "error N\n" (the open's error code) and exits with status 1.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

void print(const std::string& text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
            nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc != 4) return 100;
  const std::wstring access = argv[2];
  DWORD share = 0;
  for (const wchar_t c : std::wstring(argv[3])) {
    share |= c == L'r' ? FILE_SHARE_READ : c == L'w' ? FILE_SHARE_WRITE : c == L'd' ? FILE_SHARE_DELETE : 0;
  }
  HANDLE h = CreateFileW(argv[1], access == L"rw" ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                         share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(argv);
  if (h == INVALID_HANDLE_VALUE) {
    print("error " + std::to_string(GetLastError()) + "\n");
    return 1;
  }
  print("held\n");
  char buf[256];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
  }
  CloseHandle(h);
  return 0;
}
