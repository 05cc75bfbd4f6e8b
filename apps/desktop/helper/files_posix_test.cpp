/*
 * Exercises the POSIX file operations inside a fresh mkdtemp directory per test, removed in
 * TearDown. Covers owner-only creation and the stamp, appending and reopening, detection of an
 * unusable standard output, rename onto a link, refusal of links, FIFOs, directories, devices and
 * hard links, bounded reads, and the single-holder directory lock. Success is a base::Error that
 * tests false, so ASSERT_FALSE marks a call that must succeed.
 */
#include "apps/desktop/helper/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvane::helper {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-files-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created directory's path.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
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
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // The stamp is nanosecond mtime, then the size: 4 bytes for "1234".
  EXPECT_EQ(confStamp(f), std::to_string(mtime) + ":4");
  base::Result<std::string> data = ReadFile(f);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "1234");
  // Rewriting with shorter data truncates first, so "1" replaces "1234" rather than overwriting
  // its first byte.
  ASSERT_FALSE(WriteFileOwnerOnly(f, "1"));
  EXPECT_EQ(*ReadFile(f), "1");
  EXPECT_FALSE(RemoveFile(f));
  // The name is already gone, so the second removal reports an error.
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
  // Open fails before it closes anything, so the file opened on p stays usable.
  EXPECT_TRUE(f.Open(dir_ + "/missing/x"));
  EXPECT_TRUE(f.IsOpen());  // a failed reopen keeps the open file
  ASSERT_FALSE(f.Write("c\n"));
  f.Close();
  // After Close, Write reports the file not open; "d\n" never reaches the file, as the read below
  // shows.
  EXPECT_TRUE(f.Write("d\n"));
  EXPECT_EQ(*ReadFile(p), "a\nb\nc\n");
  // A write the file system refuses is reported.
  ASSERT_FALSE(f.Open(p));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // The file already holds 6 bytes ("a\nb\nc\n"), so a 6-byte limit leaves no room; SIGXFSZ is
  // ignored so the refused write returns an error instead of ending the process.
  small.rlim_cur = 6;
  const sighandler_t oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const base::Error err = f.Write("e\n");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(err.Text(), "write: File too large");
  f.Close();
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Appending and the refused write leave the mode at 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Standard output as the engine log uses it: refused writes are told.
TEST_F(FilesTest, WriteStdoutSaysWhenItCannot) {
  enum class Out { Closed, PipeNobodyReads, PipeRead };
  // Ignored SIGPIPE makes a write to a pipe with no reader fail with an error instead of killing
  // the test.
  const sighandler_t oldHandler = ::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  // The duplicate restores the real standard output after each case; the flush above keeps
  // buffered output from landing in a test pipe.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  for (const Out out : {Out::Closed, Out::PipeNobodyReads, Out::PipeRead}) {
    // The pipe is made before descriptor 1 is closed, so it cannot take descriptor 1 and the
    // Closed case really has no standard output.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    if (out == Out::PipeNobodyReads) ::close(pipe[0]);
    if (out == Out::Closed) {
      ::close(STDOUT_FILENO);
    } else {
      ::dup2(pipe[1], STDOUT_FILENO);
    }
    const bool wrote = WriteStdout("x\n");
    ::dup2(saved, STDOUT_FILENO);
    ::close(pipe[1]);
    EXPECT_EQ(wrote, out == Out::PipeRead) << static_cast<int>(out);
    if (out != Out::PipeNobodyReads) {
      char buf[8];
      // Only PipeRead carried "x\n" (2 bytes); in the Closed case nothing was written, so the read
      // gets end of file.
      EXPECT_EQ(::read(pipe[0], buf, sizeof buf), out == Out::PipeRead ? 2 : 0);
      ::close(pipe[0]);
    }
  }
  ::close(saved);
  ::signal(SIGPIPE, oldHandler);
}

// A rename replaces a link at the new name, never what it points to.
TEST_F(FilesTest, RenameReplacesTheNameItself) {
  const std::string victim = dir_ + "/victim";
  // The link stands at the engine log's rotation name, where a rename moves the older half.
  const std::string link = dir_ + "/orvane-tunnel-engine.log.1";
  const std::string log = dir_ + "/orvane-tunnel-engine.log";
  ASSERT_FALSE(WriteFileOwnerOnly(victim, "precious"));
  ASSERT_FALSE(WriteFileOwnerOnly(log, "older"));
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // The rename swaps the link itself out; its target keeps "precious".
  ASSERT_FALSE(RenameFile(log, link));
  EXPECT_EQ(*ReadFile(link), "older");
  EXPECT_EQ(*ReadFile(victim), "precious");
  EXPECT_FALSE(fileExists(log));
  // The source was consumed by the first rename, so repeating it fails with the system's reason.
  EXPECT_EQ(RenameFile(log, link).Text(),
            "rename " + log + " " + link + ": No such file or directory");
}

TEST_F(FilesTest, NeverWritesThroughASymbolicLink) {
  const std::string victim = dir_ + "/victim";
  const std::string link = dir_ + "/link";
  ASSERT_FALSE(WriteFileOwnerOnly(victim, "precious"));
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

  // The text comes from openRegular, which checks with lstat that ELOOP came from a link at the
  // name.
  EXPECT_EQ(WriteFileOwnerOnly(link, "1").Text(), "open " + link + ": a symbolic link, not followed");
  AppendFile log;
  // Open reports the error and leaves nothing open.
  EXPECT_TRUE(log.Open(link));
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(*ReadFile(victim), "precious");

  // Removing the name removes the link, never its target.
  EXPECT_FALSE(RemoveFile(link));
  EXPECT_TRUE(fileExists(victim));
}

