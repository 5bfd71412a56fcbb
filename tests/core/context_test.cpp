/*
 * Checks how contexts pass cancellation and deadlines down a tree and how blocking calls react to
 * them. Each test derives contexts from Context::Background(), ends one by its cancel function or
 * its deadline, and reads the outcome through Done, Err, Wait, SleepFor, Select or the stop token.
 * Where a wait has to be interrupted, a helper thread cancels after 10 ms while the test thread
 * blocks.
 */
#include "core/context.h"

#include "core/chan.h"
#include "core/timeutil.h"

#include <gtest/gtest.h>

#include <thread>

namespace tendra {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err());
  // The grandchild has already ended here through cancelChild, so its own cancel function is
  // called on a finished context and must accept that.
  cancelParent();
  cancelGrandchild();
}

TEST(Context, DeadlineCancelsWithDeadlineErrorAndChildrenInheritIt) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_FALSE(ctx.Done());
  // Nobody calls cancel before this point, so only the parent's 20 ms deadline can release the
  // wait.
  child.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  // The child was made by WithCancel, without a time of its own; the deadline it reports comes
  // from ctx.
  ASSERT_TRUE(child.Deadline().has_value());
  cancel();
  cancelChild();
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  // A time-out of -1s lies in the past, so the context is expired as soon as it is made, without
  // any wait.
  auto [late, cancelLate] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(Is(late.Err(), ErrDeadlineExceeded));
  cancelChild();
  cancelLate();
}

TEST(Context, SleepForWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.SleepFor(30s));
  // The 10s limit sits far from both the 10 ms cancel and the 30 s sleep, so a slow machine does
  // not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(Context::Background().SleepFor(1ms));
}

// Durations from outside (a command line, a CRM) can be as long as the type
// allows: the wait is then endless, never already over.
TEST(Context, TheLongestDurationsDoNotWrapAround) {
  for (Duration d : {Duration::max(), Duration::max() - 1s}) {
    auto [timed, cancelTimed] = WithTimeout(Context::Background(), d);
    EXPECT_FALSE(timed.Done()) << d.count();
    cancelTimed();

    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread t([c = cancel] {
      std::this_thread::sleep_for(10ms);
      c();
    });
    EXPECT_TRUE(ctx.SleepFor(d)) << "woken by the cancel, not by a deadline in the past";

    auto [selCtx, selCancel] = WithCancel(Context::Background());
    std::jthread s([c = selCancel] {
      std::this_thread::sleep_for(10ms);
      c();
    });
    // Nothing is ever sent on this channel, so the receive cannot win; that leaves the time-out
    // and the cancel as the ways out.
    Chan<int> never(1);
    int which = Select(selCtx).Recv<int>(never, [](std::optional<int>) {}).Timeout(d).Wait();
    EXPECT_EQ(which, Select::kDone) << "ended by the cancel, not by a time-out in the past";
  }
}

TEST(Context, StopTokenFollowsCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto token = ctx.StopToken();
  EXPECT_FALSE(token.stop_requested());
  cancel();
  EXPECT_TRUE(token.stop_requested());
}

}  // namespace
}  // namespace tendra
