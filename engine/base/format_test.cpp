/*
 * Table tests for Sprintf, each case pairing the produced text with the expected text, over
 * integers, floats, strings, bytes, pointers, objects, ranges and mismatched verbs or argument
 * counts. Objects are formatted through a String() member, as with Named, or through a
 * FormatValue(std::string&, const T&) overload declared in the type's own namespace, as with
 * geometry's Point and Color. An enum with neither prints as its number. Mismatches are expected
 * to come back as marked text such as "%!d(MISSING)", never as a failure.
 */
#include "engine/base/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <vector>

namespace orvane::base {
namespace {

// Its only formatting hook is String(). The tests expect %v, %s and %q to use that text whether
// Named is passed by value or through a raw, shared or unique pointer.
struct Named {
  std::string String() const { return "peer(AbCd…wXyZ)"; }
};

}  // namespace
}  // namespace orvane::base

namespace geometry {

struct Point {
  int x;
  int y;
};

// Sprintf finds this overload in geometry by argument-dependent lookup, so Point{1, -2} is
// expected to print "(1,-2)".
void FormatValue(std::string& out, const Point& p) {
  out += orvane::base::Sprintf("(%d,%d)", p.x, p.y);
}

enum class Color { Red = 2, Blue = 7 };

// Every value other than Red prints "blue"; the enumerator values 2 and 7 never show, unlike
// Plain's.
void FormatValue(std::string& out, Color c) { out += c == Color::Red ? "red" : "blue"; }

// Plain has no FormatValue, so the test expects its value 9 as a number, even though the
// underlying type is uint8_t.
enum class Plain : uint8_t { A = 9 };

}  // namespace geometry

