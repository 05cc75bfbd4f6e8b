/*
 * This is the printf engine behind Sprintf and Errorf. FormatTo scans the format, parses each
 * conversion into a Conversion and passes the next Arg to FormatArg. FormatArg switches on the
 * Kind and hands off to helpers for integers, floats, runes, text, hex or quoting. All helpers
 * finish in appendPadded, and a verb a kind rejects is shown in place as %!verb(value).
 */
#include "engine/base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace orvane::base {
namespace format_internal {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Encodes one code point as 1 to 4 UTF-8 bytes by range. Values past U+10FFFF or in the surrogate
// range become U+FFFD first. E.g. 0xE9 takes the two-byte branch: 0xC3 then 0xA9.
void appendRune(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    r = 0xFFFD;
  }
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 if invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t* rune) {
  // The lead byte fixes the length and the payload bits. min is the smallest value that length may
  // encode, so an overlong form like 0xC0 0x80 (r=0 < 0x80) is rejected below. Stray continuation
  // bytes fall to the final else.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t r;
  uint32_t min;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    r = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    r = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid.
  if (i + n > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  *rune = r;
  return n;
}

void appendEscapedRune(std::string& out, uint32_t r, char quote) {
  // Named escapes take precedence over the generic forms, so '\n' becomes \n, not \x0a.
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  // Only the active quote is escaped: Quote leaves a single quote bare, and %q of a rune leaves a
  // double quote bare.
  if (r == static_cast<uint32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[r >> 4];
    out += kLowerHex[r & 0xF];
    return;
  }
  // C1 controls and the byte-order mark are invisible: escape them.
  if ((r >= 0x80 && r < 0xA0) || r == 0xFEFF) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
      out += kLowerHex[(r >> shift) & 0xF];
    }
    return;
  }
  appendRune(out, r);
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Each invalid byte is escaped alone as \xNN, and decoding resumes at the next byte, so a
  // following valid character is still decoded.
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = decodeRune(s, i, &r);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
      ++i;
      continue;
    }
    appendEscapedRune(out, r, '"');
    i += n;
  }
  out += '"';
}

