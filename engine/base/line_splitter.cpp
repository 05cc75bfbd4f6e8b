/*
 * Hands out the current line piece by piece from each chunk, counting the bytes handed out in
 * length_; a line feed or Finish starts the count again.
 */
#include "engine/base/line_splitter.h"

namespace orvane::base {

LineSplitter::Piece LineSplitter::Next(std::string_view& chunk) {
  const size_t nl = chunk.find('\n');
  const size_t take = nl == std::string_view::npos ? chunk.size() : nl;
  // Once past the bound, the line is only being skipped: no second TooLong.
  const bool withinBound = length_ <= maxLength_;
  // With maxLength 5, length_ 0 and "abcdefg", take is 7 and room is 6, so "abcdef" goes out as
  // TooLong. length_ becomes 6, and later pieces of that line bypass this branch.
  if (withinBound && take > maxLength_ - length_) {
    const size_t room = maxLength_ + 1 - length_;
    const Piece p{chunk.substr(0, room), Cut::TooLong};
    chunk.remove_prefix(room);
    length_ += room;
    return p;
  }
  const Piece p{chunk.substr(0, take), nl == std::string_view::npos ? Cut::More : Cut::End};
  if (nl == std::string_view::npos) {
    chunk = {};
    length_ += take;
  } else {
    chunk.remove_prefix(nl + 1);
    length_ = 0;
  }
  return p;
}

bool LineSplitter::Finish() {
  const bool begun = length_ > 0;
  length_ = 0;
  return begun;
}

}  // namespace orvane::base