namespace orvane::base {
namespace {

struct Formatted {
  std::string got;
  std::string want;
};

// Checks every case instead of stopping at the first mismatch; "case i" counts rows of the brace
// list from 0.
void expectAll(const std::vector<Formatted>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// Flags follow printf: "%05d" of -42 puts the sign before the zero padding to give "-0042". %x of
// a negative number prints a minus and the magnitude, not a two's-complement pattern. %c takes a
// code point and writes its UTF-8 bytes, and %q quotes a char in single quotes. The int64 minimum
// and uint64 maximum check that sign handling does not overflow.
TEST(SprintfTest, Integers) {
  expectAll({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%d", -7), "-7"},
      {Sprintf("%v", -7), "-7"},
      {Sprintf("%02d", 5), "05"},
      {Sprintf("%02d", 123), "123"},
      {Sprintf("%5d|", 42), "   42|"},
      {Sprintf("%-5d|", 42), "42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d", 5), "+5"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%X", 255), "FF"},
      {Sprintf("%#x", 255), "0xff"},
      {Sprintf("%08x", 0xbeefu), "0000beef"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%o", 8), "10"},
      {Sprintf("%b", 5), "101"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v", uint8_t{200}), "200"},
      {Sprintf("%v", int8_t{-1}), "-1"},
      {Sprintf("%c", 0x263A), "☺"},
      {Sprintf("%q", 'x'), "'x'"},
  });
}

// A char is a number to %d ('a' gives 97) but a character to %v and %s. %v on a double keeps 1.5,
// 123456 and 0.0001 plain, while 1e6 and 0.00001 switch to exponent form. "%6.1f" of 2.25 gives
// "2.2", an exact tie rounding to the even digit. Infinities print with a sign and NaN without
// one.
TEST(SprintfTest, CharsBoolsAndFloats) {
  expectAll({
      {Sprintf("%v%s", 'a', 'b'), "ab"},
      {Sprintf("%d", 'a'), "97"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", -0.25), "-0.25"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%f", 2.5), "2.500000"},
      {Sprintf("%6.1f|", 2.25), "   2.2|"},
      {Sprintf("%e", 1234.5), "1.234500e+03"},
      {Sprintf("%v", std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprintf("%v", -std::numeric_limits<double>::infinity()), "-Inf"},
      {Sprintf("%v", std::numeric_limits<double>::quiet_NaN()), "NaN"},
  });
}

TEST(SprintfTest, Strings) {
  const std::string s = "text";
  const std::string_view sv = "view";
  const char* cstr = "cstr";
  const char* null = nullptr;
  expectAll({
      {Sprintf("%s|%s|%s|%s", s, sv, cstr, "literal"), "text|view|cstr|literal"},
      {Sprintf("%v", s), "text"},
      {Sprintf("%s", null), "<nil>"},
      {Sprintf("%8s|", s), "    text|"},
      {Sprintf("%-8s|", s), "text    |"},
      {Sprintf("%.2s", s), "te"},
      {Sprintf("%x", std::string("hi")), "6869"},
      {Sprintf("%q", std::string("plain")), "\"plain\""},
      {Sprintf("%q", std::string("a\"b\\c\n\t\r")), "\"a\\\"b\\\\c\\n\\t\\r\""},
      {Sprintf("%q", std::string("\x01\x7f")), "\"\\x01\\x7f\""},
      {Sprintf("%q", std::string("héllo ☺")), "\"héllo ☺\""},
      {Sprintf("%q", std::string("bad\xff")), "\"bad\\xff\""},
      {Sprintf("%q", std::string("\xc2\x85")), "\"\\u0085\""},
      {Sprintf("%w", s), "text"},
      {Quote("it's \"q\""), "\"it's \\\"q\\\"\""},
  });
}

// Byte containers (vector, array, span and raw array) print as contiguous hex under %x, with "% x"
// spacing the bytes, and as text under %s. Under %v they print as decimal numbers, so {0x00, 0xab,
// 0x10} gives "[0 171 16]".
TEST(SprintfTest, Bytes) {
  const std::vector<uint8_t> v{0x00, 0xab, 0x10};
  const std::array<uint8_t, 2> a{0xde, 0xad};
  const uint8_t raw[3] = {1, 2, 3};
  const std::vector<uint8_t> text{'o', 'k'};
  expectAll({
      {Sprintf("%x", v), "00ab10"},
      {Sprintf("%X", v), "00AB10"},
      {Sprintf("% x", v), "00 ab 10"},
      {Sprintf("%x", a), "dead"},
      {Sprintf("%x", std::span<const uint8_t>(v).subspan(1)), "ab10"},
      {Sprintf("%x", raw), "010203"},
      {Sprintf("%v", v), "[0 171 16]"},
      {Sprintf("%s", text), "ok"},
      {Sprintf("%x", std::vector<uint8_t>{}), ""},
  });
}

// Addresses differ per run, so only their shape is matched, along with agreement with %#x of the
// same address as uintptr_t. A null pointer is "0x0" under %p but "<nil>" under %v.
TEST(SprintfTest, Pointers) {
  int x = 0;
  const int* p = &x;
  const int* null = nullptr;
  const std::string hex = Sprintf("%p", p);
  EXPECT_TRUE(std::regex_match(hex, std::regex("0x[0-9a-f]+"))) << hex;
  EXPECT_EQ(hex, Sprintf("%#x", reinterpret_cast<uintptr_t>(p)));
  EXPECT_EQ(Sprintf("%v", p), hex);
  EXPECT_EQ(Sprintf("%p", null), "0x0");
  EXPECT_EQ(Sprintf("%v", null), "<nil>");
  EXPECT_EQ(Sprintf("%v", nullptr), "<nil>");
}

TEST(SprintfTest, ObjectsWithStringOrFormatValue) {
  const Named named;
  const Named* namedPtr = &named;
  const Named* nullNamed = nullptr;
  const auto shared = std::make_shared<Named>();
  const std::shared_ptr<Named> nullShared;
  const auto unique = std::make_unique<Named>();
  expectAll({
      {Sprintf("%v - started", named), "peer(AbCd…wXyZ) - started"},
      {Sprintf("%s", namedPtr), "peer(AbCd…wXyZ)"},
      {Sprintf("%v", nullNamed), "<nil>"},
      {Sprintf("%v", shared), "peer(AbCd…wXyZ)"},
      {Sprintf("%v", nullShared), "<nil>"},
      {Sprintf("%v", unique), "peer(AbCd…wXyZ)"},
      {Sprintf("%q", named), "\"peer(AbCd…wXyZ)\""},
      {Sprintf("%v", geometry::Point{1, -2}), "(1,-2)"},
      {Sprintf("%v/%s", geometry::Color::Red, geometry::Color::Blue), "red/blue"},
      {Sprintf("%v", geometry::Plain::A), "9"},
      {Sprintf("%d", named), "%!d(peer(AbCd…wXyZ))"},
  });
}

// A range prints in brackets with spaces between elements, applying the verb to each one. So %x
// gives "[1 a ff]" and %q quotes each string, while %v leaves "b c" unquoted. Nested ranges
// recurse, and elements use String or FormatValue.
TEST(SprintfTest, Ranges) {
  const std::vector<int> ints{1, 10, 255};
  const std::array<std::string, 2> strings{"a", "b c"};
  const std::vector<Named> peers(2);
  const std::vector<std::vector<int>> nested{{1, 2}, {}, {3}};
  const std::vector<geometry::Point> points{{1, 2}, {3, 4}};
  expectAll({
      {Sprintf("%v", ints), "[1 10 255]"},
      {Sprintf("%x", ints), "[1 a ff]"},
      {Sprintf("%v", std::span<const int>(ints).first(2)), "[1 10]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", strings), "[a b c]"},
      {Sprintf("%q", strings), "[\"a\" \"b c\"]"},
      {Sprintf("%v", peers), "[peer(AbCd…wXyZ) peer(AbCd…wXyZ)]"},
      {Sprintf("%v", nested), "[[1 2] [] [3]]"},
      {Sprintf("%v", points), "[(1,2) (3,4)]"},
  });
}

// A missing argument gives %!verb(MISSING), and surplus ones are appended as %!(EXTRA …) joined by
// ", ". An unfitting or unknown verb wraps the value's %v text. A trailing % with or without flags
// gives NOVERB, and %% prints a percent sign without taking an argument.
TEST(SprintfTest, MismatchesNeverFail) {
  expectAll({
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d and %s", 1), "1 and %!s(MISSING)"},
      {Sprintf("%d", 1, 2, "x"), "1%!(EXTRA 2, x)"},
      {Sprintf("no verbs", true), "no verbs%!(EXTRA true)"},
      {Sprintf("%d", "str"), "%!d(str)"},
      {Sprintf("%s", 5), "%!s(5)"},
      {Sprintf("%z", 1), "%!z(1)"},
      {Sprintf("%t", 1.5), "%!t(1.5)"},
      {Sprintf("%d", nullptr), "%!d(<nil>)"},
      {Sprintf("100%"), "100%!(NOVERB)"},
      {Sprintf("100%-"), "100%!(NOVERB)"},
      {Sprintf("%d%%", 5), "5%"},
      {Sprintf("%%d", 5), "%d%!(EXTRA 5)"},
      {Sprintf(""), ""},
  });
}

}  // namespace
}  // namespace orvane::base
