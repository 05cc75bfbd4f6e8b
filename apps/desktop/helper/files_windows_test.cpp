/*
 * Tests the Windows file operations of the helper and the logs, lock and controller built on them.
 * Each test gets a fresh directory with a non-ASCII name, so every path must reach Windows as
 * UTF-16. Holder starts a separate program that keeps a file open with chosen access and sharing
 * until it is released. The tests use it to show how AppendFile and ControllerLog act while
 * another process reads the log. Other tests cover the FILETIME conversion in confStamp, DACL
 * entries, refusal of links, directories and hard links, read bounds, directory lock exclusivity,
 * the engine log fallback and notice routing.
 */
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/desktop/helper/engine_log.h"
#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/runtime.h"
#include "engine/base/notice.h"
#include "engine/base/windows/unique_win_handle.h"
#include "engine/base/windows/utf16.h"
#include "testing/manual_clock.h"

namespace orvane::helper {
namespace {

// Each test in its own directory whose name is not ASCII, so every call
// must pass UTF-16 to Windows.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a per-process counter keep directories apart across parallel test
    // processes and successive tests. remove_all clears a leftover with the same name, so
    // create_directories must report that it made the directory.
    const std::filesystem::path p =
        std::filesystem::temp_directory_path() /
        (L"orvane-files-Zo\u00eb-\u0422\u0435\u0441\u0442-" +
         std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter_));
    std::filesystem::remove_all(p);
    ASSERT_TRUE(std::filesystem::create_directories(p));
    // The directory is kept as UTF-8 because the helper's functions take UTF-8; TearDown converts
    // it back to remove everything inside.
    dir_ = base::WideToUtf8(p.wstring());
  }
  void TearDown() override { std::filesystem::remove_all(base::Utf8ToWide(dir_)); }

  std::string path(const std::string& name) { return JoinPath(dir_, name); }

  // The counter is shared by every FilesTest fixture and is incremented before use, so the first
  // directory ends in "-1".
  static inline int counter_ = 0;
  std::string dir_;
};

TEST_F(FilesTest, WriteReadRemoveUnderAUnicodePath) {
  // The name is given as raw UTF-8 bytes so that the file name, too, is non-ASCII.
  const std::string f = path("\xe6\x97\xa5\xe6\x9c\xac.conf");
  EXPECT_FALSE(fileExists(f));
  EXPECT_EQ(confStamp(f), "");
  ASSERT_FALSE(WriteFileOwnerOnly(f, "1234"));
  // std::filesystem checks with the wide path that the file exists under the name those UTF-8
  // bytes encode.
  EXPECT_TRUE(std::filesystem::exists(base::Utf8ToWide(f)));
  EXPECT_TRUE(fileExists(f));
  EXPECT_EQ(*ReadFile(f), "1234");
  ASSERT_FALSE(WriteFileOwnerOnly(f, "1"));  // truncates
  EXPECT_EQ(*ReadFile(f), "1");
  EXPECT_FALSE(RemoveFile(f));
  // The name is gone, so removing it again reports an error.
  EXPECT_TRUE(RemoveFile(f));
  EXPECT_FALSE(ReadFile(f).ok());
}

TEST_F(FilesTest, ConfStampIsUnixNanosecondsAndSize) {
  const std::string f = path("Orvane.conf");
  ASSERT_FALSE(WriteFileOwnerOnly(f, "[Interface]\n"));
  struct Case {
    // For example, 0 ns gives ticks 116444736000000000; confStamp subtracts that and multiplies by
    // 100, giving "0". The 12 is the length of "[Interface]\n".
    int64_t unixNanos;  // a multiple of 100: what FILETIME holds
    std::string want;
  };
  const std::vector<Case> cases = {
      {1797339845123456700LL, "1797339845123456700:12"},  // 2026-12-15 13:04:05.1234567 UTC
      {0, "0:12"},
      {1000000000LL, "1000000000:12"},
  };
  for (const Case& c : cases) {
    const int64_t ticks = c.unixNanos / 100 + 116444736000000000LL;
    // The first cast keeps the low 32 bits and the shift supplies the high 32 bits, which is how
    // FILETIME splits the 64-bit count.
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    {
      // FILE_WRITE_ATTRIBUTES is enough for SetFileTime. The scope closes the handle before
      // confStamp is checked and the next case reopens the file.
      const base::UniqueWinHandle h(CreateFileW(base::Utf8ToWide(f).c_str(), FILE_WRITE_ATTRIBUTES,
                                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                                nullptr));
      ASSERT_TRUE(h.Valid());
      // Only the last-write time, the third argument, is set; confStamp reads that one.
      ASSERT_TRUE(SetFileTime(h.Get(), nullptr, nullptr, &ft));
    }
    EXPECT_EQ(confStamp(f), c.want);
  }
}

