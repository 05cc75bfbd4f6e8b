// Errors as values.
//
// An Error is either empty (success) or refers to an immutable error object
// (an ErrorBase). Errors are cheap to copy and safe to share between threads.
//
// Identity, not text: Is() compares error objects, searching the wrap chain
// and joined errors, so sentinels are objects made once and compared by
// identity:
//   inline const Error ErrClosed = Error::New("use of closed connection");
//   if (err.Is(ErrClosed)) ...
// Errorf("CreateTUN: %w", err) formats like Sprintf and keeps `err` reachable
// as the cause. Typed errors (IPCError) derive from ErrorBase and are found
// with As<T>().
//
// Broken internal invariants are not errors: see fatal.h.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/base/fatal.h"
#include "engine/base/format.h"

namespace orvane::base {

class ErrorBase;

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  // A new error object with this text; every call makes a distinct identity.
  [[nodiscard]] static Error New(std::string text);

  // True when this is an error.
  explicit operator bool() const { return impl_ != nullptr; }

  // The error's text; "" for success.
  [[nodiscard]] std::string Text() const;

  // The single wrapped cause, or success. Joined errors and errors that wrap
  // several causes return success here; see Causes().
  [[nodiscard]] Error Unwrap() const;

  // The several causes of a joined or multiply-wrapped error, else empty.
  // The span is valid while this Error or a copy of it lives.
  [[nodiscard]] std::span<const Error> Causes() const;

  // Whether `target` is this error or one it wraps or joins, by identity.
  // Is(Error()) is true only for success.
  [[nodiscard]] bool Is(const Error& target) const;

  // The first error object in the chain (depth first, this one first) whose
  // dynamic type is T, or null. The pointer lives as long as this Error.
  template <class T>
  [[nodiscard]] const T* As() const;

  [[nodiscard]] const ErrorBase* get() const { return impl_.get(); }

  // Identity: the same error object (or both success).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// The error object behind a non-empty Error. Subclasses must be immutable
// once shared.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  [[nodiscard]] virtual std::string Text() const = 0;
  [[nodiscard]] virtual Error Unwrap() const { return Error(); }
  [[nodiscard]] virtual std::span<const Error> Causes() const { return {}; }
};

// Prints an Error's text, or "<nil>" for success.
void FormatValue(std::string& out, const Error& err);

// Joins the non-empty errors; success if there are none. Text: the texts
// joined by "\n". Is and As search every joined error.
[[nodiscard]] Error Join(std::vector<Error> errs);

namespace error_internal {

[[nodiscard]] Error MakeFormatted(std::string text, std::vector<Error> causes);

template <class T>
void markError(format_internal::Arg& arg, const T& value) {
  if constexpr (std::is_same_v<T, Error>) {
    arg.isError = static_cast<bool>(value);
  }
}

template <class T>
const Error* asError(const T& value) {
  if constexpr (std::is_same_v<T, Error>) {
    return &value;
  } else {
    return nullptr;
  }
}

template <class T>
const T* findAs(const Error& err) {
  const ErrorBase* base = err.get();
  if (base == nullptr) {
    return nullptr;
  }
  if (const T* typed = dynamic_cast<const T*>(base)) {
    return typed;
  }
  if (const T* typed = findAs<T>(base->Unwrap())) {
    return typed;
  }
  for (const Error& cause : base->Causes()) {
    if (const T* typed = findAs<T>(cause)) {
      return typed;
    }
  }
  return nullptr;
}

}  // namespace error_internal

template <class T>
const T* Error::As() const {
  static_assert(std::is_base_of_v<ErrorBase, T>, "As<T> needs a type derived from ErrorBase");
  return error_internal::findAs<T>(*this);
}

// Sprintf into a new error. Each %w takes an Error that becomes a cause
// (one: Unwrap() returns it; several: Causes() lists them). A %w given
// anything else, or success, prints as a bad verb and wraps nothing.
template <class... A>
[[nodiscard]] Error Errorf(std::string_view fmt, const A&... args) {
  std::array<format_internal::Arg, sizeof...(A)> list{format_internal::MakeArg(args)...};
  const std::array<const Error*, sizeof...(A)> errs{error_internal::asError(args)...};
  [[maybe_unused]] size_t k = 0;
  (error_internal::markError(list[k++], args), ...);
  std::string text;
  std::vector<size_t> wrapped;
  format_internal::FormatTo(text, fmt, list, &wrapped);
  std::vector<Error> causes;
  causes.reserve(wrapped.size());
  for (size_t index : wrapped) {
    causes.push_back(*errs[index]);
  }
  return error_internal::MakeFormatted(std::move(text), std::move(causes));
}

// Either a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error>)
  Result(U&& value) : value_(std::forward<U>(value)) {}  // NOLINT: implicit by design

  // `err` must be an error: a Result is never empty-handed.
  Result(Error err) : err_(std::move(err)) {  // NOLINT: implicit by design
    if (!err_) {
      Fatal("Result made from a success Error");
    }
  }

  [[nodiscard]] bool ok() const { return value_.has_value(); }
  [[nodiscard]] const Error& error() const { return err_; }

  // The value; calling these on an error is a bug and aborts.
  [[nodiscard]] const T& value() const& {
    check();
    return *value_;
  }
  [[nodiscard]] T& value() & {
    check();
    return *value_;
  }
  [[nodiscard]] T&& value() && {
    check();
    return std::move(*value_);
  }
  [[nodiscard]] const T& operator*() const& { return value(); }
  [[nodiscard]] T& operator*() & { return value(); }
  [[nodiscard]] const T* operator->() const { return &value(); }
  [[nodiscard]] T* operator->() { return &value(); }

 private:
  void check() const {
    if (!value_.has_value()) {
      Fatal("Result::value() called on an error: " + err_.Text());
    }
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace orvane::base
