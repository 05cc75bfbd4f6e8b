/*
 * Tests Library loading and CreateAdapter: the fixed texts for a missing DLL and for a DLL lacking
 * an entry point, refusal to load from the current directory, adapter creation and close with
 * their notices, and reuse of a loaded table.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/windows/system_error.h"
#include "engine/tun/wintun/wintun.h"
#include "engine/tun/wintun/wintun_test_util.h"

namespace orvane::tun::wintun {
namespace {

TEST(WintunLibrary, LoadFailuresCarryTheirFixedTexts) {
  struct Case {
    std::wstring file;
    std::string want;
  };
  // The partial DLL lacks WintunSendPacket, the first name that fails to resolve in Load's order.
  const std::vector<Case> cases = {
      {L"orvane-absent-wintun.dll", "Error loading wintun DLL: Unable to load library: " +
                                        base::SystemErrorText(ERROR_MOD_NOT_FOUND)},
      {L"wintun_partial.dll",
       "Error getting WintunSendPacket address: " + base::SystemErrorText(ERROR_PROC_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    Library lib("wintun", c.file);
    base::Result<const Api*> api = lib.Load();
    ASSERT_FALSE(api.ok());
    EXPECT_EQ(api.error().Text(), c.want);
    // After a failed load, CreateAdapter tries loading again and wraps the same text, which Unwrap
    // gives back.
    base::Result<std::unique_ptr<Adapter>> adapter = CreateAdapter(lib, "Orvane", "Orvane");
    ASSERT_FALSE(adapter.ok());
    EXPECT_EQ(adapter.error().Text(), "Error creating interface: " + c.want);
    EXPECT_EQ(adapter.error().Unwrap().Text(), c.want);
  }
}

TEST(WintunLibrary, NeverLoadsFromTheCurrentDirectory) {
  const std::filesystem::path exeDir = [] {
    wchar_t buf[MAX_PATH];
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::filesystem::path(buf).parent_path();
  }();
  // A per-process temporary directory holds a copy of the double under a name found nowhere on the
  // search path.
  const std::filesystem::path planted = std::filesystem::temp_directory_path() /
                                        ("orvane-wintun-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(planted);
  std::filesystem::copy_file(exeDir / "wintun_double.dll", planted / "wintun_planted.dll",
                             std::filesystem::copy_options::overwrite_existing);
  const std::filesystem::path before = std::filesystem::current_path();
  // It is the current directory only during Load and is restored before any assertion can return.
  std::filesystem::current_path(planted);
  Library lib("wintun", L"wintun_planted.dll");
  base::Result<const Api*> api = lib.Load();
  std::filesystem::current_path(before);
  std::filesystem::remove_all(planted);
  // Load reports not found even though the file sits in the current directory.
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error().Text(), "Error loading wintun DLL: Unable to load library: " +
                                    base::SystemErrorText(ERROR_MOD_NOT_FOUND));
}

TEST(WintunLibrary, AdaptersAndLibraryMessages) {
  NoticeRecorder notices;
  Library lib("wintun", L"wintun_double.dll");
  {
    base::Result<std::unique_ptr<Adapter>> adapter =
        CreateAdapter(lib, "Orvane \xd0\xa2\xd1\x83\xd0\xbd", "Orvane");
    ASSERT_TRUE(adapter.ok()) << adapter.error().Text();
    // The block's end destroys the adapter, which produces the close notice.
    EXPECT_NE((*adapter)->handle(), nullptr);
  }
  base::Result<std::unique_ptr<Adapter>> failed = CreateAdapter(lib, "fail", "Orvane");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(),
            "Error creating interface: " + base::SystemErrorText(ERROR_ACCESS_DENIED));
  // Notices arrive in call order: create, close at the block's end, then the refused create.
  EXPECT_EQ(notices.Take(), (std::vector<std::string>{
                                "double: create Orvane \xd0\xa2\xd1\x83\xd0\xbd",
                                "double: close Orvane \xd0\xa2\xd1\x83\xd0\xbd",
                                "double: create fail",
                            }));
  // Loaded once; later loads give the same table.
  base::Result<const Api*> first = lib.Load();
  base::Result<const Api*> second = lib.Load();
  ASSERT_TRUE(first.ok() && second.ok());
  // Both calls give the same table pointer.
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace orvane::tun::wintun