// Every entry of the file's DACL is for the helper's user, SYSTEM or the
// Administrators group, and the user's grants everything: nobody else may
// read the log or the markers.
TEST_F(FilesTest, WrittenFilesAreOwnerOnly) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  const base::UniqueWinHandle ownedToken(token);
  std::string userBuf(256, '\0');
  DWORD size = 0;
  // 256 bytes is taken as room enough for TOKEN_USER; if it is too small, GetTokenInformation
  // fails and so does the assertion.
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, userBuf.data(), 256, &size));
  PSID user = reinterpret_cast<TOKEN_USER*>(userBuf.data())->User.Sid;
  BYTE system[SECURITY_MAX_SID_SIZE];
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD n = sizeof system;
  // The SIDs for SYSTEM and the Administrators group are built so that each ACE can be compared
  // against them.
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &n));
  n = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &n));

  const std::string written = path("orvane-tunnel.running");
  // Both ways of creating a file are checked: WriteFileOwnerOnly and AppendFile::Open.
  ASSERT_FALSE(WriteFileOwnerOnly(written, "42"));
  const std::string log = path("orvane-tunnel.log");
  AppendFile appended;
  ASSERT_FALSE(appended.Open(log));
  appended.Close();
  for (const std::string& f : {written, log}) {
    SCOPED_TRACE(f);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The call allocates sd, which holds the memory dacl points into; LocalFree(sd) at the end of
    // each pass frees both.
    ASSERT_EQ(
        GetNamedSecurityInfoW(base::Utf8ToWide(f).c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
        static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    bool userHasAll = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, &ace));
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // Every ACE must be an allow entry, so a deny or any other entry type fails here, and
      // reading it as ACCESS_ALLOWED_ACE below matches its layout.
      ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      // The SID is stored inline in the ACE, starting at SidStart.
      PSID sid = &allowed->SidStart;
      EXPECT_TRUE(EqualSid(sid, user) || EqualSid(sid, system) || EqualSid(sid, admins)) << i;
      // The user's entry must hold every FILE_ALL_ACCESS bit, not just some of them.
      if (EqualSid(sid, user) && (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) {
        userHasAll = true;
      }
    }
    EXPECT_TRUE(userHasAll);
    LocalFree(sd);
  }
}

