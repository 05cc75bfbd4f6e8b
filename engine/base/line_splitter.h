// Cuts a byte stream into lines ended by "\n", chunk by chunk as it arrives,
// with a bound on a line's length: the one line reader behind the
// configuration protocol, the configuration socket and the configuration
// file.
//
// It never copies and never allocates: each piece it hands out is a view into
// the chunk the caller passed in, so the caller decides where line bytes go
// (lines may carry private keys, which belong in storage that wipes itself).
// A line is the bytes before a line feed, or those after the last one when
// the input ends (nothing after a final line feed is no line). A line with
// more than `maxLength` bytes, not counting its line feed, is too long;
// a "\r" before the line feed counts as a byte of the line.
//
// Not thread-safe; one splitter per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane::base {

class LineSplitter {
 public:
  enum class Cut : uint8_t {
    // The chunk is used up and the line goes on in the next one.
    More,
    // The line ends with this piece; its line feed has been taken too.
    End,
    // With this piece the line has reached maxLength + 1 bytes. Pieces of
    // the same line follow (the last of them End) if the caller goes on.
    TooLong,
  };

  struct Piece {
    // Part of the current line, a view into the chunk.
    std::string_view bytes;
    Cut cut = Cut::More;
  };

  explicit LineSplitter(size_t maxLength) : maxLength_(maxLength) {}

  // Takes the next piece of the current line off the front of `chunk`. An
  // empty chunk gives an empty piece that is More.
  [[nodiscard]] Piece Next(std::string_view& chunk);

  // For the end of the input: whether a line without a line feed was begun
  // (it is then complete). Starts afresh either way.
  [[nodiscard]] bool Finish();

 private:
  const size_t maxLength_;
  // Bytes of the current line handed out so far.
  size_t length_ = 0;
};

}  // namespace orvane::base
