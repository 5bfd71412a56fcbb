// Errors as values: a message, an optional cause that stays reachable, and
// identity comparison through any number of wrappings.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tendra {

class Error;

// The shared body of an error. Subclasses add fields (a status code, say) and
// may compute their text; the base keeps a plain text and the cause.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The full text, "context: cause" for wrapped errors.
  virtual std::string Message() const;
  const std::shared_ptr<const ErrorBase>& Cause() const { return cause_; }

 protected:
  ErrorBase() = default;
  ErrorBase(std::string text, std::shared_ptr<const ErrorBase> cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}

 private:
  friend class Error;
  std::string text_;
  std::shared_ptr<const ErrorBase> cause_;
};

// An error value; the default value means "no error".
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  Error Cause() const { return impl_ ? Error(impl_->Cause()) : Error(); }
  const ErrorBase* get() const { return impl_.get(); }
  const std::shared_ptr<const ErrorBase>& ptr() const { return impl_; }

  // Same error object (not same text).
  bool operator==(const Error& o) const { return impl_ == o.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// A new error with a fixed text and no cause. Sentinels are made once with it
// and compared with Is.
Error NewError(std::string text);

// "context: cause", keeping cause reachable for Is and As.
Error Wrap(std::string_view context, const Error& cause);

// Like Wrap, but the whole text is given: the cause stays reachable without
// its text being added (for messages that already include it).
Error WrapText(std::string text, const Error& cause);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}

// Whether target appears anywhere in err's cause chain (by identity).
bool Is(const Error& err, const Error& target);

// The first error of type T in err's cause chain, or null.
template <typename T>
const T* As(const Error& err) {
  for (const ErrorBase* e = err.get(); e != nullptr; e = e->Cause().get()) {
    if (auto* t = dynamic_cast<const T*>(e)) return t;
  }
  return nullptr;
}

// Makes an Error of a subclass of ErrorBase.
template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace tendra

template <>
struct fmt::formatter<tendra::Error> : fmt::formatter<std::string_view> {
  auto format(const tendra::Error& e, fmt::format_context& ctx) const {
    std::string text = e ? e.Message() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
