/*
 * Trims white space from both ends of a view and shortens outside text for log lines. Trimming
 * removes ASCII white space one byte at a time and a fixed set of multi-byte UTF-8 sequences
 * whole. QuoteShort cuts long text back to a UTF-8 boundary and quotes it. PlainOrQuoted passes
 * short, plain text through unchanged and sends anything else to QuoteShort.
 */
#include "apps/desktop/helper/text.h"

#include <algorithm>
#include <array>

#include "engine/base/format.h"

namespace orvane::helper {
namespace {

// UTF-8 encodings of the non-ASCII white space a trim removes, so that a
// value pasted from a word processor still reads.
constexpr std::array<std::string_view, 16> unicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9"};
// Checked after unicodeSpaces; a match in either array counts as white space.
constexpr std::array<std::string_view, 3> moreUnicodeSpaces = {"\xE2\x80\xAF", "\xE2\x81\x9F",
                                                               "\xE3\x80\x80"};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Calls `match` on each entry of both arrays in order and stops at the first true. The callers
// record the matched length inside that call, so the first match wins.
template <class F>
bool anySpace(F&& match) {
  for (std::string_view sp : unicodeSpaces) {
    if (match(sp)) {
      return true;
    }
  }
  for (std::string_view sp : moreUnicodeSpaces) {
    if (match(sp)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Each pass strips one space character, either one ASCII byte or one whole matched sequence, until
// that end has none left. The result views the caller's buffer, and empty or all-space input gives
// an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    if (isAsciiSpace(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    size_t cut = 0;
    anySpace([&](std::string_view sp) {
      if (s.starts_with(sp)) {
        cut = sp.size();
        return true;
      }
      return false;
    });
    if (cut == 0) {
      break;
    }
    s.remove_prefix(cut);
  }
  while (!s.empty()) {
    if (isAsciiSpace(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    size_t cut = 0;
    anySpace([&](std::string_view sp) {
      if (s.ends_with(sp)) {
        cut = sp.size();
        return true;
      }
      return false;
    });
    if (cut == 0) {
      break;
    }
    s.remove_suffix(cut);
  }
  return s;
}

std::string QuoteShort(std::string_view s, size_t max) {
  if (s.size() <= max) return base::Quote(s);
  // s[cut] is in range because s.size() > max. Example with max 10 and "12345678" followed by a
  // three-byte sequence: s[10] and s[9] are continuation bytes, so cut goes 10, 9, 8, and the
  // whole sequence is dropped.
  size_t cut = max;
  // Back to the start of a sequence the cut would split.
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return base::Quote(s.substr(0, cut)) + "...";
}

std::string PlainOrQuoted(std::string_view s) {
  // A byte from 0x80 up fails the range test whether char is signed or not. An empty s passes and
  // is returned as an empty string.
  const bool plain = s.size() <= LoggedPrefixBytes && std::all_of(s.begin(), s.end(), [](char c) {
                       return c > ' ' && c < 0x7f && c != '"' && c != '\\';
                     });
  return plain ? std::string(s) : QuoteShort(s);
}

}  // namespace orvane::helper
