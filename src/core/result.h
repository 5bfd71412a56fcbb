// Result<T>: a value, an error, or (for replies that are returned even when
// the call failed) both.
#pragma once

#include <optional>
#include <utility>

#include "core/error.h"

namespace tendra {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {}    // NOLINT
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  bool has_value() const { return value_.has_value(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  // The value, or a default one when the call failed without one.
  T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace tendra