// With the space flag, bytes are separated and each gets its own prefix under #. Without it, #
// adds one prefix before the first byte. E.g. bytes 1,2: "% #x" gives "0x01 0x02", "%#x" gives
// "0x0102".
void appendHexBytes(std::string& out, std::string_view bytes, const Conversion& conv) {
  const char* digits = conv.verb == 'X' ? kUpperHex : kLowerHex;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (conv.space && i > 0) {
      out += ' ';
    }
    if (conv.sharp && (conv.space || i == 0)) {
      out += conv.verb == 'X' ? "0X" : "0x";
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
}

// Pads `body` (preceded by `prefix`, e.g. a sign or "0x") to the width.
void appendPadded(std::string& out, std::string_view prefix, std::string_view body,
                  const Conversion& conv, bool zeroAllowed) {
  // Width counts bytes of prefix plus body. A body already wider than the width is never cut.
  const size_t len = prefix.size() + body.size();
  const size_t width = conv.width > 0 ? static_cast<size_t>(conv.width) : 0;
  const size_t pad = width > len ? width - len : 0;
  // The - flag beats 0. Zeros go between the prefix and the body, e.g. -5 with %05d gives "-0005".
  if (conv.minus) {
    out += prefix;
    out += body;
    out.append(pad, ' ');
  } else if (conv.zero && zeroAllowed) {
    out += prefix;
    out.append(pad, '0');
    out += body;
  } else {
    out.append(pad, ' ');
    out += prefix;
    out += body;
  }
}

void appendText(std::string& out, std::string_view text, const Conversion& conv) {
  if (conv.precision >= 0 && static_cast<size_t>(conv.precision) < text.size()) {
    text = text.substr(0, static_cast<size_t>(conv.precision));
  }
  appendPadded(out, {}, text, conv, true);
}

void formatInteger(std::string& out, bool negative, uint64_t magnitude, const Conversion& conv) {
  int base = 10;
  const char* digits = kLowerHex;
  std::string_view radixPrefix;
  switch (conv.verb) {
    case 'x':
      base = 16;
      radixPrefix = conv.sharp ? "0x" : "";
      break;
    case 'X':
      base = 16;
      digits = kUpperHex;
      radixPrefix = conv.sharp ? "0X" : "";
      break;
    case 'o':
      base = 8;
      radixPrefix = conv.sharp ? "0" : "";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  // 64 slots fit the longest case, a 64-bit value in base 2. Digits fill from the end backwards,
  // and the do-while gives zero one digit.
  char buf[64];
  size_t n = 0;
  do {
    buf[sizeof(buf) - 1 - n] = digits[magnitude % static_cast<uint64_t>(base)];
    magnitude /= static_cast<uint64_t>(base);
    ++n;
  } while (magnitude != 0);
  std::string body;
  // Precision is a minimum digit count, e.g. %.3d of 7 gives "007". Precision 0 with value 0
  // prints no digits.
  if (conv.precision >= 0 && static_cast<size_t>(conv.precision) > n) {
    body.append(static_cast<size_t>(conv.precision) - n, '0');
  }
  body.append(buf + sizeof(buf) - n, n);
  if (conv.precision == 0 && body == "0") {
    body.clear();
  }
  std::string prefix;
  if (negative) {
    prefix = "-";
  } else if (conv.plus) {
    prefix = "+";
  } else if (conv.space) {
    prefix = " ";
  }
  prefix += radixPrefix;
  // The 0 flag is ignored once a precision is set, so %05.3d of 7 gives "  007".
  appendPadded(out, prefix, body, conv, conv.precision < 0);
}

void formatQuotedRune(std::string& out, uint64_t r, const Conversion& conv) {
  std::string body = "'";
  // Values above the Unicode range become U+FFFD here; surrogates are replaced later inside
  // appendRune.
  appendEscapedRune(body, r > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(r), '\'');
  body += '\'';
  appendPadded(out, {}, body, conv, false);
}

void formatChar(std::string& out, uint64_t r, const Conversion& conv) {
  std::string body;
  appendRune(body, r > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(r));
  appendPadded(out, {}, body, conv, false);
}

void formatDouble(std::string& out, double d, const Conversion& conv) {
  std::string_view prefix;
  // signbit treats -0.0 as negative, so %v prints "-0". NaN never takes a sign.
  if (std::signbit(d) && !std::isnan(d)) {
    prefix = "-";
    d = -d;
  } else if (conv.plus) {
    prefix = "+";
  } else if (conv.space) {
    prefix = " ";
  }
  if (std::isnan(d)) {
    appendPadded(out, {}, "NaN", conv, false);
    return;
  }
  if (std::isinf(d)) {
    // Infinity always has a sign: "+Inf" unless the value is negative or the space flag chose a
    // space.
    appendPadded(out, prefix.empty() ? "+" : prefix, "Inf", conv, false);
    return;
  }
  char buf[400];
  std::to_chars_result r{};
  const char verb = conv.verb == 'v' ? 'g' : conv.verb;
  switch (verb) {
    case 'f':
    case 'F':
      r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed,
                        conv.precision < 0 ? 6 : conv.precision);
      break;
    case 'e':
    case 'E':
      r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific,
                        conv.precision < 0 ? 6 : conv.precision);
      break;
    default:
      // An explicit precision under g counts significant digits, and 0 is treated as 1.
      if (conv.precision >= 0) {
        r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::general,
                          conv.precision == 0 ? 1 : conv.precision);
        break;
      }
      // Go's %v of a float: the shortest digits that read back exactly, in
      // exponent form when the exponent is below -4 or at least 6.
      r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
      if (r.ec == std::errc()) {
        const char* e = std::find(buf, r.ptr, 'e');
        int exponent = 0;
        // Reads the exponent after 'e', skipping '+', which from_chars rejects. E.g. 1234567.0
        // gives 1.234567e+06, exponent 6, and stays in exponent form. 0.001 has exponent -3 and
        // becomes fixed "0.001".
        std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, exponent);
        if (exponent >= -4 && exponent < 6) {
          r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
        }
      }
      break;
  }
  std::string_view body = r.ec == std::errc()
                              ? std::string_view(buf, static_cast<size_t>(r.ptr - buf))
                              : std::string_view("?");
  std::string upper;
  if (verb == 'E') {
    upper = body;
    for (char& c : upper) {
      if (c == 'e') {
        c = 'E';
      }
    }
    body = upper;
  }
  appendPadded(out, prefix, body, conv, true);
}