// Whatever someone else put at a name the helper uses, it is neither read
// nor written: not through a link, not a FIFO (which must not block the
// helper), directory, device or a second name of another file. Nothing is
// created or changed at the far end.
TEST_F(FilesTest, OnlyRegularFilesOfTheirOwnAreUsed) {
  const std::string victim = dir_ + "/victim";
  ASSERT_FALSE(WriteFileOwnerOnly(victim, "precious"));
  struct Case {
    std::string name;
    // Builds the unusable object at a fresh name and returns its path.
    std::function<std::string()> make;  // the path it made
    std::string why;
  };
  const std::vector<Case> cases = {
      {"link to a file",
       [&] {
         EXPECT_EQ(::symlink(victim.c_str(), (dir_ + "/l1").c_str()), 0);
         return dir_ + "/l1";
       },
       "a symbolic link, not followed"},
      {"dangling link",
       [&] {
         EXPECT_EQ(::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/l2").c_str()), 0);
         return dir_ + "/l2";
       },
       "a symbolic link, not followed"},
      {"link to a FIFO",
       [&] {
         // The link is refused before the FIFO behind it is reached, so nothing waits for a peer.
         EXPECT_EQ(::mkfifo((dir_ + "/fifo0").c_str(), 0600), 0);
         EXPECT_EQ(::symlink((dir_ + "/fifo0").c_str(), (dir_ + "/l3").c_str()), 0);
         return dir_ + "/l3";
       },
       "a symbolic link, not followed"},
      {"FIFO",
       [&] {
         EXPECT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
         return dir_ + "/fifo";
       },
       "not a regular file"},
      {"directory",
       [&] {
         EXPECT_EQ(::mkdir((dir_ + "/d").c_str(), 0700), 0);
         return dir_ + "/d";
       },
       "not a regular file"},
      {"hard link",
       [&] {
         // Both names now have two links, so victim itself is refused too until h is removed
         // below.
         EXPECT_EQ(::link(victim.c_str(), (dir_ + "/h").c_str()), 0);
         return dir_ + "/h";
       },
       "has other hard links"},
      {"device", [] { return std::string("/dev/null"); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = c.make();
    const base::Result<std::string> read = ReadFile(p);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Text(), "open " + p + ": " + c.why);
    // The write is refused after the checks and before any truncation, so nothing at the far end
    // changes.
    EXPECT_TRUE(WriteFileOwnerOnly(p, "1"));
    AppendFile f;
    EXPECT_TRUE(f.Open(p));
    EXPECT_FALSE(f.IsOpen());
    // A refused open removes nothing at the name.
    EXPECT_TRUE(fileExists(p));
  }
  ASSERT_FALSE(RemoveFile(dir_ + "/h"));
  EXPECT_EQ(*ReadFile(victim), "precious");
  // O_CREAT did not create the dangling link's target.
  EXPECT_FALSE(fileExists(dir_ + "/nowhere"));
}

TEST_F(FilesTest, ReadsAreBounded) {
  const std::string p = dir_ + "/f";
  // Exactly MaxReadBytes is accepted; one byte more is refused.
  ASSERT_FALSE(WriteFileOwnerOnly(p, std::string(MaxReadBytes, 'x')));
  base::Result<std::string> read = ReadFile(p);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(read->size(), MaxReadBytes);
  ASSERT_FALSE(WriteFileOwnerOnly(p, std::string(MaxReadBytes + 1, 'x')));
  EXPECT_EQ(ReadFile(p).error().Text(), "read " + p + ": larger than 1048576 bytes");
  EXPECT_EQ(ReadFile(p, 20).error().Text(), "read " + p + ": larger than 20 bytes");
  // 2 GiB of holes: refused from its size, nothing read.
  ASSERT_EQ(::truncate(p.c_str(), off_t{2} << 30), 0);
  // The size from fstat already exceeds the bound, so the 2 GiB sparse file is refused before any
  // read.
  EXPECT_EQ(ReadFile(p).error().Text(), "read " + p + ": larger than 1048576 bytes");
}

TEST_F(FilesTest, ExistenceAndStampAreOfTheNameItself) {
  const std::string link = dir_ + "/link";
  // A link's own size is the length of its target text, 7 for "nowhere", which gives ":7" in the
  // stamp.
  ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
  EXPECT_TRUE(fileExists(link));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  EXPECT_EQ(confStamp(link), std::to_string(mtime) + ":7");
}

TEST_F(FilesTest, OneDirectoryLockHolderAtATime) {
  base::Result<DirectoryLock> first = DirectoryLock::Acquire(dir_);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // flock locks belong to an open file, so this process is refused like
  // any other.
  base::Result<DirectoryLock> second = DirectoryLock::Acquire(dir_);
  // The second Acquire opens a new descriptor, so flock refuses it even in the same process.
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrDirectoryInUse));
  first->Release();
  EXPECT_TRUE(DirectoryLock::Acquire(dir_).ok());

  // A failed open of the directory reports the system's reason text alone.
  EXPECT_EQ(DirectoryLock::Acquire(dir_ + "/missing").error().Text(), "No such file or directory");
  ASSERT_FALSE(WriteFileOwnerOnly(dir_ + "/f", ""));
  EXPECT_EQ(DirectoryLock::Acquire(dir_ + "/f").error().Text(), "Not a directory");
  // Root passes permission checks regardless of mode, so the read-only case runs only for other
  // users.
  if (::geteuid() != 0) {  // root writes whatever the mode says
    ASSERT_EQ(::mkdir((dir_ + "/ro").c_str(), 0500), 0);
    EXPECT_EQ(DirectoryLock::Acquire(dir_ + "/ro").error().Text(), "not writable: Permission denied");
  }
}

}  // namespace
}  // namespace orvane::helper
