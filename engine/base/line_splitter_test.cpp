#include "engine/base/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::base {
namespace {

// Feeds `input` in chunks of `chunkSize` bytes and lists what a reader that
// skips the rest of an over-long line sees: "L:<line>" for a line,
// "T:<first maxLength + 1 bytes>" for one too long.
std::vector<std::string> split(std::string_view input, size_t maxLength, size_t chunkSize) {
  LineSplitter s(maxLength);
  std::vector<std::string> out;
  std::string line;
  bool skipping = false;
  while (!input.empty()) {
    std::string_view chunk = input.substr(0, chunkSize);
    input.remove_prefix(chunk.size());
    while (!chunk.empty()) {
      const char* const begin = chunk.data();
      const char* const end = chunk.data() + chunk.size();
      const LineSplitter::Piece p = s.Next(chunk);
      // A view into the chunk, never a copy.
      EXPECT_TRUE(p.bytes.empty() || (p.bytes.data() >= begin && p.bytes.data() + p.bytes.size() <= end));
      if (!skipping) line += p.bytes;
      if (p.cut == LineSplitter::Cut::TooLong) {
        EXPECT_FALSE(skipping) << "a second TooLong for one line";
        out.push_back("T:" + line);
        skipping = true;
      } else if (p.cut == LineSplitter::Cut::End) {
        if (!skipping) out.push_back("L:" + line);
        skipping = false;
      } else {
        continue;
      }
      line.clear();
    }
  }
  if (s.Finish() && !skipping) out.push_back("L:" + line);
  return out;
}

TEST(LineSplitterTest, SameLinesHoweverTheInputIsCut) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {"L:"}},
      {"abc", {"L:abc"}},
      {"abc\n", {"L:abc"}},
      {"abc\n\nxy", {"L:abc", "L:", "L:xy"}},
      {"a\r\n", {"L:a\r"}},
      // The bound is 5 bytes, line feed not counted, carriage return counted.
      {"abcde\n", {"L:abcde"}},
      {"abcde", {"L:abcde"}},
      {"abcdef\n", {"T:abcdef"}},
      {"abcdef", {"T:abcdef"}},
      {"abcde\r\n", {"T:abcde\r"}},
      {"abcdefghijklmnop\nxy\n", {"T:abcdef", "L:xy"}},
      {"ab\nabcdefgh\n\nabcde\n", {"L:ab", "T:abcdef", "L:", "L:abcde"}},
  };
  for (const auto& c : cases) {
    for (size_t chunkSize : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.input.size() + 1}) {
      SCOPED_TRACE(::testing::Message() << '"' << c.input << "\" in chunks of " << chunkSize);
      EXPECT_EQ(split(c.input, 5, chunkSize), c.want);
    }
  }
}

TEST(LineSplitterTest, EmptyChunkAndFinishStartAfresh) {
  LineSplitter s(3);
  std::string_view empty;
  const LineSplitter::Piece p = s.Next(empty);
  EXPECT_TRUE(p.bytes.empty());
  EXPECT_EQ(p.cut, LineSplitter::Cut::More);
  EXPECT_FALSE(s.Finish());

  std::string_view chunk = "ab";
  EXPECT_EQ(s.Next(chunk).cut, LineSplitter::Cut::More);
  EXPECT_TRUE(s.Finish());
  // The two bytes before Finish no longer count towards the bound.
  chunk = "abc\n";
  EXPECT_EQ(s.Next(chunk).cut, LineSplitter::Cut::End);
  EXPECT_FALSE(s.Finish());
}

}  // namespace
}  // namespace orvane::base
