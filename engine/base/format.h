// Go-style printf formatting for log lines and error texts.
//
// Sprintf(fmt, args...) understands the verbs our texts use:
//   %v %s   the value's default text        %d      decimal integer
//   %x %X   hex of an integer, or of bytes   %q      Go-quoted text ("a\n")
//   %p      address as 0x...                 %w      like %v (Errorf wraps)
//   %t      bool   %c  character   %o %b  octal, binary   %f %e %g  floats
//   %%      a literal percent sign
// with the flags '-', '+', ' ', '#', '0', a width and a precision
// ("%02d", "%08x", "%-10s", "%.3f").
//
// Default texts: integers in decimal (a uint8_t is a number, a char is a
// character), bools as true/false, doubles like Go's %v, strings as they
// are, a null pointer or empty Error as "<nil>", ranges as "[a b c]" (the verb
// applies to each element; byte ranges print in hex under %x and as text
// under %s), other pointers as 0x... . Class types print through, in this
// order:
//   1. a FormatValue(std::string& out, const T& value) found by
//      argument-dependent lookup (declare it in T's namespace; it appends the
//      text to `out`);
//   2. a String() member returning something convertible to string_view.
// Pointers, shared_ptr and unique_ptr to such types print the pointee.
// A type with none of these does not compile.
//
// A mismatch between verbs and arguments never fails: like Go, the output
// shows it in place ("%!d(MISSING)", "%!d(text)" for a wrong verb,
// "%!(EXTRA a, b)" for unused arguments, "%!(NOVERB)" for a trailing '%').
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane::base {

// `s` in double quotes with Go's escapes (\n, \t, \", \\, \x00, \u0085...).
// Invalid UTF-8 bytes are escaped as \xNN.
[[nodiscard]] std::string Quote(std::string_view s);

namespace format_internal {

enum class Kind : uint8_t {
  kSigned,
  kUnsigned,
  kChar,
  kBool,
  kDouble,
  kString,
  kBytes,
  kPointer,
  kNil,
  kText,
  kList,
};

// One parsed conversion: %[flags][width][.precision]verb.
struct Conversion {
  char verb = 'v';
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

// A type-erased argument. References the caller's object; lives only for
// the duration of one formatting call.
struct Arg {
  Kind kind = Kind::kNil;
  bool isError = false;  // set by Errorf for non-empty Errors (for %w)
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;
  const void* p = nullptr;
  void (*text)(std::string& out, const void* obj) = nullptr;
  void (*list)(std::string& out, const void* obj, const Conversion& conv) = nullptr;
};

void FormatArg(std::string& out, const Arg& arg, const Conversion& conv);

// Formats into `out`. When `wrapped` is set (Errorf), %w accepts only
// arguments marked isError and records their indexes there.
void FormatTo(std::string& out, std::string_view fmt, std::span<const Arg> args,
              std::vector<size_t>* wrapped);

// Makes unqualified calls below find user overloads by ADL only.
void FormatValue() = delete;

template <class T>
concept HasFormatValue = requires(std::string& out, const T& v) {
  FormatValue(out, v);
};

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
concept ObjectPrintable = HasFormatValue<T> || HasString<T>;

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept ByteRange = std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T> &&
    (std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const T>>, uint8_t> ||
     std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const T>>, std::byte>);

template <class T>
struct SmartPointee {
  using type = void;
};
template <class U>
struct SmartPointee<std::shared_ptr<U>> {
  using type = U;
};
template <class U, class D>
struct SmartPointee<std::unique_ptr<U, D>> {
  using type = U;
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  if constexpr (HasFormatValue<T>) {
    a.kind = Kind::kText;
    a.p = &v;
    a.text = [](std::string& out, const void* obj) {
      FormatValue(out, *static_cast<const T*>(obj));
    };
  } else if constexpr (HasString<T>) {
    a.kind = Kind::kText;
    a.p = &v;
    a.text = [](std::string& out, const void* obj) {
      const auto& text = static_cast<const T*>(obj)->String();
      out += std::string_view(text);
    };
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = Kind::kBool;
    a.u = v ? 1 : 0;
  } else if constexpr (std::is_same_v<T, char>) {
    a.kind = Kind::kChar;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Kind::kSigned;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Kind::kUnsigned;
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_enum_v<T>) {
    return MakeArg(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Kind::kDouble;
    a.d = static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = Kind::kNil;
  } else if constexpr (std::is_pointer_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    if (v == nullptr) {
      a.kind = Kind::kNil;
    } else {
      a.kind = Kind::kString;
      a.s = std::string_view(v);
    }
  } else if constexpr (StringLike<T>) {
    a.kind = Kind::kString;
    a.s = std::string_view(v);
  } else if constexpr (std::is_pointer_v<T>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (ObjectPrintable<Pointee>) {
      if (v == nullptr) {
        a.kind = Kind::kNil;
        return a;
      }
      return MakeArg(*v);
    } else {
      a.kind = v == nullptr ? Kind::kNil : Kind::kPointer;
      a.p = static_cast<const void*>(v);
    }
  } else if constexpr (!std::is_void_v<typename SmartPointee<T>::type>) {
    return MakeArg(v.get());
  } else if constexpr (ByteRange<T>) {
    a.kind = Kind::kBytes;
    a.s =
        std::string_view(reinterpret_cast<const char*>(std::ranges::data(v)), std::ranges::size(v));
  } else if constexpr (std::ranges::input_range<const T>) {
    a.kind = Kind::kList;
    a.p = &v;
    a.list = [](std::string& out, const void* obj, const Conversion& conv) {
      out += '[';
      bool first = true;
      for (const auto& element : *static_cast<const T*>(obj)) {
        if (!first) {
          out += ' ';
        }
        first = false;
        FormatArg(out, MakeArg(element), conv);
      }
      out += ']';
    };
  } else {
    static_assert(kAlwaysFalse<T>,
                  "Sprintf cannot print this type: give it a String() member or a "
                  "FormatValue(std::string&, const T&) overload in its namespace");
  }
  return a;
}

}  // namespace format_internal

template <class... A>
[[nodiscard]] std::string Sprintf(std::string_view fmt, const A&... args) {
  const std::array<format_internal::Arg, sizeof...(A)> list{format_internal::MakeArg(args)...};
  std::string out;
  format_internal::FormatTo(out, fmt, list, nullptr);
  return out;
}

}  // namespace orvane::base
