// A child program for tests of the Windows process runner: prints the
// arguments CommandLineToArgvW finds after "--", each followed by a NUL byte,
// to standard output, in UTF-8. Before "--", directives act in order:
//   -out TEXT   write TEXT to standard output
//   -err TEXT   write TEXT to standard error
//   -bulk N     write N lines of 64 bytes alternately to both streams
//   -exit N     exit with status N once the arguments are printed
//   -signal N   SetEvent on handle value N (decimal): sets the caller's
//               event only if this process inherited it
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void writeAll(DWORD which, const std::string& data) {
  HANDLE h = GetStdHandle(which);
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr))
      return;
    done += n;
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int status = 0;
  int i = 1;
  for (; i < argc; ++i) {
    const std::wstring d = argv[i];
    if (d == L"--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return 100;
    const std::string value = utf8(argv[++i]);
    if (d == L"-out") {
      writeAll(STD_OUTPUT_HANDLE, value);
    } else if (d == L"-err") {
      writeAll(STD_ERROR_HANDLE, value);
    } else if (d == L"-bulk") {
      const std::string line(63, 'x');
      for (int k = std::atoi(value.c_str()); k > 0; --k) {
        writeAll(k % 2 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, line + "\n");
      }
    } else if (d == L"-signal") {
      SetEvent(reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::atoll(value.c_str()))));
    } else if (d == L"-exit") {
      status = std::atoi(value.c_str());
    } else {
      return 100;
    }
  }
  std::string out;
  for (; i < argc; ++i) {
    out += utf8(argv[i]);
    out.push_back('\0');
  }
  writeAll(STD_OUTPUT_HANDLE, out);
  LocalFree(argv);
  return status;
}
