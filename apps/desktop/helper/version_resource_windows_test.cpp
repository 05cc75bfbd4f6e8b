// The helper's version resource, read the way Explorer and installers read
// it, from the program the build made beside this test.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/windows/utf16.h"
#include "orvane_version.h"

namespace orvane::helper {
namespace {

// Resolves a file in the test executable's own folder: a null module handle makes
// GetModuleFileNameW return the running program's path, and only its parent directory is kept.
std::filesystem::path besideThisTest(const wchar_t* file) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path() / file;
}

TEST(VersionResource, NamesTheProductAndCarriesTheProjectsVersion) {
  const std::wstring exe = besideThisTest(L"orvane-tunnel.exe").wstring();
  DWORD unused = 0;
  // A size of zero means the file could not be read or carries no version resource, so the error
  // code is reported before anything is allocated.
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &unused);
  ASSERT_NE(size, 0u) << "no version resource, error " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  struct Field {
    const wchar_t* name;
    std::string want;
  } fields[] = {
      {L"ProductName", "Orvane"},
      {L"ProductVersion", std::string(Version)},
      {L"FileVersion", std::string(Version)},
      {L"FileDescription", "Orvane tunnel helper"},
      {L"OriginalFilename", "orvane-tunnel.exe"},
  };
  for (const Field& f : fields) {
    // Every string is looked up in one fixed language and code page block, so a resource that
    // stores its strings under another block key fails this assertion.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + f.name;
    wchar_t* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length))
        << base::WideToUtf8(f.name);
    EXPECT_EQ(base::WideToUtf8(value), f.want) << base::WideToUtf8(f.name);
  }

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // Only the first three 16-bit parts are compared, so a Version of "1.4.2" matches 1.4.2.x
  // whatever the fourth part holds.
  const std::string numeric = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwProductVersionLS));
  EXPECT_EQ(numeric, Version);
  // The fixed file version must equal the product version in both halves.
  EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
  EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

}  // namespace
}  // namespace orvane::helper