// Each byte is formatted as its own integer under conv, e.g. bytes {1, 255} give "[1 255]".
void formatBytesList(std::string& out, std::string_view bytes, const Conversion& conv) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    formatInteger(out, false, static_cast<unsigned char>(bytes[i]), conv);
  }
  out += ']';
}

void formatBadVerb(std::string& out, const Arg& arg, const Conversion& conv) {
  out += "%!";
  out += conv.verb;
  out += '(';
  // The value is reprinted with the default conversion, so %d of "abc" gives %!d(abc).
  FormatArg(out, arg, Conversion{});
  out += ')';
}

// %q and %x/%X of text or bytes; false for any other verb.
bool formatQuotedOrHex(std::string& out, std::string_view text, const Conversion& conv) {
  std::string body;
  if (conv.verb == 'q') {
    appendQuoted(body, text);
  } else if (conv.verb == 'x' || conv.verb == 'X') {
    appendHexBytes(body, text, conv);
  } else {
    return false;
  }
  appendPadded(out, {}, body, conv, false);
  return true;
}

bool isIntegerVerb(char verb) {
  return verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b';
}

}  // namespace

void FormatArg(std::string& out, const Arg& arg, const Conversion& conv) {
  const char verb = conv.verb;
  switch (arg.kind) {
    case Kind::kSigned:
    case Kind::kUnsigned: {
      // The magnitude of a negative value is computed in unsigned arithmetic, so INT64_MIN yields
      // 9223372036854775808 without overflow.
      const bool negative = arg.kind == Kind::kSigned && arg.i < 0;
      const uint64_t magnitude =
          arg.kind == Kind::kUnsigned
              ? arg.u
              : (negative ? 0 - static_cast<uint64_t>(arg.i) : static_cast<uint64_t>(arg.i));
      if (verb == 'v' || isIntegerVerb(verb)) {
        formatInteger(out, negative, magnitude, conv);
      } else if (verb == 'c' && !negative) {
        formatChar(out, magnitude, conv);
      } else if (verb == 'q' && !negative) {
        formatQuotedRune(out, magnitude, conv);
      } else {
        formatBadVerb(out, arg, conv);
      }
      return;
    }
    case Kind::kChar: {
      const auto c = static_cast<uint64_t>(arg.i);
      // A char is a byte of text, not a rune: print it as it is.
      const char ch = static_cast<char>(c);
      if (verb == 'v' || verb == 's' || verb == 'c') {
        appendPadded(out, {}, std::string_view(&ch, 1), conv, false);
      } else if (verb == 'q') {
        formatQuotedRune(out, c, conv);
      } else if (isIntegerVerb(verb)) {
        formatInteger(out, false, c, conv);
      } else {
        formatBadVerb(out, arg, conv);
      }
      return;
    }
    case Kind::kBool:
      if (verb == 'v' || verb == 't') {
        appendPadded(out, {}, arg.u != 0 ? "true" : "false", conv, false);
      } else {
        formatBadVerb(out, arg, conv);
      }
      return;
    case Kind::kDouble:
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'f' || verb == 'F' || verb == 'e' ||
          verb == 'E') {
        formatDouble(out, arg.d, conv);
      } else {
        formatBadVerb(out, arg, conv);
      }
      return;
    case Kind::kString:
      // %w prints like %s here. Whether it wraps is decided in FormatTo.
      if (verb == 'v' || verb == 's' || verb == 'w') {
        appendText(out, arg.s, conv);
      } else if (!formatQuotedOrHex(out, arg.s, conv)) {
        formatBadVerb(out, arg, conv);
      }
      return;
    case Kind::kBytes:
      // The default and %d ignore the caller's flags: a fresh Conversion{'d'} prints every byte in
      // plain decimal.
      if (verb == 'v' || verb == 'd') {
        formatBytesList(out, arg.s, Conversion{'d'});
      } else if (verb == 's') {
        appendText(out, arg.s, conv);
      } else if (!formatQuotedOrHex(out, arg.s, conv)) {
        formatBadVerb(out, arg, conv);
      }
      return;
    case Kind::kPointer: {
      const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg.p));
      // %v and %p force hex with a 0x prefix but keep the caller's width and other flags.
      if (verb == 'v' || verb == 'p') {
        Conversion hex = conv;
        hex.verb = 'x';
        hex.sharp = true;
        formatInteger(out, false, address, hex);
      } else if (isIntegerVerb(verb)) {
        formatInteger(out, false, address, conv);
      } else {
        formatBadVerb(out, arg, conv);
      }
      return;
    }
    case Kind::kNil:
      if (verb == 'v' || verb == 's') {
        appendPadded(out, {}, "<nil>", conv, false);
      } else if (verb == 'p') {
        appendPadded(out, {}, "0x0", conv, false);
      } else {
        formatBadVerb(out, arg, conv);
      }
      return;
    case Kind::kText: {
      std::string text;
      // The object is rendered once into a local string. The bad-verb branch below writes that
      // string directly rather than calling formatBadVerb.
      arg.text(text, arg.p);
      if (verb == 'v' || verb == 's' || verb == 'w') {
        appendText(out, text, conv);
      } else if (!formatQuotedOrHex(out, text, conv)) {
        out += "%!";
        out += verb;
        out += '(';
        out += text;
        out += ')';
      }
      return;
    }
    case Kind::kList:
      arg.list(out, arg.p, conv);
      return;
  }
}

