/*
 * Builds error objects and walks their chains of causes. A wrapper shares ownership of its cause,
 * so identity checks and cause lookups still reach the original object through the layers.
 */
#include "core/error.h"

#include <cstdio>
#include <cstdlib>

#include "core/result.h"

namespace tendra {

namespace {
class plainError : public ErrorBase {
 public:
  plainError(std::string text, std::shared_ptr<const ErrorBase> cause)
      : ErrorBase(std::move(text), std::move(cause)) {}
};
}  // namespace

std::string ErrorBase::Message() const {
  // A wrapper without a text of its own speaks with its cause's text, which may in turn come from
  // deeper down.
  if (text_.empty() && cause_) return cause_->Message();
  return text_;
}

Error NewError(std::string text) { return Error(std::make_shared<const plainError>(std::move(text), nullptr)); }

Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  // With no cause the text gets no colon: Wrap("open", {}) is still an error, reading "open".
  if (cause) {
    text += ": ";
    text += cause.Message();
  }
  return Error(std::make_shared<const plainError>(std::move(text), cause.ptr()));
}

Error WrapText(std::string text, const Error& cause) {
  return Error(std::make_shared<const plainError>(std::move(text), cause.ptr()));
}

void FailedResultValue(const Error& err) {
  fmt::print(stderr, "tendra: value of a failed result: {}\n", err);
  std::fflush(stderr);
  std::abort();
}

bool Is(const Error& err, const Error& target) {
  // The loop stops at null and so could not match a null target.
  if (!target) return !err;
  for (const ErrorBase* e = err.get(); e != nullptr; e = e->Cause().get()) {
    if (e == target.get()) return true;
  }
  return false;
}

}  // namespace tendra