// The desktop application reads the log while the helper appends to it.
TEST_F(FilesTest, LogIsReadableWhileAppended) {
  const std::string p = path("orvane-tunnel.log");
  {
    // This first AppendFile closes at the end of the block, so the second Open has to append to
    // "a\n" and keep it.
    AppendFile f;
    ASSERT_FALSE(f.Open(p));
    ASSERT_FALSE(f.Write("a\n"));
  }
  AppendFile f;
  ASSERT_FALSE(f.Open(p));
  ASSERT_FALSE(f.Write("b\n"));
  // The reader shares read, write and delete, so it and the helper's append handle can be open
  // together; a refusal is reported with its error code.
  const base::UniqueWinHandle reader(CreateFileW(
      base::Utf8ToWide(p).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader.Valid()) << GetLastError();
  ASSERT_FALSE(f.Write("c\n"));
  // ReadFile makes its own third open while both other handles are still open.
  EXPECT_EQ(*ReadFile(p), "a\nb\nc\n");
  // The parent directory does not exist, so this open fails, and f must keep writing to p.
  EXPECT_TRUE(f.Open(path("missing\\x")));
  EXPECT_TRUE(f.IsOpen());  // a failed reopen keeps the open file
  ASSERT_FALSE(f.Write("d\n"));
  f.Close();
  EXPECT_EQ(*ReadFile(p), "a\nb\nc\nd\n");
}

// testing/file_holder_windows.cpp's program, copied beside this test: another
// process holding a file open with the access and sharing it is given,
// until Release.
class Holder {
 public:
  // The holder program is expected beside the running test executable, under the name
  // file_holder.exe.
  Holder(const std::string& file, const std::string& access, const std::string& share) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring program =
        (std::filesystem::path(std::wstring(self, n)).parent_path() / "file_holder.exe").wstring();
    // Both pipes are created inheritable so the child can receive its two ends.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr;
    HANDLE childOut = nullptr;
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    // The child reads childIn while the test writes in; the test reads out while the child writes
    // childOut.
    if (!CreatePipe(&childIn, &in, &inherit, 0) || !CreatePipe(&out, &childOut, &inherit, 0)) {
      ADD_FAILURE() << "pipes: " << GetLastError();
      return;
    }
    in_ = base::UniqueWinHandle(in);
    out_ = base::UniqueWinHandle(out);
    // The child's ends are owned only for the constructor and close once the child has its copies.
    // That way closing in_ gives the child end of input, and reading out_ stops when the child
    // exits.
    const base::UniqueWinHandle ownedChildIn(childIn);
    const base::UniqueWinHandle ownedChildOut(childOut);
    // The test's ends are made non-inheritable so the child holds no copy of its own input's write
    // end, which would keep that input from ever ending.
    SetHandleInformation(in, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
    // The command line is the quoted program, the quoted file, then the access and sharing letters
    // exactly as given.
    std::wstring line = L"\"" + program + L"\" \"" + base::Utf8ToWide(file) + L"\" " +
                        base::Utf8ToWide(access) + L" " + base::Utf8ToWide(share);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childIn;
    si.hStdOutput = childOut;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // Handle inheritance is on so that the standard handles in si reach the child.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi)) {
      ADD_FAILURE() << "file_holder.exe: " << GetLastError();
      return;
    }
    CloseHandle(pi.hThread);
    process_ = base::UniqueWinHandle(pi.hProcess);
  }
  ~Holder() { Release(); }

  // "held", or "error N" when the open failed: what the holder said first.
  std::string Said() {
    std::string said;
    char c = 0;
    DWORD n = 0;
    // It reads one byte at a time until a newline, an error or a closed pipe, so a holder that
    // never started gives "".
    while (out_.Valid() && ::ReadFile(out_.Get(), &c, 1, &n, nullptr) && n == 1 && c != '\n') {
      said += c;
    }
    return said;
  }

  // Ends the holder's standard input, so it closes the file and exits.
  void Release() {
    (void)in_.Close();
    if (process_.Valid()) {
      // The holder gets up to 60 seconds to exit after its input ends; a longer wait fails the
      // test.
      EXPECT_EQ(WaitForSingleObject(process_.Get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
      (void)process_.Close();
    }
  }

 private:
  base::UniqueWinHandle in_;
  base::UniqueWinHandle out_;
  base::UniqueWinHandle process_;
};

// The desktop application reading the log without letting writers in
// (.NET's File.OpenRead) when the helper starts: the lines wait, in order,
// and are written once the reader lets go, at the next line or at Close.
TEST_F(FilesTest, LogLinesWaitForAReaderThatLetsNoWriterIn) {
  orvane::testing::ManualClock clock;
  // The clock never advances, so every line gets the same prefix. That prefix is local time, so
  // the test reads it from the file instead of predicting it.
  clock.SetUnixNanos(0);
  const std::string p = path("orvane-tunnel.log");
  ASSERT_FALSE(WriteFileOwnerOnly(p, "earlier\n"));
  ControllerLog log(clock);
  {
    // The holder asks for read access and shares only reading, so while it holds the file every
    // writer is refused.
    Holder reader(p, "r", "r");
    ASSERT_EQ(reader.Said(), "held");
    // OpenFile reports an error because the file cannot be opened for appending, yet the log keeps
    // its lines.
    EXPECT_TRUE(log.OpenFile(p));
    log.Print("a");
    log.Print("b");
    EXPECT_EQ(*ReadFile(p), "earlier\n");
  }
  // The holder was released at the end of the block, so this Print writes the kept "a" and "b" and
  // then "c", in that order.
  log.Print("c");
  const std::string stamp = *ReadFile(p);
  // The 8 skips "earlier\n", so this takes the prefix of the first line the log wrote.
  const std::string prefix = stamp.substr(8, 20);  // the local "YYYY/MM/DD hh:mm:ss "
  EXPECT_EQ(stamp, "earlier\n" + prefix + "a\n" + prefix + "b\n" + prefix + "c\n");

  const std::string q = path("other.log");
  ASSERT_FALSE(WriteFileOwnerOnly(q, ""));
  ControllerLog closing(clock);
  {
    // Sharing "rd" still refuses writers; this time no later Print follows, so the kept line can
    // only go out at Close.
    Holder reader(q, "r", "rd");
    ASSERT_EQ(reader.Said(), "held");
    EXPECT_TRUE(closing.OpenFile(q));
    closing.Print("d");
  }
  closing.Close();
  EXPECT_EQ(*ReadFile(q), prefix + "d\n");
}

// What is kept while the file stays held is bounded: the newest lines.
TEST_F(FilesTest, KeptLogLinesAreBounded) {
  orvane::testing::ManualClock clock;
  const std::string p = path("orvane-tunnel.log");
  ASSERT_FALSE(WriteFileOwnerOnly(p, ""));
  ControllerLog log(clock);
  const std::string filler(999, 'x');
  // Each line is at least 1005 bytes, so these lines hold about twice the amount that can be kept.
  const int lines = 2 * static_cast<int>(MaxKeptLogBytes) / 1000;
  // Kept lines go to standard error too: not into the test's output.
  const HANDLE stderrWas = GetStdHandle(STD_ERROR_HANDLE);
  const base::UniqueWinHandle nul(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
  SetStdHandle(STD_ERROR_HANDLE, nul.Get());
  {
    Holder reader(p, "r", "r");
    ASSERT_EQ(reader.Said(), "held");
    EXPECT_TRUE(log.OpenFile(p));
    for (int i = 0; i < lines; ++i) log.Printf("%05d %s", i, filler);
  }
  log.Close();
  SetStdHandle(STD_ERROR_HANDLE, stderrWas);
  const std::string text = *ReadFile(p);
  // The file stays within the bound and no more than 1100 bytes short of it. It holds the last
  // line but not the first, so the oldest lines were dropped.
  EXPECT_LE(text.size(), MaxKeptLogBytes);
  EXPECT_GT(text.size(), MaxKeptLogBytes - 1100);
  EXPECT_NE(text.find(base::Sprintf(" %05d ", lines - 1)), std::string::npos);
  EXPECT_EQ(text.find(" 00000 "), std::string::npos);
}

// A reader that lets writers in shares the log whichever opens first, even
// one that asks for write access itself.
TEST_F(FilesTest, ReadersThatLetWritersInShareTheLog) {
  struct Case {
    std::string access, share;
  };
  // Each case pairs access letters with sharing letters, and every sharing includes "w", so
  // writers are allowed in.
  const std::vector<Case> cases = {{"r", "rw"}, {"r", "rwd"}, {"rw", "rw"}, {"rw", "rwd"}};
  orvane::testing::ManualClock clock;
  for (const Case& c : cases) {
    for (const bool readerFirst : {true, false}) {
      SCOPED_TRACE(c.access + " " + c.share + (readerFirst ? ", reader first" : ", helper first"));
      const std::string p = path("orvane-tunnel.log");
      ASSERT_FALSE(WriteFileOwnerOnly(p, ""));
      ControllerLog log(clock);
      std::unique_ptr<Holder> reader;
      if (readerFirst) {
        reader = std::make_unique<Holder>(p, c.access, c.share);
        ASSERT_EQ(reader->Said(), "held");
      }
      // In both orders, OpenFile must succeed at once.
      ASSERT_FALSE(log.OpenFile(p));
      log.Print("a");
      if (!readerFirst) {
        reader = std::make_unique<Holder>(p, c.access, c.share);
        ASSERT_EQ(reader->Said(), "held");
      }
      log.Print("b");
      const std::string text = *ReadFile(p);
      // Each line is 22 bytes: a 20-character prefix, one letter and a newline. Two lines, 44
      // bytes, mean both went straight to the file and none was held back.
      EXPECT_EQ(text.size(), 2 * 22u) << text;
      EXPECT_TRUE(text.ends_with(" b\n")) << text;
      // The reader and the log are closed before the file is removed, so the next case starts from
      // a fresh empty file.
      reader.reset();
      log.Close();
      ASSERT_FALSE(RemoveFile(p));
    }
  }
}

// A GUI-subsystem helper started without standard output, or with a pipe
// nobody reads any more: the engine's lines go to their file instead.
TEST_F(FilesTest, EngineLinesGoToTheirFileWithoutStandardOutput) {
  enum class Out { None, PipeNobodyReads, PipeRead };
  struct Case {
    std::string name;
    Out out;
  };
  const std::vector<Case> cases = {
      {"no standard output", Out::None},
      {"a pipe nobody reads", Out::PipeNobodyReads},
      {"a pipe read", Out::PipeRead},
  };
  const HANDLE stdoutWas = GetStdHandle(STD_OUTPUT_HANDLE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    base::UniqueWinHandle reader(read);
    const base::UniqueWinHandle writer(write);
    // With the read end closed, writes to the pipe fail.
    if (c.out == Out::PipeNobodyReads) (void)reader.Close();
    // The None case sets no standard output handle at all.
    SetStdHandle(STD_OUTPUT_HANDLE, c.out == Out::None ? nullptr : writer.Get());
    const std::string file = path("orvane-tunnel-engine.log");
    {
      // The EngineLog is destroyed at the end of the block, before standard output is restored and
      // the results are checked.
      EngineLog log(file);
      log.Write("first\n");
      log.Write("second\n");
    }
    SetStdHandle(STD_OUTPUT_HANDLE, stdoutWas);
    if (c.out == Out::PipeRead) {
      char buf[32];
      DWORD n = 0;
      // One read of 32 bytes covers the 13 bytes written.
      ASSERT_TRUE(::ReadFile(reader.Get(), buf, sizeof buf, &n, nullptr));
      EXPECT_EQ(std::string(buf, n), "first\nsecond\n");
      // When standard output works, the log file is not even created.
      EXPECT_FALSE(fileExists(file));
    } else {
      EXPECT_EQ(*ReadFile(file), "first\nsecond\n");
      // The file is removed so the next case starts without it.
      ASSERT_FALSE(RemoveFile(file));
    }
  }
}

// A link planted at a name the helper writes is never written through.
// Wine cannot make symbolic links (CreateSymbolicLinkW does nothing there),
// so this runs on Windows only.
TEST_F(FilesTest, NeverWritesThroughALink) {
  const std::string victim = path("victim");
  const std::string link = path("orvane-tunnel.ready");
  ASSERT_FALSE(WriteFileOwnerOnly(victim, "precious"));
  constexpr DWORD allowUnprivileged = 0x2;
  // The call's result is ignored; the attribute check below decides whether a link was made.
  CreateSymbolicLinkW(base::Utf8ToWide(link).c_str(), base::Utf8ToWide(victim).c_str(),
                      allowUnprivileged);
  const DWORD attrs = GetFileAttributesW(base::Utf8ToWide(link).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "this system made no symbolic link";
  }
  // The write, the append open and the read each refuse the link.
  EXPECT_TRUE(WriteFileOwnerOnly(link, "1"));
  AppendFile log;
  EXPECT_TRUE(log.Open(link));
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(ReadFile(link).error().Text(), "open " + link + ": a link, not followed");
  EXPECT_EQ(*ReadFile(victim), "precious");
  EXPECT_FALSE(RemoveFile(link));  // the link goes, never its target
  EXPECT_TRUE(fileExists(victim));
}

// Only a regular file of its own is read or written: not a directory, not
// a second name of another file.
TEST_F(FilesTest, OnlyRegularFilesOfTheirOwnAreUsed) {
  const std::string d = path("orvane-tunnel.undo");
  // A directory at a name the helper uses: the read, the write and the append open all fail on it.
  ASSERT_TRUE(std::filesystem::create_directory(base::Utf8ToWide(d)));
  EXPECT_FALSE(ReadFile(d).ok());
  EXPECT_TRUE(WriteFileOwnerOnly(d, "1"));
  AppendFile f;
  EXPECT_TRUE(f.Open(d));

  const std::string victim = path("victim");
  ASSERT_FALSE(WriteFileOwnerOnly(victim, "precious"));
  const std::string second = path("orvane-tunnel.log");
  // The hard link gives the victim a second name, so its link count becomes 2 and every operation
  // through the second name is refused.
  if (!CreateHardLinkW(base::Utf8ToWide(second).c_str(), base::Utf8ToWide(victim).c_str(), nullptr)) {
    GTEST_SKIP() << "this system made no hard link";
  }
  EXPECT_EQ(ReadFile(second).error().Text(), "open " + second + ": has other hard links");
  EXPECT_TRUE(WriteFileOwnerOnly(second, "1"));
  EXPECT_TRUE(f.Open(second));
  EXPECT_FALSE(f.IsOpen());
  // Removing the second name leaves the victim and its content in place.
  ASSERT_FALSE(RemoveFile(second));
  EXPECT_EQ(*ReadFile(victim), "precious");
}

TEST_F(FilesTest, ReadsAreBounded) {
  const std::string p = path("Orvane.conf");
  // Exactly MaxReadBytes can be read, and one byte more is refused; the message shows the default
  // bound as 1048576.
  ASSERT_FALSE(WriteFileOwnerOnly(p, std::string(MaxReadBytes, 'x')));
  base::Result<std::string> read = ReadFile(p);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(read->size(), MaxReadBytes);
  ASSERT_FALSE(WriteFileOwnerOnly(p, std::string(MaxReadBytes + 1, 'x')));
  EXPECT_EQ(ReadFile(p).error().Text(), "read " + p + ": larger than 1048576 bytes");
  // The maxBytes argument replaces the default bound.
  EXPECT_EQ(ReadFile(p, 20).error().Text(), "read " + p + ": larger than 20 bytes");
  // The file becomes 2147483648 bytes, and the size check rejects it before any byte is read.
  std::filesystem::resize_file(base::Utf8ToWide(p), uint64_t{2} << 30);
  EXPECT_EQ(ReadFile(p).error().Text(), "read " + p + ": larger than 1048576 bytes");
}

// One holder per directory, this process included; the lock file goes with
// its holder.
TEST_F(FilesTest, OneDirectoryLockHolderAtATime) {
  const std::string lockFile = path("orvane-tunnel.lock");
  base::Result<DirectoryLock> first = DirectoryLock::Acquire(dir_);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(fileExists(lockFile));
  // The lock file is opened sharing nothing, so a second Acquire in the same process gets
  // ErrDirectoryInUse.
  base::Result<DirectoryLock> second = DirectoryLock::Acquire(dir_);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrDirectoryInUse));
  const RuntimePaths paths = MakeRuntimePaths(dir_, "");
  ASSERT_FALSE(WriteFileOwnerOnly(paths.running, "4242"));
  // While the lock is held and the running marker names 4242, claiming the directory fails with a
  // message naming that process.
  EXPECT_EQ(ClaimRuntimeDirectory(paths).error().Text(), "runtime directory in use by process 4242");
  first->Release();
  // Closing the lock handle deletes the lock file, and the directory can be locked again.
  EXPECT_FALSE(fileExists(lockFile));
  EXPECT_TRUE(DirectoryLock::Acquire(dir_).ok());

  // A missing directory gives an error, and a regular file gives "not a directory".
  EXPECT_TRUE(DirectoryLock::Acquire(path("missing")).error());
  EXPECT_EQ(DirectoryLock::Acquire(paths.running).error().Text(), "not a directory");
}

// Library notices reach the controller log while the controller runs.
TEST_F(FilesTest, NoticesBecomeControllerLogLines) {
  orvane::testing::ManualClock clock;
  ControllerLog log(clock);
  const RuntimePaths paths = MakeRuntimePaths(dir_, "");
  // The log path is joined with a backslash.
  EXPECT_EQ(paths.log, dir_ + "\\orvane-tunnel.log");
  int polls = 0;
  RunController(
      paths,
      [](const std::string&, const std::string&, const std::string&, const std::string&) {
        return base::Error();
      },
      log,
      [&](base::Duration) {
        // On the first poll, a notice is issued and the quit marker is written, which ends
        // RunController.
        if (++polls == 1) {
          base::Notice("Creating adapter");
          ASSERT_FALSE(WriteFileOwnerOnly(paths.quit, ""));
        }
      },
      7);
  // After RunController returns, notices no longer reach this log.
  base::Notice("after the controller");
  const std::string text = *ReadFile(paths.log);
  EXPECT_NE(text.find(" Creating adapter\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("after the controller"), std::string::npos) << text;
  // The running marker is gone once the controller has stopped.
  EXPECT_FALSE(fileExists(paths.running));
}

}  // namespace
}  // namespace orvane::helper
