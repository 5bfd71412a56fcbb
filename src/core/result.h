// Result<T>: a value, an error, or (for replies that are returned even when
// the call failed) both. Reading the value of a result that has none stops the
// program with the error's text, in every build type: it is a caller's bug that
// must not turn into reading an empty value.
#pragma once

#include <optional>
#include <utility>

#include "core/error.h"

namespace tendra {

// Prints "value of a failed result: <err>" to standard error and aborts.
[[noreturn]] void FailedResultValue(const Error& err);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {}    // NOLINT
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  bool has_value() const { return value_.has_value(); }

  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  // The value, or a default one when the call failed without one.
  T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

 private:
  T& checked() {
    if (!value_) FailedResultValue(err_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) FailedResultValue(err_);
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace tendra
