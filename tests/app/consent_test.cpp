/*
 * Puts a question through Consent and checks the word Ask returns and the state left behind for
 * each way it can end. A question goes from idle to asking and then settles as allowed, denied or
 * no-answer, and later answers no longer change it. OnAsk stands in for the user and may answer
 * from inside the callback.
 */
#include "app/consent.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tendra {
namespace {

using namespace std::chrono_literals;

TEST(Consent, AnsweredByClickTimeOutOrCancel) {
  struct {
    const char* name;
    std::function<void(Consent&)> onAsk;  // what the user does when asked
    bool cancelled;
    const char* want;
  } cases[] = {
      {"allow", [](Consent& c) { EXPECT_TRUE(c.Answer(true)); }, false, "allowed"},
      {"deny", [](Consent& c) { EXPECT_TRUE(c.Answer(false)); }, false, "denied"},
      {"nothing", nullptr, false, "no-answer"},
      {"cancelled", nullptr, true, "no-answer"},
  };
  for (auto& c : cases) {
    Consent q;
    std::vector<std::string> asked;
    // This runs while Ask is still in progress and calls State and Answer on the same object, so
    // Ask must not hold a lock they need when it calls OnAsk.
    q.OnAsk = [&](const std::string& viewer) {
      asked.push_back(viewer);
      EXPECT_EQ(q.State(), "asking");
      if (c.onAsk) c.onAsk(q);
    };
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.cancelled) cancel();
    EXPECT_EQ(q.Ask(ctx, "Dana", 20ms), c.want) << c.name;
    EXPECT_EQ(q.State(), c.want) << c.name;
    EXPECT_EQ(asked, std::vector<std::string>{"Dana"}) << c.name;
    EXPECT_FALSE(q.Answer(true)) << c.name << ": a settled question takes no answer";
    EXPECT_EQ(q.State(), c.want) << c.name;
    cancel();
  }
}

TEST(Consent, IdleQuestionTakesNoAnswerAndIsPutOnlyOnce) {
  Consent q;
  EXPECT_EQ(q.State(), "idle");
  EXPECT_FALSE(q.Answer(true));
  EXPECT_EQ(q.State(), "idle");

  int asks = 0;
  q.OnAsk = [&](const std::string&) { asks++; };
  auto first = std::async(std::launch::async, [&] { return q.Ask(Context::Background(), "Dana", 5s); });
  while (q.State() != "asking") std::this_thread::sleep_for(1ms);
  EXPECT_EQ(q.Ask(Context::Background(), "Dana", 5s), "no-answer") << "a pending question is not put again";
  EXPECT_TRUE(q.Answer(true));
  EXPECT_FALSE(q.Answer(false)) << "the second click changes nothing";
  EXPECT_EQ(first.get(), "allowed");
  // Asking again after the answer returns the settled result without calling OnAsk, which is why
  // asks stays at one.
  EXPECT_EQ(q.Ask(Context::Background(), "Dana", 5s), "allowed");
  EXPECT_EQ(asks, 1);
}

}  // namespace
}  // namespace tendra
