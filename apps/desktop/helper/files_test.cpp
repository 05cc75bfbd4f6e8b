/*
 * Tests the POSIX file operations of the helper. The operations return base::Error, which is false
 * on success, so ASSERT_FALSE and EXPECT_FALSE mean "succeeded" and EXPECT_TRUE means "failed".
 * The tests check owner-only mode 0600, the confStamp format, appending across opens, and that a
 * symbolic link is never written through.
 */
#include "apps/desktop/helper/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::helper {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so tmpl then holds the name of the directory it
    // created.
    char tmpl[] = "/tmp/orvane-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Only the names the tests create are removed, and errors for absent ones are ignored; rmdir
    // fails if anything else remains.
    for (const char* name : {"f", "log", "victim", "link"}) {
      (void)RemoveFile(dir_ + "/" + name);
    }
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(FilesTest, WrittenFilesAreOwnerOnlyAndStampTracksContent) {
  const std::string f = dir_ + "/f";
  EXPECT_FALSE(fileExists(f));
  EXPECT_EQ(confStamp(f), "");
  ASSERT_FALSE(WriteFileOwnerOnly(f, "1234"));
  EXPECT_TRUE(fileExists(f));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // confStamp is the modification time in nanoseconds since the Unix epoch, a colon, then the
  // size, so "1234" ends in ":4".
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  EXPECT_EQ(confStamp(f), std::to_string(mtime) + ":4");
  base::Result<std::string> data = ReadFile(f);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "1234");
  ASSERT_FALSE(WriteFileOwnerOnly(f, "1"));
  EXPECT_EQ(*ReadFile(f), "1");
  EXPECT_FALSE(RemoveFile(f));
  // The name is already gone, so a second removal reports an error.
  EXPECT_TRUE(RemoveFile(f));
  EXPECT_FALSE(ReadFile(f).ok());
}

TEST_F(FilesTest, AppendFileAppends) {
  const std::string p = dir_ + "/log";
  {
    AppendFile f;
    ASSERT_FALSE(f.Open(p));
    ASSERT_FALSE(f.Write("a\n"));
  }
  AppendFile f;
  ASSERT_FALSE(f.Open(p));
  ASSERT_FALSE(f.Write("b\n"));
  // The parent directory does not exist, so this open fails.
  EXPECT_TRUE(f.Open(dir_ + "/missing/x"));
  EXPECT_TRUE(f.IsOpen());  // a failed reopen keeps the open file
  ASSERT_FALSE(f.Write("c\n"));
  f.Close();
  // After Close, a write fails and adds nothing, so the file stops at "c".
  EXPECT_TRUE(f.Write("d\n"));
  EXPECT_EQ(*ReadFile(p), "a\nb\nc\n");
  // A write the device refuses is reported.
  ASSERT_FALSE(f.Open("/dev/full"));
  EXPECT_EQ(f.Write("e\n").Text(), "write: No space left on device");
  f.Close();
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, NeverWritesThroughASymbolicLink) {
  const std::string victim = dir_ + "/victim";
  const std::string link = dir_ + "/link";
  ASSERT_FALSE(WriteFileOwnerOnly(victim, "precious"));
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

  // Writing at the link's name fails, and the append open fails too, leaving the victim's content
  // untouched.
  EXPECT_TRUE(WriteFileOwnerOnly(link, "1"));
  AppendFile log;
  EXPECT_TRUE(log.Open(link));
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(*ReadFile(victim), "precious");

  // Removing the name removes the link, never its target.
  EXPECT_FALSE(RemoveFile(link));
  EXPECT_TRUE(fileExists(victim));
}

}  // namespace
}  // namespace orvane::helper
