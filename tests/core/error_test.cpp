/*
 * Checks the two ways a failure is carried: an Error, which may wrap a cause, and a Result, which
 * holds a value, an error or both. Is searches the chain of causes for one particular error, As
 * searches it for a type, and Message joins the texts along the way. The death tests cover access
 * to a value that is not there.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <string>

#include "core/result.h"

namespace tendra {
namespace {

// Compared by identity: a second NewError with the same text is a different error.
const Error kSentinel = NewError("the thing is gone");

struct codeError : ErrorBase {
  explicit codeError(int c) : code(c) {}
  std::string Message() const override { return fmt::format("code {}", code); }
  int code;
};

TEST(Error, WrapKeepsCauseReachableAndPrintsContextColonCause) {
  Error wrapped = Wrap("outer", Wrap("middle", kSentinel));
  EXPECT_EQ(wrapped.Message(), "outer: middle: the thing is gone");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, NewError("the thing is gone"))) << "identity, not text";
  EXPECT_FALSE(Is(Error(), kSentinel));
  EXPECT_EQ(fmt::format("{}", wrapped), "outer: middle: the thing is gone");
}

TEST(Error, AsFindsTypedErrorThroughWrapping) {
  Error e = Wrap("call", MakeError<codeError>(429));
  const auto* c = As<codeError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 429);
  EXPECT_EQ(e.Message(), "call: code 429");
  // A chain without the wanted type gives a null pointer, so callers must test the result before
  // they read it.
  EXPECT_EQ(As<codeError>(kSentinel), nullptr);
}

TEST(Result, CarriesValueErrorOrBoth) {
  Result<int> v = 5;
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(*v, 5);
  Result<int> e = kSentinel;
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(e.has_value());
  EXPECT_EQ(e.value_or(7), 7);
  // An error next to a value still makes ok() false, yet the 3 stays readable. ok() and
  // has_value() therefore answer different questions.
  Result<int> both(3, kSentinel);
  EXPECT_FALSE(both.ok());
  EXPECT_EQ(*both, 3);
}

// Reading the value of a failed call is the caller's bug: it stops the program
// with the error's text, in every build type.
TEST(ResultDeathTest, ValueOfAFailedResultAborts) {
  // The threadsafe style runs the test binary afresh for each death check instead of carrying on
  // in a bare fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<std::string> failed(NewError("no route to the CRM"));
  EXPECT_DEATH((void)failed.value(), "value of a failed result: no route to the CRM");
  EXPECT_DEATH((void)*failed, "value of a failed result: no route to the CRM");
  EXPECT_DEATH((void)failed->size(), "value of a failed result: no route to the CRM");
  // The rvalue overload of value() needs its own check. The move happens in the child process, so
  // the parent's copy is untouched.
  Result<int> moved(NewError("gone"));
  EXPECT_DEATH((void)std::move(moved).value(), "value of a failed result: gone");
}

}  // namespace
}  // namespace tendra