void FormatTo(std::string& out, std::string_view fmt, std::span<const Arg> args,
              std::vector<size_t>* wrapped) {
  out.reserve(out.size() + fmt.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    const size_t percent = fmt.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, percent - i));
    i = percent + 1;

    Conversion conv;
    // Flags may repeat and come in any order. The first other character ends them.
    for (; i < fmt.size(); ++i) {
      const char c = fmt[i];
      if (c == '-') {
        conv.minus = true;
      } else if (c == '+') {
        conv.plus = true;
      } else if (c == '#') {
        conv.sharp = true;
      } else if (c == ' ') {
        conv.space = true;
      } else if (c == '0') {
        conv.zero = true;
      } else {
        break;
      }
    }
    auto parseNumber = [&]() {
      int n = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        // Digits past a million are still consumed but no longer added, so a huge width cannot
        // overflow int.
        if (n < 1000000) {
          n = n * 10 + (fmt[i] - '0');
        }
        ++i;
      }
      return n;
    };
    // A width must start with 1-9, because a leading 0 was already taken as the zero flag.
    if (i < fmt.size() && fmt[i] >= '1' && fmt[i] <= '9') {
      conv.width = parseNumber();
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      conv.precision = parseNumber();
    }
    // A format ending after the flags, width or precision has no verb. It prints %!(NOVERB) and
    // the loop stops.
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    conv.verb = fmt[i++];
    if (conv.verb == '%') {
      out += '%';
      continue;
    }
    // A missing argument is reported at its verb and scanning continues, e.g. "%d %d" with one
    // argument ends in %!d(MISSING).
    if (next >= args.size()) {
      out += "%!";
      out += conv.verb;
      out += "(MISSING)";
      continue;
    }
    const size_t index = next++;
    const Arg& arg = args[index];
    // Only Errorf passes wrapped. A %w argument that is not a non-empty Error shows as a bad verb
    // and is not recorded. Indexes are recorded in format order, which becomes the order of
    // causes.
    if (conv.verb == 'w' && wrapped != nullptr) {
      if (!arg.isError) {
        formatBadVerb(out, arg, conv);
        continue;
      }
      wrapped->push_back(index);
    }
    FormatArg(out, arg, conv);
  }
  // Leftover arguments are listed with the default conversion, e.g. Sprintf("x", 1, "a") gives
  // x%!(EXTRA 1, a).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) {
        out += ", ";
      }
      FormatArg(out, args[k], Conversion{});
    }
    out += ')';
  }
}

}  // namespace format_internal

std::string Quote(std::string_view s) {
  std::string out;
  format_internal::appendQuoted(out, s);
  return out;
}

}  // namespace orvane::base
