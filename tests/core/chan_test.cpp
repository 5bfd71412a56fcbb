/*
 * Checks the channel and Select on which threads wait for each other. A channel holds a bounded
 * queue that can still be emptied after Close; Select waits on several channels, a context and a
 * time-out, runs the handler of the channel that fired and returns its index.
 */
#include "core/chan.h"

#include <gtest/gtest.h>

#include <thread>

namespace tendra {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BoundedTrySendKeepsOrderAndCloseDrains) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4)) << "closed";
  EXPECT_EQ(ch.Recv(Context::Background()), 1);
  EXPECT_EQ(ch.Recv(Context::Background()), 2);
  // The flag tells a closed and drained channel from one that is merely empty.
  bool closed = false;
  EXPECT_FALSE(ch.TryRecv(&closed).has_value());
  EXPECT_TRUE(closed);
  EXPECT_FALSE(ch.Recv(Context::Background()).has_value());
}

TEST(Chan, SendWaitsForRoomAndStopsOnCancel) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  // The lambda copies the channel, and the copy shares its queue: taking the 1 here makes room for
  // the Send below.
  std::jthread reader([ch] {
    std::this_thread::sleep_for(10ms);
    ch.Recv(Context::Background());
  });
  EXPECT_TRUE(ch.Send(Context::Background(), 2));
  reader.join();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(ch.Send(ctx, 3)) << "full until the deadline";
  // The 2 is still next in line, and the refused 3 was not queued.
  EXPECT_EQ(ch.TryRecv(), 2);
  cancel();
}

TEST(Select, PicksReadyChannelContextOrTimeout) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  Chan<int> none;
  int gotA = 0;
  std::string gotB;
  // Cases are numbered in the order they are added: none is 0, a is 1 and b is 2. A new Select is
  // built for each Wait.
  auto build = [&](const Context& ctx) {
    Select sel(ctx);
    sel.Recv<int>(none, [](std::optional<int>) { ADD_FAILURE() << "none never fires"; });
    sel.Recv<int>(a, [&](std::optional<int> v) { gotA = v.value_or(-1); });
    sel.Recv<std::string>(b, [&](std::optional<std::string> v) { gotB = v.value_or("closed"); });
    sel.Timeout(20ms);
    return sel;
  };
  b.TrySend("hi");
  EXPECT_EQ(build(Context::Background()).Wait(), 2);
  EXPECT_EQ(gotB, "hi");
  EXPECT_EQ(build(Context::Background()).Wait(), Select::kTimeout);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(build(ctx).Wait(), Select::kDone);

  std::jthread writer([a] {
    std::this_thread::sleep_for(5ms);
    a.TrySend(42);
  });
  Select sel(Context::Background());
  sel.Recv<int>(a, [&](std::optional<int> v) { gotA = v.value_or(-1); });
  EXPECT_EQ(sel.Wait(), 0);
  EXPECT_EQ(gotA, 42);

  // A closed channel counts as ready and hands its handler an empty value.
  b.Close();
  EXPECT_EQ(build(Context::Background()).Wait(), 2);
  EXPECT_EQ(gotB, "closed");
}

TEST(Select, ManyProducersLoseNothing) {
  Chan<int> ch(4);
  // 6000 values pass through 4 places, so the producers often have to wait for room.
  constexpr int kPerProducer = 2000;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([ch] {
        for (int i = 0; i < kPerProducer; ++i) ch.Send(Context::Background(), 1);
      });
    }
    int sum = 0;
    while (sum < 3 * kPerProducer) {
      Select sel(Context::Background());
      sel.Recv<int>(ch, [&](std::optional<int> v) { sum += v.value_or(0); });
      sel.Timeout(5s);
      // If a value were lost, the sum would stay short and the last Wait would time out instead of
      // returning 0.
      ASSERT_EQ(sel.Wait(), 0);
    }
    EXPECT_EQ(sum, 3 * kPerProducer);
  }
}

}  // namespace
}  // namespace tendra
