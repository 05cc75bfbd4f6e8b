#include "apps/desktop/helper/hostnet/undo_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/hostnet/stub_programs_test_util.h"
#include "testing/manual_clock.h"

namespace orvane::helper {
namespace {

using Commands = std::vector<UndoCommand>;

// A plan that takes every entry as recorded.
std::optional<UndoCommand> asRecorded(const UndoCommand& c) { return c; }

TEST(UndoRecordFormat, EveryArgumentSurvivesTheFile) {
  const Commands cases = {
      {"route", {"delete", "10.0.0.0", "mask", "255.0.0.0", "192.168.1.1"}},
      {"netsh", {"interface=Orvane 2", "a\tb", "line\nbreak", "back\\slash\\t", "cr\r", ""}},
      {"ip", {}},
      {"netsh", {"interface=Orvañe ✓"}},
  };
  std::string text;
  for (const UndoCommand& c : cases) text += UndoRecordLine("undo", c);
  const ParsedUndoRecord got = ParseUndoRecord(text);
  EXPECT_EQ(got.outstanding, cases);
  EXPECT_TRUE(got.unreadable.empty());
  // One line per command, plain where nothing needs escaping.
  EXPECT_EQ(UndoRecordLine("done", cases[0]),
            "done\troute\tdelete\t10.0.0.0\tmask\t255.0.0.0\t192.168.1.1\n");
}

TEST(UndoRecordFormat, DoneSettlesTheEarliestEqualUndo) {
  const UndoCommand a{"ip", {"-4", "route", "del", "10.0.0.0/8", "dev", "Orvane", "metric", "1"}};
  const UndoCommand b{"ip", {"-4", "route", "del", "10.9.9.9", "dev", "Orvane", "metric", "1"}};
  const UndoCommand other{"ip", {"-4", "route", "del", "10.0.0.0/8", "via", "10.1.1.1"}};
  struct Case {
    std::string name;
    std::string text;
    Commands outstanding;
    std::vector<std::string> unreadable;
  };
  const auto undo = [](const UndoCommand& c) { return UndoRecordLine("undo", c); };
  const auto done = [](const UndoCommand& c) { return UndoRecordLine("done", c); };
  const std::vector<Case> cases = {
      {"empty", "", {}, {}},
      {"outstanding in recorded order", undo(a) + undo(b), {a, b}, {}},
      {"settled", undo(a) + undo(b) + done(a), {b}, {}},
      {"a done for an equal command only", undo(a) + done(other), {a}, {}},
      {"added twice, removed once", undo(a) + undo(b) + undo(a) + done(a), {b, a}, {}},
      {"a done without its undo", done(a) + undo(a), {a}, {}},
      // The write of the last line was cut short: the change never began.
      {"cut short", undo(a) + undo(b).substr(0, 12), {a}, {}},
      {"unreadable lines",
       "bogus\tip\n" + undo(a) + "undo\n" + "undo\t\n" + "undo\tip\tbad\\escape\n" + "undo\tip\\\n",
       {a},
       {"bogus\tip", "undo", "undo\t", "undo\tip\tbad\\escape", "undo\tip\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedUndoRecord got = ParseUndoRecord(c.text);
    EXPECT_EQ(got.outstanding, c.outstanding);
    EXPECT_EQ(got.unreadable, c.unreadable);
  }
}

class UndoRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::PinUtcTimeZone();
    clock_.SetUnixNanos(1797339845LL * 1000000000LL);  // 2026-12-15 13:04:05 UTC
    dir_ = testing::MakeTestDir("orvane-undo");
    path_ = JoinPath(dir_, "orvane-tunnel.undo");
    ASSERT_FALSE(log_.OpenFile(JoinPath(dir_, "controller.log")));
  }
  void TearDown() override {
    log_.Close();
    std::error_code ec;
    std::filesystem::remove_all(testing::PathOf(dir_), ec);
  }

  std::string logText() {
    base::Result<std::string> text = ReadFile(JoinPath(dir_, "controller.log"));
    return text.ok() ? *text : "";
  }
  Commands onDisk() {
    base::Result<std::string> text = ReadFile(path_);
    return text.ok() ? ParseUndoRecord(*text).outstanding : Commands{};
  }

  orvane::testing::ManualClock clock_;
  ControllerLog log_{clock_};
  std::string dir_;
  std::string path_;
  const UndoCommand first_{"route", {"delete", "192.0.2.1", "mask", "255.255.255.255", "10.1.1.1"}};
  const UndoCommand second_{"netsh", {"interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8"}};
  const UndoCommand third_{"route", {"delete", "10.0.0.0", "mask", "255.0.0.0", "10.1.1.1"}};
};

TEST_F(UndoRecordTest, RecordedBeforeTheChangeAndRemovedWhenUndone) {
  UndoRecord record(path_, log_);
  EXPECT_TRUE(record.Change(first_, [&] {
    EXPECT_EQ(onDisk(), Commands{first_});  // on disk before the change
    return true;
  }));
  // A change that failed was never made: nothing to undo for it.
  EXPECT_FALSE(record.Change(second_, [] { return false; }));
  EXPECT_TRUE(record.Change(third_, [] { return true; }));
  EXPECT_EQ(onDisk(), (Commands{first_, third_}));

  Commands ran;
  record.UndoAll([&](const UndoCommand& c) {
    ran.push_back(c);
    // Settled one by one: a kill now leaves only what is still to run.
    EXPECT_EQ(onDisk().size(), ran.size() == 1 ? 2u : 1u);
  });
  EXPECT_EQ(ran, (Commands{first_, third_}));
  EXPECT_FALSE(fileExists(path_));
  record.UndoAll([&](const UndoCommand& c) { ADD_FAILURE() << "ran again: " << c.tool; });
  EXPECT_EQ(logText(), "");
}

// Undoing some entries settles exactly those, in recorded order; a new
// process would find the rest, and the file goes with the last entry.
TEST_F(UndoRecordTest, UndoingSomeKeepsTheRestOutstanding) {
  UndoRecord record(path_, log_);
  for (const UndoCommand& c : {first_, second_, third_}) EXPECT_TRUE(record.Change(c, [] { return true; }));
  Commands ran;
  auto isRoute = [](const UndoCommand& c) { return c.tool == "route"; };
  record.UndoSome(isRoute, [&](const UndoCommand& c) { ran.push_back(c); });
  EXPECT_EQ(ran, (Commands{first_, third_}));
  EXPECT_EQ(onDisk(), Commands{second_});
  // The same removal recorded again is outstanding once more.
  EXPECT_TRUE(record.Change(first_, [] { return true; }));
  EXPECT_EQ(onDisk(), (Commands{second_, first_}));
  record.UndoSome([](const UndoCommand&) { return true; }, [](const UndoCommand&) {});
  EXPECT_FALSE(fileExists(path_));
}

TEST_F(UndoRecordTest, AFailedFirstChangeLeavesNoFile) {
  UndoRecord record(path_, log_);
  EXPECT_FALSE(record.Change(first_, [] { return false; }));
  EXPECT_FALSE(fileExists(path_));
}

TEST_F(UndoRecordTest, LeftoversOfAKilledProcessAreUndoneNewestFirst) {
  {
    UndoRecord killed(path_, log_);
    (void)killed.Change(first_, [] { return true; });
    (void)killed.Change(second_, [] { return false; });
    (void)killed.Change(third_, [] { return true; });
  }  // no UndoAll: the process died while up
  UndoRecord next(path_, log_);
  Commands ran;
  next.UndoLeftovers(asRecorded, [&](const UndoCommand& c) { ran.push_back(c); });
  EXPECT_EQ(ran, (Commands{third_, first_}));
  EXPECT_FALSE(fileExists(path_));
  EXPECT_EQ(logText(),
            "2026/12/15 13:04:05 undo left by an earlier run: route [delete 10.0.0.0 mask "
            "255.0.0.0 10.1.1.1]\n"
            "2026/12/15 13:04:05 undo left by an earlier run: route [delete 192.0.2.1 mask "
            "255.255.255.255 10.1.1.1]\n");

  // Nothing left: the next start runs nothing and says nothing.
  UndoRecord again(path_, log_);
  again.UndoLeftovers(asRecorded, [&](const UndoCommand& c) { ADD_FAILURE() << "ran " << c.tool; });
}

TEST_F(UndoRecordTest, UnreadableLinesAreLoggedAndSkipped) {
  ASSERT_FALSE(WriteFileOwnerOnly(path_, "undo\tip\tx\\q\n" + UndoRecordLine("undo", first_)));
  UndoRecord record(path_, log_);
  Commands ran;
  record.UndoLeftovers(asRecorded, [&](const UndoCommand& c) { ran.push_back(c); });
  EXPECT_EQ(ran, Commands{first_});
  EXPECT_NE(logText().find(" undo record: unreadable line \"undo\\tip\\tx\\\\q\"\n"),
            std::string::npos)
      << logText();
  EXPECT_FALSE(fileExists(path_));
}

// What runs is what the plan rebuilds, never the text as recorded; what it
// refuses is logged, at most MaxLoggedRefusals lines, then only counted.
TEST_F(UndoRecordTest, OnlyRebuiltEntriesRunAndRefusalsAreBounded) {
  std::string text = UndoRecordLine("undo", first_);
  for (int i = 0; i < 30; ++i) {
    text += UndoRecordLine("undo", {"ip", {"-4", "route", "del", "default", std::to_string(i)}});
  }
  text += "garbage\n" + UndoRecordLine("undo", third_);
  ASSERT_FALSE(WriteFileOwnerOnly(path_, text));
  const UndoCommand rebuilt{"route", {"rebuilt"}};
  UndoRecord record(path_, log_);
  Commands ran;
  record.UndoLeftovers(
      [&](const UndoCommand& c) -> std::optional<UndoCommand> {
        if (c.tool != "route") return std::nullopt;
        return c == first_ ? rebuilt : c;
      },
      [&](const UndoCommand& c) { ran.push_back(c); });
  EXPECT_EQ(ran, (Commands{third_, rebuilt}));
  const std::string log = logText();
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  // 16 refusals, the summary and the two runs.
  EXPECT_EQ(lines, MaxLoggedRefusals + 3) << log;
  EXPECT_NE(log.find(" undo record: unreadable line \"garbage\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" undo record: not a route removal, not run: "
                     "\"ip\\t-4\\troute\\tdel\\tdefault\\t29\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" undo record: 15 more refused lines not shown\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" undo left by an earlier run: route [rebuilt]\n"), std::string::npos) << log;
  EXPECT_FALSE(fileExists(path_));
}

// A record too large to be one of ours is not read at all: it is logged and
// removed, and this process starts a record of its own.
TEST_F(UndoRecordTest, AnOversizedRecordIsRemovedUnread) {
  {
    std::ofstream f(testing::PathOf(path_), std::ios::binary);
    f << UndoRecordLine("undo", first_);
  }
  std::filesystem::resize_file(testing::PathOf(path_), uint64_t{2} << 30);  // sparse
  UndoRecord record(path_, log_);
  record.UndoLeftovers(asRecorded, [&](const UndoCommand& c) { ADD_FAILURE() << "ran " << c.tool; });
  EXPECT_FALSE(fileExists(path_));
  EXPECT_EQ(logText(), "2026/12/15 13:04:05 undo record: read " + path_ +
                           ": larger than 1048576 bytes\n");
  EXPECT_TRUE(record.Change(first_, [] { return true; }));
  EXPECT_EQ(onDisk(), Commands{first_});
}

// Without a record the change is still made and still undone by the run's
// own cleanup; only the log says that a crash would leave it.
TEST_F(UndoRecordTest, ARecordThatCannotBeWrittenIsLoggedAndTheChangeMade) {
  UndoRecord record(JoinPath(JoinPath(dir_, "missing"), "orvane-tunnel.undo"), log_);
  bool made = false;
  EXPECT_TRUE(record.Change(first_, [&] { return made = true; }));
  EXPECT_TRUE(made);
  Commands ran;
  record.UndoAll([&](const UndoCommand& c) { ran.push_back(c); });
  EXPECT_EQ(ran, Commands{first_});
  const std::string text = logText();
  EXPECT_EQ(text.rfind("2026/12/15 13:04:05 undo record: open ", 0), 0u) << text;
}

}  // namespace
}  // namespace orvane::helper
